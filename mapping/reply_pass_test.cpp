#include "reply_pass.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

using Files = QMap<QString, QByteArray>;

const MappingPaths hostPaths { QStringLiteral("/s"), QStringLiteral("/w") };
const QString replyDir = QStringLiteral(".cmake/api/v1/reply");
const QString queryDir = QStringLiteral(".cmake/api/v1/query");

void writeReply(const Files &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(writeFile(replyDir + u'/' + it.key(), it.value()));
}

Files readReply()
{
    return readDirectory(replyDir);
}

void makeQuery()
{
    QVERIFY(writeFile(queryDir + u"/client-ide/query.json", "{}"));
}

} // namespace

// Each test runs in a fresh build directory that it makes current.
class ReplyPassTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void replyExists_data();
    void replyExists();
    void mapsEveryFileAndRemovesQuery();
    void firstFailureStopsThePass();
    void passesOverHiddenFilesAndSubdirectories();
    void emptyOrMissingReplyOnlyRemovesQuery_data();
    void emptyOrMissingReplyOnlyRemovesQuery();
    void content_data();
    void content();
    void secondRunChangesNothing();
    void failedPassThenSuccessMapsEachFileOnce();
    void freshContentUnderAMappedNameIsMapped();
    void linkToAnotherReplyFileIsMappedOnce();
    void readOnlyFileFailsUnlessMappedBefore();

private:
    QTemporaryDir *m_build = nullptr;
    QString m_previousDirectory;
};

void ReplyPassTest::init()
{
    m_previousDirectory = QDir::currentPath();
    m_build = new QTemporaryDir;
    QVERIFY(m_build->isValid());
    QVERIFY(QDir::setCurrent(m_build->path()));
}

void ReplyPassTest::cleanup()
{
    QDir::setCurrent(m_previousDirectory);
    delete m_build;
    m_build = nullptr;
}

void ReplyPassTest::replyExists_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("exists");
    QTest::newRow("nothing") << QStringLiteral("nothing") << false;
    QTest::newRow("directory") << QStringLiteral("directory") << true;
    QTest::newRow("plain file") << QStringLiteral("file") << true;
    QTest::newRow("dangling link") << QStringLiteral("dangling") << false;
}

void ReplyPassTest::replyExists()
{
    QFETCH(QString, kind);
    QFETCH(bool, exists);
    QVERIFY(QDir().mkpath(QStringLiteral(".cmake/api/v1")));
    if (kind == u"directory")
        QVERIFY(QDir().mkpath(replyDir));
    else if (kind == u"file")
        QVERIFY(writeFile(replyDir, "x"));
    else if (kind == u"dangling" && !QFile::link(QStringLiteral("missing"), replyDir))
        QSKIP("this system makes no symbolic links here");
    QCOMPARE(::replyExists(), exists);
}

void ReplyPassTest::mapsEveryFileAndRemovesQuery()
{
    writeReply({ { QStringLiteral("codemodel-v2-1.json"), R"({"source":"/workspace"})" },
        { QStringLiteral("cache-v2-1.json"),
            R"({"kind":"cache","entries":[{"name":"LIB_INSTALL_DIR","value":"/usr/lib"}]})" },
        { QStringLiteral("index-1.json"), R"({"x":"/usr/include"})" } });
    makeQuery();

    QVERIFY(mapReply(hostPaths));
    const Files files = readReply();
    QCOMPARE(files.value(QStringLiteral("codemodel-v2-1.json")), QByteArray(R"({"source":"/w"})"));
    QCOMPARE(files.value(QStringLiteral("index-1.json")), QByteArray(R"({"x":"/s/usr/include"})"));
    QVERIFY(files.value(QStringLiteral("cache-v2-1.json")).contains("\"value\": \"/usr/lib\""));
    QVERIFY(!QFile::exists(queryDir));
}

// Phase one goes by name with case ignored and holds "Index-" names; index
// files come after it. A cache reply of the wrong kind fails its file.
void ReplyPassTest::firstFailureStopsThePass()
{
    const Files before { { QStringLiteral("a.json"), "/usr/lib" },
        { QStringLiteral("cache-b.json"), R"({"kind":"codemodel"})" },
        { QStringLiteral("D.json"), "/usr/lib" }, { QStringLiteral("Index-z.json"), "/usr/lib" },
        { QStringLiteral("index-0.json"), "/usr/lib" } };
    writeReply(before);
    makeQuery();

    QVERIFY(!mapReply(hostPaths));
    Files expected = before;
    expected[QStringLiteral("a.json")] = "/s/usr/lib";
    QCOMPARE(readReply(), expected);
    QVERIFY(QFile::exists(queryDir));
}

void ReplyPassTest::passesOverHiddenFilesAndSubdirectories()
{
    writeReply({ { QStringLiteral(".hidden.json"), "/usr/lib" },
        { QStringLiteral("sub/target.json"), "/usr/lib" },
        { QStringLiteral("target.json"), "/usr/lib" } });
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u"/.hidden.json"), QByteArray("/usr/lib"));
    QCOMPARE(readFile(replyDir + u"/sub/target.json"), QByteArray("/usr/lib"));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s/usr/lib"));
}

void ReplyPassTest::emptyOrMissingReplyOnlyRemovesQuery_data()
{
    QTest::addColumn<QString>("reply");
    QTest::newRow("empty directory") << QStringLiteral("directory");
    QTest::newRow("plain file") << QStringLiteral("file");
    QTest::newRow("missing") << QStringLiteral("missing");
}

void ReplyPassTest::emptyOrMissingReplyOnlyRemovesQuery()
{
    QFETCH(QString, reply);
    makeQuery();
    if (reply == u"directory")
        QVERIFY(QDir().mkpath(replyDir));
    else if (reply == u"file")
        QVERIFY(writeFile(replyDir, "/usr/lib"));
    QVERIFY(mapReply(hostPaths));
    QVERIFY(!QFile::exists(queryDir));
    if (reply == u"file")
        QCOMPARE(readFile(replyDir), QByteArray("/usr/lib"));
    QVERIFY(!QFile::exists(QStringLiteral(".cmake/api/v1/korvane-mapped")));
}

void ReplyPassTest::content_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
#ifdef Q_OS_WIN
    QTest::newRow("crlf") << QByteArray("/usr/lib\r\nx\ry\r\n")
                          << QByteArray("/s/usr/lib\r\nxy\r\n");
#else
    QTest::newRow("crlf") << QByteArray("/usr/lib\r\nx\ry\r\n") << QByteArray("/s/usr/lib\nxy\n");
#endif
    QTest::newRow("invalid utf-8")
        << QByteArray("/usr/lib\xFF/workspace") << QByteArray("/s/usr/lib\xEF\xBF\xBD/w");
    QTest::newRow("nul") << QByteArray("/usr/lib\0/workspace", 19)
                         << QByteArray("/s/usr/lib\0/w", 13);
    QTest::newRow("byte-order mark")
        << QByteArray("\xEF\xBB\xBF/usr/lib") << QByteArray("/s/usr/lib");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void ReplyPassTest::content()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    writeReply({ { QStringLiteral("target.json"), before } });
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u"/target.json"), after);
}

void ReplyPassTest::secondRunChangesNothing()
{
    writeReply(
        { { QStringLiteral("target-x-0123456789abcdef0123.json"), "/usr/include /workspace" },
            { QStringLiteral("cache-v2-1.json"),
                R"({"kind":"cache","entries":[{"name":"X","value":"/usr/lib"}]})" },
            { QStringLiteral("index-1.json"), "/usr/share" },
            { QStringLiteral("by-hand"), "/usr/lib" } });
    QVERIFY(mapReply(hostPaths));
    const Files mapped = readReply();
    QCOMPARE(mapped.value(QStringLiteral("by-hand")), QByteArray("/s/usr/lib"));

    makeQuery();
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readReply(), mapped);
    QVERIFY(!QFile::exists(queryDir));
}

void ReplyPassTest::failedPassThenSuccessMapsEachFileOnce()
{
    writeReply({ { QStringLiteral("a.json"), "/usr/lib" },
        { QStringLiteral("cache-b.json"), "not yet JSON" },
        { QStringLiteral("c.json"), "/usr/lib" }, { QStringLiteral("index-1.json"), "/usr/lib" } });
    QVERIFY(!mapReply(hostPaths));
    writeReply({ { QStringLiteral("cache-b.json"), R"({"kind":"cache"})" } });
    QVERIFY(mapReply(hostPaths));

    const Files files = readReply();
    QCOMPARE(files.value(QStringLiteral("a.json")), QByteArray("/s/usr/lib"));
    QCOMPARE(files.value(QStringLiteral("c.json")), QByteArray("/s/usr/lib"));
    QCOMPARE(files.value(QStringLiteral("index-1.json")), QByteArray("/s/usr/lib"));
}

// What CMake writes again under a name the record knows is mapped like any
// new file, whether the reply was wiped or a file was edited by hand.
void ReplyPassTest::freshContentUnderAMappedNameIsMapped()
{
    writeReply(
        { { QStringLiteral("a.json"), "/usr/lib" }, { QStringLiteral("b.json"), "/usr/lib" } });
    QVERIFY(mapReply(hostPaths));
    writeReply({ { QStringLiteral("a.json"), "/usr/lib" } });
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u"/a.json"), QByteArray("/s/usr/lib"));
    QCOMPARE(readFile(replyDir + u"/b.json"), QByteArray("/s/usr/lib"));
}

void ReplyPassTest::linkToAnotherReplyFileIsMappedOnce()
{
    writeReply({ { QStringLiteral("b.json"), "/usr/lib" } });
    if (!QFile::link(QStringLiteral("b.json"), replyDir + u"/a-link.json"))
        QSKIP("this system makes no symbolic links here");
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u"/b.json"), QByteArray("/s/usr/lib"));
    QVERIFY(QFileInfo(replyDir + u"/a-link.json").isSymLink());
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u"/b.json"), QByteArray("/s/usr/lib"));
}

void ReplyPassTest::readOnlyFileFailsUnlessMappedBefore()
{
#ifdef Q_OS_UNIX
    if (geteuid() == 0)
        QSKIP("root writes read-only files; the end-to-end fault tests cover this as another user");
#endif
    const QString readOnly = replyDir + u"/b.json";
    const auto readable = QFileDevice::ReadOwner | QFileDevice::ReadUser;
    writeReply({ { QStringLiteral("a.json"), "/usr/lib" }, { QStringLiteral("b.json"), "/usr/lib" },
        { QStringLiteral("c.json"), "/usr/lib" } });
    QVERIFY(QFile::setPermissions(readOnly, readable));
    QVERIFY(!mapReply(hostPaths));
    QCOMPARE(readReply(),
        (Files { { QStringLiteral("a.json"), "/s/usr/lib" },
            { QStringLiteral("b.json"), "/usr/lib" }, { QStringLiteral("c.json"), "/usr/lib" } }));

    QVERIFY(QFile::setPermissions(readOnly, readable | QFileDevice::WriteOwner));
    QVERIFY(mapReply(hostPaths));
    QVERIFY(QFile::setPermissions(readOnly, readable));
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(readOnly), QByteArray("/s/usr/lib"));
}

QTEST_GUILESS_MAIN(ReplyPassTest)
#include "reply_pass_test.moc"
