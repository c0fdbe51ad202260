#include "mapped_record.h"
#include "reply_file.h"
#include "reply_pass.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using Files = QMap<QString, QByteArray>;

const MappingPaths hostPaths { QStringLiteral("/s"), QStringLiteral("/w") };
const QString replyDir = QStringLiteral(".cmake/api/v1/reply");
const QString queryDir = QStringLiteral(".cmake/api/v1/query");
const QString recordFile = QStringLiteral(".cmake/api/v1/korvane-mapped");

// The name CMake gives a reply file with `content`: its kind, then the first
// 20 hexadecimal digits of the content's SHA3-256.
QString hashName(const QString &kind, const QByteArray &content)
{
    return kind + u'-'
        + QString::fromLatin1(
            QCryptographicHash::hash(content, QCryptographicHash::Sha3_256).toHex().left(20))
        + u".json";
}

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

Q_DECLARE_METATYPE(MappingPaths)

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
    void readOnlyFileIsReplacedAndStaysReadOnly();
    void hashNamedFileIsMappedOnceWhateverTheRecord_data();
    void hashNamedFileIsMappedOnceWhateverTheRecord();
    void linkTakesTheKindOfTheFileItLeadsTo();
    void linkOutsideTheBuildDirectoryFails_data();
    void linkOutsideTheBuildDirectoryFails();
    void linkInsideTheBuildDirectoryIsFollowed_data();
    void linkInsideTheBuildDirectoryIsFollowed();
    void queryLinkIsRemovedNotFollowed_data();
    void queryLinkIsRemovedNotFollowed();
    void specialFileFailsWithoutHanging_data();
    void specialFileFailsWithoutHanging();
    void nameThatIsNotUtf8Fails();
    void staleTemporaryFilesAreRemovedNeverMapped();
    void damagedFileFailsBeforeAnyChange_data();
    void damagedFileFailsBeforeAnyChange();
    void lostRecordNeverMapsTwice_data();
    void lostRecordNeverMapsTwice();
    void unchangedFilesAreNotWritten();
    void compileCommandsGoneWithoutTheOption_data();
    void compileCommandsGoneWithoutTheOption();
    void sameResultWhateverTheThreads_data();
    void sameResultWhateverTheThreads();
    void otherHostPathsAreRefused_data();
    void otherHostPathsAreRefused();
    void recordOfTheOlderFormatIsRead();
    void fileHeldByAReaderIsWaitedFor();
    void freshReplyTakesOtherHostPaths();
    void reportCountsAndFailure();
    void dryRunReportsWhatARunWouldChange();
    void entryPointsComeLast_data();
    void entryPointsComeLast();
    void userMappingsReachEveryFile();
    void compileCommandsAreMappedOnce();
    void missingCompileCommandsAreNoFailure();
    void unreadableCompileCommandsFailTheRun_data();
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
        { QStringLiteral("index-0.json"), R"(["/usr/lib"])" } };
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
    writeReply({ { hashName(QStringLiteral("target-x"), R"(["/usr/include /workspace"])"),
                     R"(["/usr/include /workspace"])" },
        { QStringLiteral("cache-v2-1.json"),
            R"({"kind":"cache","entries":[{"name":"X","value":"/usr/lib"}]})" },
        { QStringLiteral("index-1.json"), R"(["/usr/share"])" },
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
        { QStringLiteral("c.json"), "/usr/lib" },
        { QStringLiteral("index-1.json"), R"(["/usr/lib"])" } });
    QVERIFY(!mapReply(hostPaths));
    writeReply({ { QStringLiteral("cache-b.json"), R"({"kind":"cache"})" } });
    QVERIFY(mapReply(hostPaths));

    const Files files = readReply();
    QCOMPARE(files.value(QStringLiteral("a.json")), QByteArray("/s/usr/lib"));
    QCOMPARE(files.value(QStringLiteral("c.json")), QByteArray("/s/usr/lib"));
    QCOMPARE(files.value(QStringLiteral("index-1.json")), QByteArray(R"(["/s/usr/lib"])"));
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

// A read-only file is replaced like any other, as a rename needs only the
// directory to be writable, and it stays read-only; nothing opens it for
// writing.
void ReplyPassTest::readOnlyFileIsReplacedAndStaysReadOnly()
{
    const QString readOnly = replyDir + u"/b.json";
    const auto readable = QFileDevice::ReadOwner | QFileDevice::ReadUser;
    writeReply({ { QStringLiteral("a.json"), "/usr/lib" }, { QStringLiteral("b.json"), "/usr/lib" },
        { QStringLiteral("c.json"), "/usr/lib" } });
    QVERIFY(QFile::setPermissions(readOnly, readable));
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readReply(),
        (Files { { QStringLiteral("a.json"), "/s/usr/lib" },
            { QStringLiteral("b.json"), "/s/usr/lib" },
            { QStringLiteral("c.json"), "/s/usr/lib" } }));
    QCOMPARE(QFile::permissions(readOnly) & QFileDevice::WriteOwner, QFileDevice::Permissions());
}

// Once mapped, a file no longer has the hash its name carries: it is never
// mapped again, whatever became of the record.
void ReplyPassTest::hashNamedFileIsMappedOnceWhateverTheRecord_data()
{
    QTest::addColumn<QByteArray>("record"); // "<removed>" for none
    QTest::newRow("removed") << QByteArray("<removed>");
    QTest::newRow("emptied") << QByteArray();
    QTest::newRow("garbage") << QByteArray("\x01\x02 not a record\n");
    QTest::newRow("cut short") << QByteArray("korvane mapped files 1\n[\"target-a-");
}

void ReplyPassTest::hashNamedFileIsMappedOnceWhateverTheRecord()
{
    QFETCH(QByteArray, record);
    const QByteArray content = R"({"paths":["/usr/include","/workspace/src"]})";
    const QByteArray mapped = R"({"paths":["/s/usr/include","/w/src"]})";
    const QString cmakeFile = hashName(QStringLiteral("target-a"), content);
    // Named like CMake's, but its content does not have the hash: not CMake's
    // as written, so it is taken for mapped.
    const QString otherFile = hashName(QStringLiteral("target-b"), "other");
    writeReply({ { cmakeFile, content }, { otherFile, content } });
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u'/' + cmakeFile), mapped);
    QCOMPARE(readFile(replyDir + u'/' + otherFile), content);

    if (record == "<removed>")
        QFile::remove(recordFile);
    else
        QVERIFY(writeFile(recordFile, record));
    QVERIFY(mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u'/' + cmakeFile), mapped);
    QCOMPARE(readFile(replyDir + u'/' + otherFile), content);
}

void ReplyPassTest::linkTakesTheKindOfTheFileItLeadsTo()
{
    const QByteArray cache
        = R"({"kind":"cache","entries":[{"name":"LIB_INSTALL_DIR","value":"/usr/lib"}]})";
    writeReply({ { QStringLiteral("cache-v2-1.json"), cache } });
    if (!makeSymbolicLink(QStringLiteral("cache-v2-1.json"), replyDir + u"/a-alias.json"))
        QSKIP(noSymbolicLinks);
    QVERIFY(mapReply(hostPaths));
    // The cache rules keep this entry's lib path; the plain rules would not.
    const QByteArray mapped = readFile(replyDir + u"/cache-v2-1.json");
    QVERIFY2(mapped.contains("\"value\": \"/usr/lib\""), mapped.constData());
}

// Nothing is written through a link to a place outside the build directory.
void ReplyPassTest::linkInsideTheBuildDirectoryIsFollowed_data()
{
    QTest::addColumn<QString>("link"); // made a link to a directory elsewhere in the build
    QTest::addColumn<bool>("belowLink"); // the build directory is reached through a link
    QTest::newRow("reply directory") << replyDir << false;
    QTest::newRow("API directory") << QStringLiteral(".cmake/api/v1") << false;
    QTest::newRow("reply directory, build directory below a link") << replyDir << true;
}

// Links inside the build directory on the way are resolved before the pass
// uses them, also where the build directory itself lies below a link (/home
// as a link to /usr/home): only a link that appears while the run goes fails.
void ReplyPassTest::linkInsideTheBuildDirectoryIsFollowed()
{
    QFETCH(QString, link);
    QFETCH(bool, belowLink);
    const QString elsewhere = QStringLiteral("elsewhere");
    writeReply({ { QStringLiteral("index-1.json"), R"({"x":"/usr/include"})" } });
    makeQuery();
    QVERIFY(QDir().rename(link, elsewhere));
    if (!makeSymbolicLink(QDir::current().absoluteFilePath(elsewhere), link))
        QSKIP(noSymbolicLinks);
    QTemporaryDir above;
    if (belowLink) {
        const QString via = above.filePath(QStringLiteral("via"));
        QVERIFY(makeSymbolicLink(QFileInfo(m_build->path()).path(), via));
        QVERIFY(QDir::setCurrent(via + u'/' + QFileInfo(m_build->path()).fileName()));
    }

    QVERIFY(mapReply(hostPaths));
    QCOMPARE(
        readReply().value(QStringLiteral("index-1.json")), QByteArray(R"({"x":"/s/usr/include"})"));
    QVERIFY(QFileInfo(recordFile).isFile());
    QVERIFY(!QFileInfo::exists(queryDir));
    QVERIFY(QFileInfo(link).isSymLink());
}

void ReplyPassTest::linkOutsideTheBuildDirectoryFails_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("reply directory") << replyDir;
    QTest::newRow("reply file") << QString(replyDir + u"/target.json");
    QTest::newRow("record") << recordFile;
    QTest::newRow("API directory") << QStringLiteral(".cmake/api/v1");
}

void ReplyPassTest::linkOutsideTheBuildDirectoryFails()
{
    QFETCH(QString, link);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString outsideFile = outside.filePath(QStringLiteral("target.json"));
    const QString outsideRecord = outside.filePath(QStringLiteral("korvane-mapped"));
    const QByteArray before = "/usr/lib /workspace";
    QVERIFY(writeFile(outsideFile, before));
    QVERIFY(writeFile(outsideRecord, before));
    QVERIFY(writeFile(outside.filePath(QStringLiteral("reply/target.json")), before));
    QVERIFY(QDir().mkpath(replyDir));
    writeReply({ { QStringLiteral("other.json"), before } });
    if (link == replyDir)
        QVERIFY(QDir(replyDir).removeRecursively());
    const QString target = link == recordFile ? outsideRecord
        : link == replyDir                    ? outside.filePath(QStringLiteral("reply"))
        : link.endsWith(u"v1")                ? outside.path()
                                              : outsideFile;
    if (link.endsWith(u"v1"))
        QVERIFY(QDir(link).removeRecursively());
    if (!makeSymbolicLink(target, link))
        QSKIP(noSymbolicLinks);
    makeQuery();

    QVERIFY(!mapReply(hostPaths));
    QCOMPARE(readFile(outsideFile), before);
    QCOMPARE(readFile(outsideRecord), before);
    QCOMPARE(readFile(outside.filePath(QStringLiteral("reply/target.json"))), before);
}

void ReplyPassTest::queryLinkIsRemovedNotFollowed_data()
{
    QTest::addColumn<QString>("link"); // relative to the query directory's parent
    QTest::newRow("the query itself") << QStringLiteral("query");
    QTest::newRow("inside the query") << QStringLiteral("query/client-ide/elsewhere");
}

void ReplyPassTest::queryLinkIsRemovedNotFollowed()
{
    QFETCH(QString, link);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString kept = outside.filePath(QStringLiteral("client/query.json"));
    QVERIFY(writeFile(kept, "{}"));
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    makeQuery();
    const QString linkPath = QStringLiteral(".cmake/api/v1/") + link;
    QDir(linkPath).removeRecursively();
    if (!makeSymbolicLink(outside.path(), linkPath))
        QSKIP(noSymbolicLinks);
    QVERIFY(mapReply(hostPaths));
    QVERIFY(!QFileInfo(queryDir).isSymLink());
    QVERIFY(!QFileInfo::exists(queryDir));
    QCOMPARE(readFile(kept), QByteArray("{}"));
}

// A FIFO would block a read for good, a device feed it without end.
void ReplyPassTest::specialFileFailsWithoutHanging_data()
{
    QTest::addColumn<QString>("path"); // made a link to `special`, or the FIFO itself
    QTest::addColumn<QString>("special");
    QTest::newRow("link to a FIFO") << QString(replyDir + u"/fifo.json") << QStringLiteral("fifo");
    QTest::newRow("FIFO as record") << recordFile << QString();
    QTest::newRow("link to a device")
        << QString(replyDir + u"/zero.json") << QStringLiteral("/dev/zero");
}

void ReplyPassTest::specialFileFailsWithoutHanging()
{
#ifdef Q_OS_UNIX
    QFETCH(QString, path);
    QFETCH(QString, special);
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    const QString fifo = special.isEmpty() ? path : QStringLiteral("fifo");
    if (!special.startsWith(u'/'))
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    if (!special.isEmpty())
        QVERIFY(QFile::link(QDir::current().absoluteFilePath(special), path));
    makeQuery();
    QVERIFY(!mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/usr/lib"));
    QVERIFY(QFile::exists(queryDir));
#else
    QSKIP("FIFOs and devices need a Unix-like system here");
#endif
}

void ReplyPassTest::nameThatIsNotUtf8Fails()
{
#ifdef Q_OS_LINUX
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    const QByteArray name = QFile::encodeName(replyDir) + "/bad-\xFF.json";
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        QSKIP("this file system takes no name that is not UTF-8");
    // QTemporaryDir cannot remove a name that is not UTF-8.
    const auto removeName = qScopeGuard([&name] { ::unlink(name.constData()); });
    QCOMPARE(::write(fd, "/usr/lib", 8), 8);
    ::close(fd);
    makeQuery();
    QVERIFY(!mapReply(hostPaths));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/usr/lib"));
    QVERIFY(QFile::exists(queryDir));
#else
    QSKIP("names that are not UTF-8 need Linux here");
#endif
}

// A killed run leaves its new file behind; the next run clears it away.
void ReplyPassTest::staleTemporaryFilesAreRemovedNeverMapped()
{
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" },
        { QStringLiteral(".korvane-1x2y3z.tmp"), "/usr/lib" },
        { QStringLiteral(".index-1.json.korvane-abc123"), "/usr/lib" } });
    QVERIFY(writeFile(QStringLiteral(".cmake/api/v1/.korvane-q9.tmp"), "x"));
    // Left beside compile_commands.json, also by a run with the option when
    // this one has none, and beside a file that a reply link leads to.
    QVERIFY(writeFile(QStringLiteral(".korvane-c0.tmp"), "x"));
    QVERIFY(writeFile(QStringLiteral("keep/x.json"), "/usr/lib"));
    QVERIFY(writeFile(QStringLiteral("keep/.korvane-k1.tmp"), "x"));
    const bool links
        = makeSymbolicLink(QStringLiteral("../../../../keep/x.json"), replyDir + u"/x.json");
    QVERIFY(mapReply(hostPaths));
    Files expected { { QStringLiteral("target.json"), "/s/usr/lib" } };
    if (links)
        expected.insert(QStringLiteral("x.json"), "/s/usr/lib");
    QCOMPARE(readReply(), expected);
    QVERIFY(!QFile::exists(QStringLiteral(".cmake/api/v1/.korvane-q9.tmp")));
    QVERIFY(!QFile::exists(QStringLiteral(".korvane-c0.tmp")));
    if (!links)
        QSKIP(noSymbolicLinks);
    QVERIFY(!QFile::exists(QStringLiteral("keep/.korvane-k1.tmp")));
}

// What a power cut, a full disk or a mistake leaves is neither CMake's file
// nor a mapped one; mapped or passed over, it would stay broken for good.
void ReplyPassTest::damagedFileFailsBeforeAnyChange_data()
{
    QTest::addColumn<bool>("entryPoint");
    QTest::addColumn<QString>("damage");
    for (const bool entryPoint : { false, true }) {
        const char *which = entryPoint ? "index" : "hash-named";
        for (const char *damage : { "empty", "zero-filled", "cut in the middle" })
            QTest::addRow("%s, %s", which, damage) << entryPoint << QString::fromLatin1(damage);
    }
}

void ReplyPassTest::damagedFileFailsBeforeAnyChange()
{
    QFETCH(bool, entryPoint);
    QFETCH(QString, damage);
    const QByteArray object = R"({"kind":"codemodel","paths":{"source":"/workspace"}})";
    const QString objectName = hashName(QStringLiteral("codemodel-v2"), object);
    const QString damagedName = entryPoint ? QStringLiteral("index-1.json") : objectName;
    writeReply({ { QStringLiteral("a.json"), "/usr/lib" }, { objectName, object },
        { QStringLiteral("index-1.json"), R"({"objects":["/usr/share"]})" } });
    const QString damagedPath = replyDir + u'/' + damagedName;
    const QByteArray whole = readFile(damagedPath);
    const QByteArray damaged = damage == u"empty" ? QByteArray()
        : damage == u"zero-filled"                ? QByteArray(whole.size(), '\0')
                                                  : whole.left(whole.size() / 2);
    QVERIFY(writeFile(damagedPath, damaged));
    makeQuery();
    const Files before = readReply();

    ReplyPassReport report;
    QVERIFY(!mapReply(hostPaths, {}, &report));
    QCOMPARE(readReply(), before);
    QVERIFY(QFile::exists(queryDir));
    QVERIFY2(report.failure.contains(damagedPath), qPrintable(report.failure));
    QVERIFY2(report.failure.contains(u"configure again"), qPrintable(report.failure));
    QVERIFY(!QFile::exists(QStringLiteral(".cmake/api/v1/korvane-mapped")));
}

// Without its record, an index or compile_commands.json has no hash to tell
// whether it is mapped, but its content does: each file stays as it is.
void ReplyPassTest::lostRecordNeverMapsTwice_data()
{
    QTest::addColumn<QString>("loss");
    for (const char *loss : { "removed", "emptied", "header only", "cut short", "garbage" })
        QTest::newRow(loss) << QString::fromLatin1(loss);
}

void ReplyPassTest::lostRecordNeverMapsTwice()
{
    QFETCH(QString, loss);
    const QByteArray object = R"({"kind":"codemodel","paths":{"source":"/workspace"}})";
    writeReply({ { hashName(QStringLiteral("codemodel-v2"), object), object },
        { QStringLiteral("index-1.json"), R"({"cmake":{"root":"/usr/share/cmake"}})" } });
    QVERIFY(
        writeFile(QStringLiteral("compile_commands.json"), R"([{"command":"-I/usr/include"}])"));
    RunOptions options;
    options.compileCommands = true;
    QVERIFY(mapReply(hostPaths, options));
    const Files mapped = readReply();
    const QByteArray mappedCommands = readFile(QStringLiteral("compile_commands.json"));

    const QString record = QStringLiteral(".cmake/api/v1/korvane-mapped");
    const QByteArray text = readFile(record);
    if (loss == u"removed")
        QVERIFY(QFile::remove(record));
    else
        QVERIFY(writeFile(record,
            loss == u"emptied"           ? QByteArray()
                : loss == u"header only" ? text.left(text.indexOf('\n') + 1)
                : loss == u"cut short"   ? text.left(text.indexOf('\n') + 10)
                                         : QByteArray("\x7f\x01 not a record")));
    ReplyPassReport report;
    QVERIFY2(mapReply(hostPaths, options, &report), qPrintable(report.failure));
    QCOMPARE(report.mappedFiles, 0);
    QCOMPARE(report.alreadyMappedFiles, 3);
    QCOMPARE(readReply(), mapped);
    QCOMPARE(readFile(QStringLiteral("compile_commands.json")), mappedCommands);
}

// Mapping that changes no byte leaves the file itself in place, and a run that
// maps nothing writes nothing: file watchers see no event.
void ReplyPassTest::unchangedFilesAreNotWritten()
{
    writeReply({ { QStringLiteral("directory-a.json"), R"({"paths":{"build":"b","source":"s"}})" },
        { QStringLiteral("target.json"), "/usr/lib" } });
    const auto identity = [](const QString &path) {
        FileIdentity result;
        FileError error;
        return identityOf(path, result, error) ? result : FileIdentity();
    };
    const QString unchanged = replyDir + u"/directory-a.json";
    const FileIdentity before = identity(unchanged);
    ReplyPassReport report;
    QVERIFY(mapReply(hostPaths, {}, &report));
    QCOMPARE(report.mappedFiles, 1);
    QCOMPARE(report.unchangedFiles, 1);
    QVERIFY(identity(unchanged) == before);

    const QString record = QStringLiteral(".cmake/api/v1/korvane-mapped");
    const Files mapped = readReply();
    const FileIdentity recordBefore = identity(record);
    QVERIFY(recordBefore.size > 0);
    QVERIFY(mapReply(hostPaths, {}, &report));
    QCOMPARE(report.mappedFiles, 0);
    QCOMPARE(report.unchangedFiles, 0);
    QCOMPARE(report.alreadyMappedFiles, 2);
    QVERIFY(identity(record) == recordBefore);
    QVERIFY(identity(unchanged) == before);
    QCOMPARE(readReply(), mapped);
}

// Without the option compile_commands.json is not the run's business: whatever
// became of it, its record entry goes and the run goes on.
void ReplyPassTest::compileCommandsGoneWithoutTheOption_data()
{
    QTest::addColumn<QString>("change");
    for (const char *change : { "removed", "a dangling link", "a directory" })
        QTest::newRow(change) << QString::fromLatin1(change);
}

void ReplyPassTest::compileCommandsGoneWithoutTheOption()
{
    QFETCH(QString, change);
    const QString commands = QStringLiteral("compile_commands.json");
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    QVERIFY(writeFile(commands, R"([{"command":"-I/usr/include"}])"));
    RunOptions options;
    options.compileCommands = true;
    QVERIFY(mapReply(hostPaths, options));
    QVERIFY(QFile::remove(commands));
    if (change == u"a dangling link" && !makeSymbolicLink(QStringLiteral("missing.json"), commands))
        QSKIP(noSymbolicLinks);
    if (change == u"a directory")
        QVERIFY(QDir().mkpath(commands));
    ReplyPassReport report;
    QVERIFY2(mapReply(hostPaths, {}, &report), qPrintable(report.failure));
    QVERIFY(!readFile(QStringLiteral(".cmake/api/v1/korvane-mapped")).contains("compile_commands"));

    // CMake writes it afresh with the same content: it is mapped again.
    QFile::remove(commands);
    QDir(commands).removeRecursively();
    QVERIFY(writeFile(commands, R"([{"command":"-I/usr/include"}])"));
    QVERIFY(mapReply(hostPaths, options));
    QCOMPARE(readFile(commands), QByteArray(R"([{"command":"-I/s/usr/include"}])"));
}

// The threads change how fast, never what: the same bytes and record
// whatever their number, also over more files than a batch holds, each file
// with content of its own.
void ReplyPassTest::sameResultWhateverTheThreads_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one thread") << 1;
    QTest::newRow("two threads") << 2;
    QTest::newRow("eight threads") << 8;
}

void ReplyPassTest::sameResultWhateverTheThreads()
{
    QFETCH(int, jobs);
    Files files;
    Files expected;
    for (int i = 0; i < 700; ++i) {
        const QByteArray content = "[\"/usr/lib/" + QByteArray::number(i) + "\",\"/workspace\"]";
        const QString name = hashName(u"target-" + QString::number(i), content);
        files.insert(name, content);
        expected.insert(name, "[\"/s/usr/lib/" + QByteArray::number(i) + "\",\"/w\"]");
    }
    files.insert(QStringLiteral("index-1.json"), R"(["/usr/share"])");
    expected.insert(QStringLiteral("index-1.json"), R"(["/s/usr/share"])");
    writeReply(files);
    RunOptions options;
    options.jobs = jobs;
    ReplyPassReport report;
    QVERIFY(mapReply(hostPaths, options, &report));
    QCOMPARE(report.mappedFiles, 701);
    QCOMPARE(readReply(), expected);
    // Each file's entry in the record is its own: a result handed to another
    // file's turn would put the right bytes in place but record them under
    // the wrong name.
    MappedRecord record;
    FileError error;
    QVERIFY2(record.load(recordFile, error), qPrintable(error.text()));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(record.holds(it.key(), fingerprintOf(it.value())), qPrintable(it.key()));
}

void ReplyPassTest::reportCountsAndFailure()
{
    writeReply(
        { { QStringLiteral("a.json"), "/usr/lib" }, { QStringLiteral("b.json"), "/usr/lib" } });
    ReplyPassReport report;
    QVERIFY(mapReply(hostPaths, {}, &report));
    QCOMPARE(report.mappedFiles, 2);
    QCOMPARE(report.alreadyMappedFiles, 0);
    writeReply({ { QStringLiteral("b.json"), "/usr/lib" } });
    QVERIFY(mapReply(hostPaths, {}, &report));
    QCOMPARE(report.mappedFiles, 1);
    QCOMPARE(report.alreadyMappedFiles, 1);
    QVERIFY(report.failure.isEmpty());

    writeReply({ { QStringLiteral("cache-c.json"), "not JSON" } });
    QVERIFY(!mapReply(hostPaths, {}, &report));
    QCOMPARE(report.failure,
        QStringLiteral("cannot map .cmake/api/v1/reply/cache-c.json: not a JSON object of the "
                       "\"cache\" kind"));
}

// Each file that a run would rewrite, once under the first of its names, in
// the order of the run, and nothing written.
void ReplyPassTest::dryRunReportsWhatARunWouldChange()
{
    writeReply({ { QStringLiteral("a.json"), "/usr/lib /workspace/x" },
        { QStringLiteral("b.json"), "/usr/lib" }, { QStringLiteral("c.json"), "/opt/x" },
        { QStringLiteral("index-1.json"), R"({"a":"/usr/include"})" } });
    QVERIFY(writeFile(QStringLiteral("compile_commands.json"), R"(["/workspace","/workspace"])"));
    makeQuery();
    if (!makeSymbolicLink(QStringLiteral("b.json"), replyDir + u"/a-link.json"))
        QSKIP(noSymbolicLinks);
    const Files before = readReply();
    RunOptions options;
    options.dryRun = true;
    options.compileCommands = true;
    options.keptPathChanges = 1;
    ReplyPassReport report;
    QVERIFY2(mapReply(hostPaths, options, &report), qPrintable(report.failure));

    QCOMPARE(report.mappedFiles, 4);
    QCOMPARE(report.unchangedFiles, 1);
    QCOMPARE(report.alreadyMappedFiles, 0);
    QStringList listed;
    for (const FileChanges &file : std::as_const(report.changes)) {
        listed.append(file.name + u' ' + QString::number(file.paths.count));
        QCOMPARE(file.paths.first.size(), 1);
    }
    QCOMPARE(listed,
        QStringList({ QStringLiteral("a-link.json 1"), QStringLiteral("a.json 2"),
            QStringLiteral("compile_commands.json 1"), QStringLiteral("index-1.json 1") }));
    QCOMPARE(report.changes.at(1).paths.first.first(),
        (PathChange { QStringLiteral("/usr/lib"), QStringLiteral("/s/usr/lib") }));
    QCOMPARE(readReply(), before);
    QCOMPARE(readFile(QStringLiteral("compile_commands.json")),
        QByteArray(R"(["/workspace","/workspace"])"));
    QVERIFY(!QFileInfo::exists(recordFile));
    QVERIFY(QFileInfo::exists(queryDir));
}

void ReplyPassTest::entryPointsComeLast_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("entryPoint");
    QTest::newRow("plain") << QStringLiteral("a.json") << false;
    QTest::newRow("error index") << QStringLiteral("error-2.json") << true;
    QTest::newRow("index") << QStringLiteral("index-1.json") << true;
    QTest::newRow("error index in other case") << QStringLiteral("Error-3.json") << false;
    QTest::newRow("error without dash") << QStringLiteral("errors.json") << false;
    QTest::newRow("cache") << QStringLiteral("cache-v2.json") << false;
    QTest::newRow("index in other case") << QStringLiteral("Index-4.json") << false;
}

// An entry point goes in place after every other file, whatever its name; any
// other file takes its place by name.
void ReplyPassTest::entryPointsComeLast()
{
    QFETCH(QString, name);
    QFETCH(bool, entryPoint);
    QCOMPARE(isEntryPoint(name), entryPoint);

    const QByteArray content = name.startsWith(u"cache-")
        ? R"({"kind":"cache","entries":[{"name":"X","value":"/usr/lib"}]})"
        : R"({"x":"/usr/lib"})";
    const QString first = QStringLiteral("a-first.json");
    const QString last = QStringLiteral("zz.json");
    writeReply(
        { { name, content }, { first, R"({"x":"/usr/lib"})" }, { last, R"({"x":"/usr/lib"})" } });
    // The dry run's report lists the files in the order a run puts them in place.
    RunOptions options;
    options.dryRun = true;
    ReplyPassReport report;
    QVERIFY2(mapReply(hostPaths, options, &report), qPrintable(report.failure));
    QStringList order;
    for (const FileChanges &file : std::as_const(report.changes))
        order.append(file.name);
    const QStringList expected
        = entryPoint ? QStringList { first, last, name } : QStringList { first, name, last };
    QCOMPARE(order, expected);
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

// What cannot be read fails the run like a reply file, and as every file is
// read before any changes, nothing changes; the query stays.
void ReplyPassTest::unreadableCompileCommandsFailTheRun_data()
{
    QTest::addColumn<bool>("linkOutside");
    QTest::newRow("a directory in its place") << false;
    QTest::newRow("a link outside the build directory") << true;
}

void ReplyPassTest::unreadableCompileCommandsFailTheRun()
{
    QFETCH(bool, linkOutside);
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" },
        { QStringLiteral("index-1.json"), R"(["/usr/lib"])" } });
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString outsideFile = outside.filePath(QStringLiteral("compile_commands.json"));
    if (linkOutside) {
        QVERIFY(writeFile(outsideFile, "/usr/lib"));
        if (!makeSymbolicLink(outsideFile, QStringLiteral("compile_commands.json")))
            QSKIP(noSymbolicLinks);
    } else {
        QVERIFY(QDir().mkpath(QStringLiteral("compile_commands.json")));
    }
    makeQuery();
    RunOptions options;
    options.compileCommands = true;
    QVERIFY(!mapReply(hostPaths, options));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/usr/lib"));
    QCOMPARE(readFile(replyDir + u"/index-1.json"), QByteArray(R"(["/usr/lib"])"));
    QVERIFY(QFile::exists(queryDir));
    if (linkOutside)
        QCOMPARE(readFile(outsideFile), QByteArray("/usr/lib"));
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

// A reply mapped with some host paths cannot take others: CMake keeps every
// file it would write again, so the reply would mix the two for good.
void ReplyPassTest::otherHostPathsAreRefused_data()
{
    QTest::addColumn<MappingPaths>("other");
    const PathMapping sdk { QStringLiteral("/opt/sdk"), QStringLiteral("/h/sdk") };
    QTest::newRow("another sysroot")
        << MappingPaths { QStringLiteral("/s2"), QStringLiteral("/w") };
    QTest::newRow("another workspace")
        << MappingPaths { QStringLiteral("/s"), QStringLiteral("/w2") };
    QTest::newRow("a mapping more")
        << MappingPaths { QStringLiteral("/s"), QStringLiteral("/w"), { sdk } };
}

void ReplyPassTest::otherHostPathsAreRefused()
{
    QFETCH(MappingPaths, other);
    writeReply({ { QStringLiteral("target.json"), "/usr/lib /workspace /opt/sdk" },
        { QStringLiteral("index-1.json"), R"(["/usr/share"])" } });
    QVERIFY(mapReply(hostPaths));
    const Files mapped = readReply();
    QVERIFY(writeFile(replyDir + u"/target-new.json", "/usr/lib"));
    makeQuery();

    ReplyPassReport report;
    QVERIFY(!mapReply(other, {}, &report));
    QVERIFY2(report.failure.contains(u"mapped with sysroot '/s', workspace '/w', not sysroot '"
                 + other.sysrootPath + u"', workspace '" + other.workspacePath + u'\''),
        qPrintable(report.failure));
    QVERIFY2(report.failure.contains(u"configure again"), qPrintable(report.failure));
    Files expected = mapped;
    expected.insert(QStringLiteral("target-new.json"), "/usr/lib");
    QCOMPARE(readReply(), expected);
    QVERIFY(QFile::exists(queryDir));
}

// An IDE reading the reply may hold a file open without sharing writes: the
// pass only reads it, and its replacement waits for the reader to let go.
void ReplyPassTest::fileHeldByAReaderIsWaitedFor()
{
#ifdef Q_OS_WIN
    writeReply(
        { { QStringLiteral("a.json"), "/usr/lib" }, { QStringLiteral("b.json"), "/usr/lib" } });
    const std::wstring name
        = QDir::toNativeSeparators(QDir::current().filePath(replyDir + u"/b.json")).toStdWString();
    const HANDLE reader = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(reader != INVALID_HANDLE_VALUE);
    std::thread release([reader] {
        Sleep(200);
        CloseHandle(reader);
    });
    ReplyPassReport report;
    const bool mapped = mapReply(hostPaths, {}, &report);
    release.join();
    QVERIFY2(mapped, qPrintable(report.failure));
    QCOMPARE(readReply(),
        (Files { { QStringLiteral("a.json"), "/s/usr/lib" },
            { QStringLiteral("b.json"), "/s/usr/lib" } }));
#else
    QSKIP("a reader's hold blocks a rename on Windows only");
#endif
}

// A record that names no arguments, as older versions wrote it, still vouches
// for its files; the run then writes them into it.
void ReplyPassTest::recordOfTheOlderFormatIsRead()
{
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    QVERIFY(mapReply(hostPaths));
    const QString record = QStringLiteral(".cmake/api/v1/korvane-mapped");
    QByteArray text = readFile(record);
    const qsizetype arguments = text.indexOf("[\"/arguments\"");
    QVERIFY(arguments > 0);
    text.remove(arguments, text.indexOf('\n', arguments) + 1 - arguments);
    QVERIFY(writeFile(record, text));
    QVERIFY(writeFile(replyDir + u"/target-new.json", "/usr/lib"));

    ReplyPassReport report;
    QVERIFY(mapReply(hostPaths, {}, &report));
    QCOMPARE(report.mappedFiles, 1);
    QCOMPARE(report.alreadyMappedFiles, 1);
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s/usr/lib"));
    QVERIFY(readFile(record).contains(R"(["/arguments","/s","/w"])"));
}

// Once the reply is configured afresh, the record vouches for nothing in it
// and other host paths are welcome; the record starts afresh with them.
void ReplyPassTest::freshReplyTakesOtherHostPaths()
{
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    QVERIFY(mapReply(hostPaths));
    QVERIFY(QDir(replyDir).removeRecursively());
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    const MappingPaths other { QStringLiteral("/s2"), QStringLiteral("/w2") };
    QVERIFY(mapReply(other));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s2/usr/lib"));
    QVERIFY(readFile(QStringLiteral(".cmake/api/v1/korvane-mapped"))
                .contains(R"(["/arguments","/s2","/w2"])"));
    QVERIFY(mapReply(other));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s2/usr/lib"));
}

QTEST_GUILESS_MAIN(ReplyPassTest)
#include "reply_pass_test.moc"
