#include "reply_pass.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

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
    void entryPointsComeLast();
    void userMappingsReachEveryFile();
    void compileCommandsAreMappedOnce();
    void missingCompileCommandsAreNoFailure();
    void unreadableCompileCommandsFailTheRun();
    void keepQueryLeavesTheQuery();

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
    else if (kind == u"dangling" && !makeSymbolicLink(QStringLiteral("missing"), replyDir))
        QSKIP(noSymbolicLinks);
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
    if (!makeSymbolicLink(QStringLiteral("b.json"), replyDir + u"/a-link.json"))
        QSKIP(noSymbolicLinks);
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u"/b.json"), QByteArray("/s/usr/lib"));
    QVERIFY(QFileInfo(replyDir + u"/a-link.json").isSymLink());
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u"/b.json"), QByteArray("/s/usr/lib"));
}

void ReplyPassTest::readOnlyFileFailsUnlessMappedBefore()
{
    if (writesReadOnlyFiles())
        QSKIP("this user writes read-only files; the end-to-end fault tests cover this as "
              "another user");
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

void ReplyPassTest::entryPointsComeLast()
{
    const QStringList names { QStringLiteral("a.json"), QStringLiteral("error-2.json"),
        QStringLiteral("index-1.json"), QStringLiteral("Error-3.json"),
        QStringLiteral("errors.json"), QStringLiteral("cache-v2.json"),
        QStringLiteral("Index-4.json") };
    QFileInfoList listing;
    for (const QString &name : names)
        listing.append(QFileInfo(replyDir + u'/' + name));
    const ReplyOrder order = replyFilesInOrder(listing);
    const auto namesOf = [](const QFileInfoList &files) {
        QStringList out;
        for (const QFileInfo &file : files)
            out << file.fileName();
        return out;
    };
    QCOMPARE(namesOf(order.others),
        (QStringList { QStringLiteral("a.json"), QStringLiteral("Error-3.json"),
            QStringLiteral("errors.json"), QStringLiteral("cache-v2.json"),
            QStringLiteral("Index-4.json") }));
    QCOMPARE(namesOf(order.entryPoints),
        (QStringList { QStringLiteral("error-2.json"), QStringLiteral("index-1.json") }));
}

void ReplyPassTest::userMappingsReachEveryFile()
{
    writeReply(
        { { QStringLiteral("target-a.json"), R"({"sysroot":"/opt/sdk","i":"/usr/include"})" },
            { QStringLiteral("cache-v2-1.json"),
                R"({"kind":"cache","entries":[{"name":"X","value":"/opt/sdk/lib;/usr/lib"}]})" },
            { QStringLiteral("error-1.json"), R"({"x":"/opt/sdk/x"})" } });
    MappingPaths paths = hostPaths;
    paths.userMappings = { { QStringLiteral("/opt/sdk"), QStringLiteral("/host/sdk") } };
    QVERIFY(mapReply(paths));
    const Files files = readReply();
    QCOMPARE(files.value(QStringLiteral("target-a.json")),
        QByteArray(R"({"sysroot":"/host/sdk","i":"/s/usr/include"})"));
    QCOMPARE(files.value(QStringLiteral("error-1.json")), QByteArray(R"({"x":"/host/sdk/x"})"));
    QVERIFY(files.value(QStringLiteral("cache-v2-1.json"))
                .contains("\"value\": \"/host/sdk/lib;/s/usr/lib\""));
}

// Runs with and without the option in any order map each content once; what
// CMake writes afresh is mapped again.
void ReplyPassTest::compileCommandsAreMappedOnce()
{
    const QString commands = QStringLiteral("compile_commands.json");
    const QByteArray original = R"([{"command":"cc -I/usr/include /workspace/a.c"}])";
    const QByteArray mapped = R"([{"command":"cc -I/s/usr/include /w/a.c"}])";
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    QVERIFY(writeFile(commands, original));

    RunOptions withCommands;
    withCommands.compileCommands = true;
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(commands), original);
    QVERIFY(mapReply(hostPaths, withCommands));
    QCOMPARE(readFile(commands), mapped);
    QVERIFY(mapReply(hostPaths, withCommands));
    QVERIFY(mapReply(hostPaths));
    QVERIFY(mapReply(hostPaths, withCommands));
    QCOMPARE(readFile(commands), mapped);
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s/usr/lib"));

    QVERIFY(writeFile(commands, original));
    QVERIFY(mapReply(hostPaths, withCommands));
    QCOMPARE(readFile(commands), mapped);
}

void ReplyPassTest::missingCompileCommandsAreNoFailure()
{
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    makeQuery();
    RunOptions options;
    options.compileCommands = true;
    QVERIFY(mapReply(hostPaths, options));
    QVERIFY(!QFile::exists(QStringLiteral("compile_commands.json")));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s/usr/lib"));
    QVERIFY(!QFile::exists(queryDir));
}

// A directory in its place cannot be read: the run fails like at a reply
// file, before the index files, and keeps the query.
void ReplyPassTest::unreadableCompileCommandsFailTheRun()
{
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" },
        { QStringLiteral("index-1.json"), "/usr/lib" } });
    QVERIFY(QDir().mkpath(QStringLiteral("compile_commands.json")));
    makeQuery();
    RunOptions options;
    options.compileCommands = true;
    QVERIFY(!mapReply(hostPaths, options));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s/usr/lib"));
    QCOMPARE(readFile(replyDir + u"/index-1.json"), QByteArray("/usr/lib"));
    QVERIFY(QFile::exists(queryDir));
}

void ReplyPassTest::keepQueryLeavesTheQuery()
{
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    makeQuery();
    RunOptions options;
    options.keepQuery = true;
    QVERIFY(mapReply(hostPaths, options));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s/usr/lib"));
    QCOMPARE(readFile(queryDir + u"/client-ide/query.json"), QByteArray("{}"));
}

QTEST_GUILESS_MAIN(ReplyPassTest)
#include "reply_pass_test.moc"
