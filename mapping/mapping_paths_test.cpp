/*
 * Checks the path functions with tables of rows: Qt Test calls a slot's "_data" partner first,
 * then runs the slot once for each row. One table covers the absolute check together with the
 * trimming of trailing separators, the other covers the guess made for relative paths. The command
 * line's FROM=TO check is not exercised here.
 */
#include "mapping_paths.h"

#include <QTest>

class MappingPathsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs the two by name, so renaming hostPaths() means renaming its "_data" slot too;
    // the same holds for likelyAbsolute().
    void hostPaths_data();
    void hostPaths();
    void likelyAbsolute_data();
    void likelyAbsolute();
};

void MappingPathsTest::hostPaths_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("absolute");
    QTest::addColumn<QString>("used"); // for an absolute one

    QTest::newRow("plain") << QStringLiteral("/home/u/proj") << true
                           << QStringLiteral("/home/u/proj");
    QTest::newRow("as a shell completes it")
        << QStringLiteral("/home/u/proj/") << true << QStringLiteral("/home/u/proj");
    QTest::newRow("two separators")
        << QStringLiteral("/home/u/proj//") << true << QStringLiteral("/home/u/proj");
    QTest::newRow("the root") << QStringLiteral("/") << true << QStringLiteral("/");
    // The root is one character long, so trimming goes from 2 characters to 1 and stops there.
    QTest::newRow("the root twice") << QStringLiteral("//") << true << QStringLiteral("/");
    // The expected null QString matches the empty result, as QCOMPARE treats null and empty
    // strings as equal.
    QTest::newRow("empty, inserting nothing") << QString() << true << QString();
    // With no drive or share in front, the backslash belongs to the name and has to survive.
    QTest::newRow("a backslash in a POSIX name")
        << QStringLiteral("/home/u/a\\") << true << QStringLiteral("/home/u/a\\");
    QTest::newRow("a drive") << QStringLiteral("C:/Users/u/proj") << true
                             << QStringLiteral("C:/Users/u/proj");
    QTest::newRow("a drive, trailing slash")
        << QStringLiteral("C:/Users/u/proj/") << true << QStringLiteral("C:/Users/u/proj");
    QTest::newRow("a drive, trailing backslash")
        << QStringLiteral("C:\\Users\\u\\proj\\") << true << QStringLiteral("C:\\Users\\u\\proj");
    // The whole path is the 3-character root, so the trimming loop never runs.
    QTest::newRow("a drive's root, slash")
        << QStringLiteral("C:/") << true << QStringLiteral("C:/");
    QTest::newRow("a drive's root, backslash")
        << QStringLiteral("d:\\") << true << QStringLiteral("d:\\");
    QTest::newRow("a drive's root, twice")
        << QStringLiteral("C:\\\\") << true << QStringLiteral("C:\\");
    // The root is just the two leading backslashes; the last one lies beyond it and is trimmed.
    QTest::newRow("a share") << QStringLiteral("\\\\server\\share\\") << true
                             << QStringLiteral("\\\\server\\share");
    QTest::newRow("the parent") << QStringLiteral("..") << false << QString();
    QTest::newRow("the current directory") << QStringLiteral(".") << false << QString();
    QTest::newRow("a name") << QStringLiteral("proj/") << false << QString();
    QTest::newRow("a quoted tilde") << QStringLiteral("~/proj") << false << QString();
    // The third character is 'p', not a separator, so no drive root is recognised.
    QTest::newRow("a drive without a separator") << QStringLiteral("C:proj") << false << QString();
    QTest::newRow("a backslash alone") << QStringLiteral("\\proj") << false << QString();
}

void MappingPathsTest::hostPaths()
{
    QFETCH(QString, given);
    QFETCH(bool, absolute);
    QFETCH(QString, used);
    QCOMPARE(isAbsoluteHostPath(given), absolute);
    // Relative rows leave `used` empty as a filler, so it is compared for absolute paths only.
    if (absolute)
        QCOMPARE(hostPathWithoutTrailingSeparators(given), used);
}

void MappingPathsTest::likelyAbsolute_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("meant"); // from /home/u/src/proj, home /home/u

    QTest::newRow("the parent") << QStringLiteral("..") << QStringLiteral("/home/u/src");
    QTest::newRow("the current directory")
        << QStringLiteral(".") << QStringLiteral("/home/u/src/proj");
    QTest::newRow("a name, trailing slash")
        << QStringLiteral("sysroot/") << QStringLiteral("/home/u/src/proj/sysroot");
    // The two ".." climb from /home/u/src/proj to /home/u, and the "." vanishes.
    QTest::newRow("up and down") << QStringLiteral("../../sysroots/./dev")
                                 << QStringLiteral("/home/u/sysroots/dev");
    QTest::newRow("a quoted tilde")
        << QStringLiteral("~/sysroots/dev") << QStringLiteral("/home/u/sysroots/dev");
    QTest::newRow("a tilde alone") << QStringLiteral("~") << QStringLiteral("/home/u");
    // Only "~" itself or a leading "~/" selects the home, so this stays an ordinary name below the
    // current directory.
    QTest::newRow("a tilde in a name")
        << QStringLiteral("~x") << QStringLiteral("/home/u/src/proj/~x");
}

void MappingPathsTest::likelyAbsolute()
{
    QFETCH(QString, given);
    QFETCH(QString, meant);
    QCOMPARE(likelyAbsoluteHostPath(
                 given, QStringLiteral("/home/u/src/proj"), QStringLiteral("/home/u")),
        meant);
}

// The class with Q_OBJECT is defined in this .cpp, so its generated moc code has to be included
// here, after the class.
QTEST_GUILESS_MAIN(MappingPathsTest)
#include "mapping_paths_test.moc"
