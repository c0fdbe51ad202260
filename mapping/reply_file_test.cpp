#include "reply_file.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool runningAsRoot()
{
#ifdef Q_OS_UNIX
    return geteuid() == 0;
#else
    return false;
#endif
}

#ifdef Q_OS_UNIX
// Device and inode: which file, or directory, a name stands for.
QPair<quint64, quint64> identity(const QString &path)
{
    struct stat status;
    if (stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return { quint64(status.st_dev), quint64(status.st_ino) };
}
#endif

} // namespace

Q_DECLARE_METATYPE(Replacement)

class ReplyFileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalizedReplyBytes_data();
    void normalizedReplyBytes();
    void crLfLineEnds_data();
    void crLfLineEnds();
    void replacesContentAndKeepsPermissions();
    void linkStaysAndTargetIsRewritten();
    void danglingLinkFails();
    void directoryWithoutNewFilesIsRewrittenInPlace();
    void putInPlace_data();
    void putInPlace();
    void putInPlaceEdgeCases_data();
    void putInPlaceEdgeCases();

private:
    QTemporaryDir m_dir;
};

void ReplyFileTest::normalizedReplyBytes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::newRow("plain") << QByteArray("{\"a\":\"/usr/lib\"}\n");
    QTest::newRow("crlf") << QByteArray("a\r\nb\r\n");
    QTest::newRow("lone cr") << QByteArray("a\rb\r");
    QTest::newRow("bom") << QByteArray("\xEF\xBB\xBF{}");
    QTest::newRow("two boms") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF{}");
    QTest::newRow("bom with invalid") << QByteArray("\xEF\xBB\xBF\xFF{}");
    QTest::newRow("nul") << QByteArray("a\0b", 3);
    QTest::newRow("invalid byte") << QByteArray("a\xFFz");
    QTest::newRow("truncated sequence") << QByteArray("\xE2\x82z\xE2\x82");
    QTest::newRow("overlong") << QByteArray("\xC0\x80");
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80/usr/lib");
    QTest::newRow("above unicode") << QByteArray("\xF4\x90\x80\x80");
    QTest::newRow("cr inside sequence") << QByteArray("\xE2\r\x82\xAC");
    // A malformed run across the boundary of the decoder's 1 MiB slices.
    QByteArray big(1 << 20, 'x');
    big.replace((1 << 20) - 2, 2, "\xE2\x82");
    big += "\x82\xAC\xFF\xE2\x82\xACtail";
    QTest::newRow("slice boundary") << big;
    QByteArray multibyte;
    while (multibyte.size() < (3 << 20))
        multibyte += "\xE2\x82\xAC\xFF";
    QTest::newRow("no ascii for slices") << multibyte;
}

// What Qt itself gives when it reads the file in text mode and decodes it.
void ReplyFileTest::normalizedReplyBytes()
{
    QFETCH(QByteArray, raw);
    const QString path = m_dir.filePath(QStringLiteral("text"));
    QVERIFY(writeFile(path, raw));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QByteArray expected = QString::fromUtf8(file.readAll()).toUtf8();
    QCOMPARE(::normalizedReplyBytes(raw), expected);
}

void ReplyFileTest::crLfLineEnds_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("none") << QByteArray("{}") << QByteArray("{}");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("lines") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
    QTest::newRow("blank lines") << QByteArray("\n\n") << QByteArray("\r\n\r\n");
}

// What the tool writes on Windows, where text files end lines in CR LF.
void ReplyFileTest::crLfLineEnds()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(withCrLfLineEnds(text), expected);
    // The native form is what Qt's text mode writes on this system.
    const QString path = m_dir.filePath(QStringLiteral("text-mode"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
    QCOMPARE(file.write(text), text.size());
    file.close();
    QFile nativeFile(path);
    QVERIFY(nativeFile.open(QIODevice::ReadOnly));
    QCOMPARE(nativeFile.readAll(), withNativeLineEnds(text));
}

void ReplyFileTest::replacesContentAndKeepsPermissions()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target-a.json"));
    QVERIFY(writeFile(path, "old content that is longer"));
    const auto permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup;
    QVERIFY(QFile::setPermissions(path, permissions));

    QVERIFY(replaceFileContent(path, "new"));
    QCOMPARE(readFile(path), QByteArray("new"));
#ifdef Q_OS_UNIX
    QCOMPARE(QFile::permissions(path), permissions);
#endif
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(left, QStringList { QStringLiteral("target-a.json") });
}

void ReplyFileTest::linkStaysAndTargetIsRewritten()
{
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("real.json"));
    const QString link = m_dir.filePath(QStringLiteral("link.json"));
    QVERIFY(writeFile(target, "old"));
    if (!QFile::link(target, link))
        QSKIP("this system makes no symbolic links here");

    QVERIFY(replaceFileContent(link, "new"));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    QCOMPARE(readFile(target), QByteArray("new"));
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("real.json") });
}

void ReplyFileTest::danglingLinkFails()
{
    const QString link = m_dir.filePath(QStringLiteral("dangling.json"));
    if (!QFile::link(m_dir.filePath(QStringLiteral("missing.json")), link))
        QSKIP("this system makes no symbolic links here");
    QVERIFY(!replaceFileContent(link, "new"));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("missing.json"))));
}

void ReplyFileTest::directoryWithoutNewFilesIsRewrittenInPlace()
{
    if (runningAsRoot())
        QSKIP("root creates files anywhere; the end-to-end fault tests cover this as another user");
    QTemporaryDir locked;
    const QString path = locked.filePath(QStringLiteral("target.json"));
    QVERIFY(writeFile(path, "a much longer old content"));
    QVERIFY(QFile::setPermissions(locked.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const bool replaced = replaceFileContent(path, "new");
    QFile::setPermissions(
        locked.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(replaced);
    QCOMPARE(readFile(path), QByteArray("new"));
}

// Every way of replacing, each tested here on this system.
void ReplyFileTest::putInPlace_data()
{
    QTest::addColumn<Replacement>("how");
    QTest::newRow("rename") << Replacement::Rename;
    QTest::newRow("exchange") << Replacement::Exchange;
}

void ReplyFileTest::putInPlace()
{
    QFETCH(Replacement, how);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target-a.json"));
    const QString newFile = dir.filePath(QStringLiteral(".target-a.json.new"));
    QVERIFY(writeFile(target, "old content"));
    QVERIFY(writeFile(newFile, "new"));
#ifdef Q_OS_UNIX
    const auto directoryBefore = identity(dir.path());
    const auto newIdentity = identity(newFile);
#endif
    // A reader that has the old file open reads it whole.
    QFile reader(target);
    QVERIFY(reader.open(QIODevice::ReadOnly));

    QVERIFY(::putInPlace(newFile, target, how));
    QCOMPARE(readFile(target), QByteArray("new"));
    QCOMPARE(reader.readAll(), QByteArray("old content"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target-a.json") });
#ifdef Q_OS_UNIX
    QCOMPARE(identity(target), newIdentity);
    QCOMPARE(identity(dir.path()), directoryBefore);
#endif
}

void ReplyFileTest::putInPlaceEdgeCases_data()
{
    QTest::addColumn<Replacement>("how");
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("replaced");
    for (const auto &[name, how] : { std::pair("rename", Replacement::Rename),
             std::pair("exchange", Replacement::Exchange) }) {
        // A target removed since it was read is given the new file.
        QTest::addRow("%s, target gone", name) << how << QStringLiteral("gone") << true;
        QTest::addRow("%s, directory in its place", name)
            << how << QStringLiteral("directory") << false;
        QTest::addRow("%s, no new file", name) << how << QStringLiteral("no new file") << false;
    }
}

// A target gone or turned into a directory, a new file missing: the new file
// takes the name only where nothing is lost, and otherwise both stay.
void ReplyFileTest::putInPlaceEdgeCases()
{
    QFETCH(Replacement, how);
    QFETCH(QString, situation);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target.json"));
    const QString inside = target + QStringLiteral("/inside");
    const QString newFile = dir.filePath(QStringLiteral(".target.json.new"));
    if (situation == u"directory")
        QVERIFY(writeFile(inside, "kept"));
    if (situation != u"no new file")
        QVERIFY(writeFile(newFile, "new"));

    QCOMPARE(::putInPlace(newFile, target, how), replaced);
    if (replaced) {
        QCOMPARE(readFile(target), QByteArray("new"));
        QVERIFY(!QFile::exists(newFile));
    } else if (situation == u"directory") {
        QCOMPARE(readFile(inside), QByteArray("kept"));
        QCOMPARE(readFile(newFile), QByteArray("new"));
    } else {
        QVERIFY(!QFile::exists(target));
    }
}

QTEST_GUILESS_MAIN(ReplyFileTest)
#include "reply_file_test.moc"
