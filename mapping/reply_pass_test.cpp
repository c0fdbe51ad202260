/*
 * Drives the whole pass over small build directories on the real disk and compares the bytes it
 * leaves. A typical test writes a reply whose file names and contents are chosen to take one road,
 * runs mapInTest(), and then reads back the reply, the query directory, the record and the
 * ReplyPassReport. Tests about repeated runs change the reply or damage the record between two
 * runs, as the record and the content's hash are what tells a mapped file from a new one. Paths
 * are relative, so everything hangs on the process's current directory, which init() moves into a
 * fresh temporary directory and cleanup() moves back. Tests share no files, and each one makes the
 * reply it needs.
 */
#include "mapped_record.h"
#include "reply_file.h"
#include "reply_pass.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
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

// The host paths are as short as can be, so that expected bytes can be worked out by eye: with
// them "/usr/lib" becomes "/s/usr/lib" and "/workspace" becomes "/w". The expected texts
// throughout are written for these two values, so changing one means changing them all.
const MappingPaths hostPaths { QStringLiteral("/s"), QStringLiteral("/w") };
// Relative, as the pass takes the current directory for the build directory: the three paths below
// name the test's own files only once init() has made the fresh directory current.
const QString replyDir = QStringLiteral(".cmake/api/v1/reply");
const QString queryDir = QStringLiteral(".cmake/api/v1/query");
// The record lies beside the reply directory, not in it, so comparing readReply() with expected
// files says nothing about the record; tests that care about it read it through this path.
const QString recordFile = QStringLiteral(".cmake/api/v1/korvane-mapped");

// The name CMake gives a reply file with `content`: its kind, then the first
// 20 hexadecimal digits of the content's SHA3-256.
QString hashName(const QString &kind, const QByteArray &content)
{
    // The hash is taken over `content` as it is handed in, so a test gets a file that counts as
    // CMake's only by passing the unmapped text here and writing that same text. The same name
    // with other content makes a file that no longer has its hash, which is how tests stand in for
    // a file mapped before. Twenty hexadecimal digits are the first 10 bytes of the digest.
    return kind + u'-'
        + QString::fromLatin1(
            QCryptographicHash::hash(content, QCryptographicHash::Sha3_256).toHex().left(20))
        + u".json";
}

// Writes over files of the same name and leaves the others, so a second call in a test acts like
// CMake writing some files afresh beside those already mapped.
void writeReply(const Files &files)
{
    // QVERIFY returns from the function it stands in, which here is this helper: a failed write
    // marks the test as failed, but the calling test goes on to its next line.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(writeFile(replyDir + u'/' + it.key(), it.value()));
}

// Comparing the whole map, not one file of it, also catches a file that went missing or one that a
// pass added.
Files readReply()
{
    return readDirectory(replyDir);
}

// The query file lies one directory down, so the pass has to remove a tree, not an empty
// directory. As removing the query is the last thing a pass does, tests also use it as a sign:
// gone after a pass that finished, still there after one that failed.
void makeQuery()
{
    QVERIFY(writeFile(queryDir + u"/client-ide/query.json", "{}"));
}

} // namespace

// QTest keeps the values of a data table by their meta type, so MappingPaths needs this to serve
// as a column, as it does for tests that run with several sets of host paths. The macro
// specializes a Qt template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(MappingPaths)

// Each test runs in a fresh build directory that it makes current.
class ReplyPassTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest calls this slot before and cleanup() after each test, and for a test with a data table
    // around each of its rows. Rows therefore start from an empty build directory and may change
    // it freely. A slot ending in "_data" is no test of its own: it fills the table for the slot
    // named like it.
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
    void compileCommandsAwayWithoutTheOption_data();
    void compileCommandsAwayWithoutTheOption();
    void recordLosingALineMapsNothingTwice_data();
    void recordLosingALineMapsNothingTwice();
    void lostRecordSaysWhatWasFound_data();
    void lostRecordSaysWhatWasFound();
    void replyDirectoryMustBeItsOwn_data();
    void replyDirectoryMustBeItsOwn();
    void sameResultWhateverTheThreads_data();
    void sameResultWhateverTheThreads();
    void otherHostPathsAreRefused_data();
    void otherHostPathsAreRefused();
    void recordWithoutArgumentsVouchesForNothing_data();
    void recordWithoutArgumentsVouchesForNothing();
    void mappingsInAnotherOrderMapAlike();
    void fileHeldByAReaderIsWaitedFor();
    void freshReplyTakesOtherHostPaths();
    void contentChecksTogetherJudgeEachFile_data();
    void contentChecksTogetherJudgeEachFile();
    void reportCountsAndFailure();
    void dryRunReportsWhatARunWouldChange();
    void streamedFileIsRecordedAsWritten_data();
    void streamedFileIsRecordedAsWritten();
    void dryRunStreamsWhatItWouldHoldMoreOf_data();
    void dryRunStreamsWhatItWouldHoldMoreOf();
    void entryPointsComeLast_data();
    void entryPointsComeLast();
    void userMappingsReachEveryFile();
    void compileCommandsAreMappedOnce();
    void missingCompileCommandsAreNoFailure();
    void unreadableCompileCommandsFailTheRun_data();
    void unreadableCompileCommandsFailTheRun();
    void keepQueryLeavesTheQuery();

private:
    // Held by pointer because a new directory is needed for each test and row: init() makes it,
    // and deleting it in cleanup() removes it from the disk with all that is in it.
    QTemporaryDir *m_build = nullptr;
    // The directory the process was in before the test, kept so that cleanup() can leave the
    // temporary one before deleting it.
    QString m_previousDirectory;
};

void ReplyPassTest::init()
{
    // Read before the current directory changes; taken later, it would name the temporary
    // directory itself and cleanup() would have nowhere to go back to.
    m_previousDirectory = QDir::currentPath();
    m_build = new QTemporaryDir;
    QVERIFY(m_build->isValid());
    QVERIFY(QDir::setCurrent(m_build->path()));
}

void ReplyPassTest::cleanup()
{
    // Has to come before the deletion: Windows refuses to remove a directory that is some
    // process's current one, and the next init() would otherwise start from a directory that is
    // gone.
    QDir::setCurrent(m_previousDirectory);
    delete m_build;
    m_build = nullptr;
}

// The "dangling link" row pins down that the question is about what a link leads to: a link whose
// target is missing counts as no reply, while a plain file at the path counts as one although it
// holds no files to map.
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
    // Only the parent is made, so that the "nothing" row has no reply at all and the other rows
    // can put their own kind of thing at the path.
    QVERIFY(QDir().mkpath(QStringLiteral(".cmake/api/v1")));
    if (kind == u"directory")
        QVERIFY(QDir().mkpath(replyDir));
    else if (kind == u"file")
        QVERIFY(writeFile(replyDir, "x"));
    else if (kind == u"dangling" && !makeSymbolicLink(QStringLiteral("missing"), replyDir))
        QSKIP(noSymbolicLinks);
    // The leading "::" is needed: inside the class, the plain name would find this test slot,
    // which hides the function under test.
    QCOMPARE(::replyExists(), exists);
}

// One file for each road through the pass: a plain reply file, a cache reply with rules of its
// own, and an entry point, which comes last. All three have to be done before the query goes.
void ReplyPassTest::mapsEveryFileAndRemovesQuery()
{
    writeReply({ { QStringLiteral("codemodel-v2-1.json"), R"({"source":"/workspace"})" },
        { QStringLiteral("cache-v2-1.json"),
            R"({"kind":"cache","entries":[{"name":"LIB_INSTALL_DIR","value":"/usr/lib"}]})" },
        { QStringLiteral("index-1.json"), R"({"x":"/usr/include"})" } });
    makeQuery();

    QVERIFY(mapInTest(hostPaths));
    const Files files = readReply();
    QCOMPARE(files.value(QStringLiteral("codemodel-v2-1.json")), QByteArray(R"({"source":"/w"})"));
    QCOMPARE(files.value(QStringLiteral("index-1.json")), QByteArray(R"({"x":"/s/usr/include"})"));
    // Looked for as a part of the file, not compared whole, because the cache rewrite lays the
    // JSON out anew: the input has no space after "value": and the output has one. The value
    // itself stays "/usr/lib", since the cache rules keep the path of an entry named
    // LIB_INSTALL_DIR.
    QVERIFY(files.value(QStringLiteral("cache-v2-1.json")).contains("\"value\": \"/usr/lib\""));
    QVERIFY(!QFile::exists(queryDir));
}

// Phase one goes by name with case ignored and holds "Index-" names; index
// files come after it. A cache reply of the wrong kind fails its file.
void ReplyPassTest::firstFailureStopsThePass()
{
    // The run order is a.json, cache-b.json, D.json, Index-z.json, index-0.json. With case
    // counted, D.json and Index-z.json would sort before a.json and be mapped before the failure,
    // so their unchanged bytes show that case is ignored. cache-b.json is whole JSON and passes
    // the check made before any change; it fails only once it is mapped, which is why a.json is
    // already done by then. The index is JSON because one that is not would stop the run earlier.
    const Files before { { QStringLiteral("a.json"), "/usr/lib" },
        { QStringLiteral("cache-b.json"), R"({"kind":"codemodel"})" },
        { QStringLiteral("D.json"), "/usr/lib" }, { QStringLiteral("Index-z.json"), "/usr/lib" },
        { QStringLiteral("index-0.json"), R"(["/usr/lib"])" } };
    writeReply(before);
    makeQuery();

    QVERIFY(!mapInTest(hostPaths));
    Files expected = before;
    expected[QStringLiteral("a.json")] = "/s/usr/lib";
    QCOMPARE(readReply(), expected);
    QVERIFY(QFile::exists(queryDir));
}

// Only regular files directly in the reply directory count. The three files hold the same text, so
// the one that changes differs from the others in nothing but its name and place.
void ReplyPassTest::passesOverHiddenFilesAndSubdirectories()
{
    writeReply({ { QStringLiteral(".hidden.json"), "/usr/lib" },
        { QStringLiteral("sub/target.json"), "/usr/lib" },
        { QStringLiteral("target.json"), "/usr/lib" } });
    QVERIFY(mapInTest(hostPaths));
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

// Nothing to map is a success, not a failure, and the pass still goes on to its last step.
// makeQuery() also makes the API directory, so in the "missing" row it is only the reply that is
// absent.
void ReplyPassTest::emptyOrMissingReplyOnlyRemovesQuery()
{
    QFETCH(QString, reply);
    makeQuery();
    if (reply == u"directory")
        QVERIFY(QDir().mkpath(replyDir));
    else if (reply == u"file")
        QVERIFY(writeFile(replyDir, "/usr/lib"));
    QVERIFY(mapInTest(hostPaths));
    QVERIFY(!QFile::exists(queryDir));
    if (reply == u"file")
        QCOMPARE(readFile(replyDir), QByteArray("/usr/lib"));
    // With no file handled there is nothing to vouch for, so no record is made; an empty one would
    // have to be judged by the next run.
    QVERIFY(!QFile::exists(QStringLiteral(".cmake/api/v1/korvane-mapped")));
}

// These rows fix what happens to bytes that are not plain text. The file name in content() has
// neither a hash nor an entry point's prefix, so odd content is mapped here instead of being
// refused as damaged.
void ReplyPassTest::content_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
#ifdef Q_OS_WIN
    // A carriage return on its own is dropped, as between x and y, and lines end as the platform
    // writes them: with both characters here, with the line feed alone in the other branch.
    QTest::newRow("crlf") << QByteArray("/usr/lib\r\nx\ry\r\n")
                          << QByteArray("/s/usr/lib\r\nxy\r\n");
#else
    QTest::newRow("crlf") << QByteArray("/usr/lib\r\nx\ry\r\n") << QByteArray("/s/usr/lib\nxy\n");
#endif
    // A byte that cannot be UTF-8 becomes the replacement character U+FFFD, whose UTF-8 form is
    // the three bytes EF BF BD. The path right behind it is still found and mapped.
    QTest::newRow("invalid utf-8")
        << QByteArray("/usr/lib\xFF/workspace") << QByteArray("/s/usr/lib\xEF\xBF\xBD/w");
    // The lengths are given because a QByteArray made from a bare literal ends at the first zero
    // byte. Before: 8 bytes of "/usr/lib", the zero byte and 10 of "/workspace", 19 in all; after:
    // 10, 1 and 2, which makes 13.
    QTest::newRow("nul") << QByteArray("/usr/lib\0/workspace", 19)
                         << QByteArray("/s/usr/lib\0/w", 13);
    // The mark is dropped on reading and not written back, and the path that starts right after it
    // is mapped as one at the start of a text.
    QTest::newRow("byte-order mark")
        << QByteArray("\xEF\xBB\xBF/usr/lib") << QByteArray("/s/usr/lib");
    // An empty file is left empty and is no failure under this name. Under a name that carries a
    // hash, or an index's, it fails the run: see damagedFileFailsBeforeAnyChange().
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void ReplyPassTest::content()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    writeReply({ { QStringLiteral("target.json"), before } });
    QVERIFY(mapInTest(hostPaths));
    QCOMPARE(readFile(replyDir + u"/target.json"), after);
}

// Four kinds of file that a later run may tell apart in different ways: one with its content's
// hash in its name, a cache reply, an entry point and a file without either. With the record in
// place, all four have to come through a second run byte for byte.
void ReplyPassTest::secondRunChangesNothing()
{
    writeReply({ { hashName(QStringLiteral("target-x"), R"(["/usr/include /workspace"])"),
                     R"(["/usr/include /workspace"])" },
        { QStringLiteral("cache-v2-1.json"),
            R"({"kind":"cache","entries":[{"name":"X","value":"/usr/lib"}]})" },
        { QStringLiteral("index-1.json"), R"(["/usr/share"])" },
        { QStringLiteral("by-hand"), "/usr/lib" } });
    QVERIFY(mapInTest(hostPaths));
    const Files mapped = readReply();
    // Shows that the first run did map this file; without it, two runs that did nothing at all
    // would pass the comparison below.
    QCOMPARE(mapped.value(QStringLiteral("by-hand")), QByteArray("/s/usr/lib"));

    // The first run removed the query, so it is made again: a run that finds every file mapped
    // must still reach the step that removes it.
    makeQuery();
    QVERIFY(mapInTest(hostPaths));
    QCOMPARE(readReply(), mapped);
    QVERIFY(!QFile::exists(queryDir));
}

// The first run stops at cache-b.json, which comes after a.json and before c.json. After the
// repair, the second run has to leave alone what the first one finished and map the rest, and the
// expected bytes are the same as if nothing had failed.
void ReplyPassTest::failedPassThenSuccessMapsEachFileOnce()
{
    writeReply({ { QStringLiteral("a.json"), "/usr/lib" },
        { QStringLiteral("cache-b.json"), "not yet JSON" },
        { QStringLiteral("c.json"), "/usr/lib" },
        { QStringLiteral("index-1.json"), R"(["/usr/lib"])" } });
    QVERIFY(!mapInTest(hostPaths));
    writeReply({ { QStringLiteral("cache-b.json"), R"({"kind":"cache"})" } });
    QVERIFY(mapInTest(hostPaths));

    const Files files = readReply();
    QCOMPARE(files.value(QStringLiteral("a.json")), QByteArray("/s/usr/lib"));
    QCOMPARE(files.value(QStringLiteral("c.json")), QByteArray("/s/usr/lib"));
    QCOMPARE(files.value(QStringLiteral("index-1.json")), QByteArray(R"(["/s/usr/lib"])"));
}

// What CMake writes again under a name the record knows is mapped like any
// new file, whether the reply was wiped or a file was edited by hand.
void ReplyPassTest::freshContentUnderAMappedNameIsMapped()
{
    // After the first run the record holds the fingerprints of both mapped files. Writing the
    // original text to a.json leaves its entry there but no longer matching, so the name alone
    // must not count as mapped. b.json still matches its entry and keeps a single "/s".
    writeReply(
        { { QStringLiteral("a.json"), "/usr/lib" }, { QStringLiteral("b.json"), "/usr/lib" } });
    QVERIFY(mapInTest(hostPaths));
    writeReply({ { QStringLiteral("a.json"), "/usr/lib" } });
    QVERIFY(mapInTest(hostPaths));
    QCOMPARE(readFile(replyDir + u"/a.json"), QByteArray("/s/usr/lib"));
    QCOMPARE(readFile(replyDir + u"/b.json"), QByteArray("/s/usr/lib"));
}

// The one file is listed twice, first as a-link.json and then as b.json. Mapping it under each
// name would run the rules over text that is already mapped. The replacement has to go to the
// link's target, since a rename onto the link itself would turn it into a file of its own and
// leave b.json as it was.
void ReplyPassTest::linkToAnotherReplyFileIsMappedOnce()
{
    writeReply({ { QStringLiteral("b.json"), "/usr/lib" } });
    if (!makeSymbolicLink(QStringLiteral("b.json"), replyDir + u"/a-link.json"))
        QSKIP(noSymbolicLinks);
    QVERIFY(mapInTest(hostPaths));
    QCOMPARE(readFile(replyDir + u"/b.json"), QByteArray("/s/usr/lib"));
    QVERIFY(QFileInfo(replyDir + u"/a-link.json").isSymLink());
    // The second run meets both names again, and neither may be taken for a new file, although the
    // first run mapped the file under just one of them.
    QVERIFY(mapInTest(hostPaths));
    QCOMPARE(readFile(replyDir + u"/b.json"), QByteArray("/s/usr/lib"));
}

// A read-only file is replaced like any other, as a rename needs only the
// directory to be writable, and it stays read-only; nothing opens it for
// writing.
void ReplyPassTest::readOnlyFileIsReplacedAndStaysReadOnly()
{
    // The read-only file sits between two ordinary ones in run order, so that a pass stopping at
    // it would leave c.json unmapped.
    const QString readOnly = replyDir + u"/b.json";
    const auto readable = QFileDevice::ReadOwner | QFileDevice::ReadUser;
    writeReply({ { QStringLiteral("a.json"), "/usr/lib" }, { QStringLiteral("b.json"), "/usr/lib" },
        { QStringLiteral("c.json"), "/usr/lib" } });
    QVERIFY(QFile::setPermissions(readOnly, readable));
    QVERIFY(mapInTest(hostPaths));
    QCOMPARE(readReply(),
        (Files { { QStringLiteral("a.json"), "/s/usr/lib" },
            { QStringLiteral("b.json"), "/s/usr/lib" },
            { QStringLiteral("c.json"), "/s/usr/lib" } }));
    // Compared with an empty set of flags: the owner's write permission has to be off in the new
    // file too, which means that the old file's permissions were carried over to its replacement.
    QCOMPARE(QFile::permissions(readOnly) & QFileDevice::WriteOwner, QFileDevice::Permissions());
}

// Once mapped, a file no longer has the hash its name carries: it is never
// mapped again, whatever became of the record.
void ReplyPassTest::hashNamedFileIsMappedOnceWhateverTheRecord_data()
{
    // The record's states run from none at all to a good first line followed by half an entry.
    // None of them can vouch for a file, so the hash in the file's name has to settle it alone.
    QTest::addColumn<QByteArray>("record"); // "<removed>" for none
    // How many pairs of paths the file holds: a large file is mapped while
    // its content is checked.
    QTest::addColumn<int>("pairs");
    // One pair makes a file of a few dozen bytes. Each further one adds 32 bytes with its comma,
    // so 50,000 pairs give about 1.6 million bytes: large enough to take the other road through
    // the check.
    for (const int pairs : { 1, 50000 }) {
        const char *size = pairs == 1 ? "small" : "large";
        QTest::addRow("removed, %s", size) << QByteArray("<removed>") << pairs;
        QTest::addRow("emptied, %s", size) << QByteArray() << pairs;
        QTest::addRow("garbage, %s", size) << QByteArray("\x01\x02 not a record\n") << pairs;
        // The first line is the record's proper header, so this record is recognized as one and
        // then ends within the name of its first entry.
        QTest::addRow("cut short, %s", size)
            << QByteArray("korvane mapped files 1\n[\"target-a-") << pairs;
    }
}

void ReplyPassTest::hashNamedFileIsMappedOnceWhateverTheRecord()
{
    QFETCH(QByteArray, record);
    QFETCH(int, pairs);
    const QByteArray pair = R"("/usr/include","/workspace/src")";
    const QByteArray mappedPair = R"("/s/usr/include","/w/src")";
    QByteArrayList pairList(pairs, pair);
    QByteArrayList mappedList(pairs, mappedPair);
    const QByteArray content = "{\"paths\":[" + pairList.join(',') + "]}";
    const QByteArray mapped = "{\"paths\":[" + mappedList.join(',') + "]}";
    // The name comes from the unmapped text, so the file counts as CMake's until the first run
    // changes it. From then on the name and the content disagree, and that disagreement marks the
    // file as done.
    const QString cmakeFile = hashName(QStringLiteral("target-a"), content);
    writeReply({ { cmakeFile, content } });
    QVERIFY(mapInTest(hostPaths));
    QCOMPARE(readFile(replyDir + u'/' + cmakeFile), mapped);

    if (record == "<removed>")
        QFile::remove(recordFile);
    else
        QVERIFY(writeFile(recordFile, record));
    // Named like CMake's, but its content does not have the hash: not CMake's
    // as written, so it is taken for mapped.
    const QString otherFile = hashName(QStringLiteral("target-b"), "other");
    writeReply({ { otherFile, content } });
    ReplyPassReport report;
    // The run succeeds although nothing tells which host paths the two files hold, because nothing
    // is left to map that could be mixed with them. With a fresh file beside them it would refuse:
    // see lostRecordSaysWhatWasFound().
    QVERIFY2(mapInTest(hostPaths, {}, &report), qPrintable(report.failure));
    // Both files are counted, the one really mapped and the one whose name was made from the text
    // "other". The latter still holds "/usr/include" afterwards, which shows that only the hash
    // was asked.
    QCOMPARE(report.alreadyMappedFiles, 2);
    QCOMPARE(readFile(replyDir + u'/' + cmakeFile), mapped);
    QCOMPARE(readFile(replyDir + u'/' + otherFile), content);
}

// a-alias.json sorts before cache-v2-1.json, so the pass meets the file first under a name without
// the "cache-" prefix. Choosing the rules by that name would map the file as plain text before its
// real name has its turn.
void ReplyPassTest::linkTakesTheKindOfTheFileItLeadsTo()
{
    const QByteArray cache
        = R"({"kind":"cache","entries":[{"name":"LIB_INSTALL_DIR","value":"/usr/lib"}]})";
    writeReply({ { QStringLiteral("cache-v2-1.json"), cache } });
    if (!makeSymbolicLink(QStringLiteral("cache-v2-1.json"), replyDir + u"/a-alias.json"))
        QSKIP(noSymbolicLinks);
    QVERIFY(mapInTest(hostPaths));
    // The cache rules keep this entry's lib path; the plain rules would not.
    const QByteArray mapped = readFile(replyDir + u"/cache-v2-1.json");
    QVERIFY2(mapped.contains("\"value\": \"/usr/lib\""), mapped.constData());
}

// Nothing is written through a link to a place outside the build directory.
void ReplyPassTest::linkInsideTheBuildDirectoryIsFollowed_data()
{
    // The last row uses the same link as the first and changes only how the build directory itself
    // is reached, so a difference between the two would come from comparing paths before links are
    // resolved.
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
    // The directory is moved with its content and a link put where it was, so the reply is reached
    // by the same path as before. For the API directory, the query moves along too and has to be
    // removed through the link.
    QVERIFY(QDir().rename(link, elsewhere));
    // An absolute target, worked out while the build directory is still reached by its plain path:
    // the step below changes the current directory's spelling but not where this link leads.
    if (!makeSymbolicLink(QDir::current().absoluteFilePath(elsewhere), link))
        QSKIP(noSymbolicLinks);
    QTemporaryDir above;
    if (belowLink) {
        // The link stands for the parent of the build directory. With a build directory /tmp/x,
        // `via` leads to /tmp and the new current directory is via/x: the same directory, reached
        // through a link above it.
        const QString via = above.filePath(QStringLiteral("via"));
        QVERIFY(makeSymbolicLink(QFileInfo(m_build->path()).path(), via));
        QVERIFY(QDir::setCurrent(via + u'/' + QFileInfo(m_build->path()).fileName()));
    }

    QVERIFY(mapInTest(hostPaths));
    QCOMPARE(
        readReply().value(QStringLiteral("index-1.json")), QByteArray(R"({"x":"/s/usr/include"})"));
    // The record is looked for at its usual path, so in the API directory row it has to have been
    // written through the link as well.
    QVERIFY(QFileInfo(recordFile).isFile());
    QVERIFY(!QFileInfo::exists(queryDir));
    // The pass resolves the link to work on what lies behind it and leaves the link itself as it
    // found it.
    QVERIFY(QFileInfo(link).isSymLink());
}

void ReplyPassTest::linkOutsideTheBuildDirectoryFails_data()
{
    // One row for each kind of place where a link could lead the pass outside: a directory it
    // lists, a file it maps, the record it writes and the directory that holds them all.
    QTest::addColumn<QString>("link");
    QTest::newRow("reply directory") << replyDir;
    QTest::newRow("reply file") << QString(replyDir + u"/target.json");
    QTest::newRow("record") << recordFile;
    QTest::newRow("API directory") << QStringLiteral(".cmake/api/v1");
}

// The outside directory is laid out to fit each row: a target.json, a file named like the record,
// and a reply directory with a file in it. A link to any of them thus leads to something the pass
// could work on, and only the check on the link's target stops it.
void ReplyPassTest::linkOutsideTheBuildDirectoryFails()
{
    QFETCH(QString, link);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString outsideFile = outside.filePath(QStringLiteral("target.json"));
    const QString outsideRecord = outside.filePath(QStringLiteral("korvane-mapped"));
    // Holds both a sysroot path and a workspace path, so mapping any of these files would show in
    // its bytes.
    const QByteArray before = "/usr/lib /workspace";
    QVERIFY(writeFile(outsideFile, before));
    QVERIFY(writeFile(outsideRecord, before));
    QVERIFY(writeFile(outside.filePath(QStringLiteral("reply/target.json")), before));
    QVERIFY(QDir().mkpath(replyDir));
    writeReply({ { QStringLiteral("other.json"), before } });
    // A link can be made only where nothing stands, so what was just written at the path goes
    // first; the same is done further down for the API directory. The two rows that link a file
    // need no such step, as their path is still free.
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
    // Made after the link, so in the API directory row the query lands in the outside directory,
    // as it would when CMake follows the same link.
    makeQuery();

    QVERIFY(!mapInTest(hostPaths));
    // All three outside files are compared in each row, not just the one linked to, so a pass that
    // strays to a neighbour of the target is caught too.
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

// The link leads to a directory that holds a real file one level down. A removal that descended
// through the link would take that file with it, so its content at the end is the proof.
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
    // In the first row this clears the query directory so that the link can take its name. In the
    // second row there is nothing at the path yet, and the call does nothing.
    QDir(linkPath).removeRecursively();
    if (!makeSymbolicLink(outside.path(), linkPath))
        QSKIP(noSymbolicLinks);
    QVERIFY(mapInTest(hostPaths));
    // Asked apart from exists(), which follows links: exists() alone would also be false for a
    // link left behind whose target had been deleted.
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

// That the pass comes back at all is half of what is tested; the other half is that it fails
// before changing anything. zero.json shows this best, as target.json comes before it in run order
// and still keeps its text.
void ReplyPassTest::specialFileFailsWithoutHanging()
{
#ifdef Q_OS_UNIX
    QFETCH(QString, path);
    QFETCH(QString, special);
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    const QString fifo = special.isEmpty() ? path : QStringLiteral("fifo");
    // The device is given by an absolute path and exists already, so only the other rows make a
    // FIFO: in the build directory when a reply file links to it, or right at the record's path.
    if (!special.startsWith(u'/'))
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // An absolute target, as a relative one would be looked up from the reply directory and not
    // from the build directory. A path that is absolute already, such as the device's, comes
    // through absoluteFilePath() as it is.
    if (!special.isEmpty())
        QVERIFY(QFile::link(QDir::current().absoluteFilePath(special), path));
    makeQuery();
    QVERIFY(!mapInTest(hostPaths));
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
    // Made with the system's own call, because QFile takes a QString, which cannot carry the lone
    // byte 0xFF. O_EXCL makes sure that the file is a new one.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        QSKIP("this file system takes no name that is not UTF-8");
    // QTemporaryDir cannot remove a name that is not UTF-8.
    const auto removeName = qScopeGuard([&name] { ::unlink(name.constData()); });
    QCOMPARE(::write(fd, "/usr/lib", 8), 8);
    ::close(fd);
    makeQuery();
    QVERIFY(!mapInTest(hostPaths));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/usr/lib"));
    QVERIFY(QFile::exists(queryDir));
#else
    QSKIP("names that are not UTF-8 need Linux here");
#endif
}

// A killed run leaves its new file behind; the next run clears it away.
void ReplyPassTest::staleTemporaryFilesAreRemovedNeverMapped()
{
    // Two shapes of leftover name are used, ".korvane-...tmp" and a file's own name followed by
    // ".korvane-...". Both hold text that would be mapped if they were taken for reply files.
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" },
        { QStringLiteral(".korvane-1x2y3z.tmp"), "/usr/lib" },
        { QStringLiteral(".index-1.json.korvane-abc123"), "/usr/lib" } });
    // The leftovers are spread over each directory in which a run makes new files: this one is
    // where the record is replaced.
    QVERIFY(writeFile(QStringLiteral(".cmake/api/v1/.korvane-q9.tmp"), "x"));
    // Left beside compile_commands.json, also by a run with the option when
    // this one has none, and beside a file that a reply link leads to.
    QVERIFY(writeFile(QStringLiteral(".korvane-c0.tmp"), "x"));
    QVERIFY(writeFile(QStringLiteral("keep/x.json"), "/usr/lib"));
    QVERIFY(writeFile(QStringLiteral("keep/.korvane-k1.tmp"), "x"));
    // The target is relative to the link's own directory: four steps up lead from reply over v1,
    // api and .cmake to the build directory. A system without symbolic links still gets the other
    // checks, so the result is kept and not acted on here.
    const bool links
        = makeSymbolicLink(QStringLiteral("../../../../keep/x.json"), replyDir + u"/x.json");
    QVERIFY(mapInTest(hostPaths));
    Files expected { { QStringLiteral("target.json"), "/s/usr/lib" } };
    if (links)
        expected.insert(QStringLiteral("x.json"), "/s/usr/lib");
    QCOMPARE(readReply(), expected);
    QVERIFY(!QFile::exists(QStringLiteral(".cmake/api/v1/.korvane-q9.tmp")));
    QVERIFY(!QFile::exists(QStringLiteral(".korvane-c0.tmp")));
    // The skip waits until this point, so that all checks that need no link have run before it.
    if (!links)
        QSKIP(noSymbolicLinks);
    QVERIFY(!QFile::exists(QStringLiteral("keep/.korvane-k1.tmp")));
}

// What a power cut, a full disk or a mistake leaves is neither CMake's file
// nor a mapped one; mapped or passed over, it would stay broken for good.
void ReplyPassTest::damagedFileFailsBeforeAnyChange_data()
{
    // A hash-named file is the harder case: damage changes its hash, and by the hash alone it
    // would pass for a file mapped before and be left broken without a word. An index has no hash,
    // so there the content is all there is to go by.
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
    // The zero-filled file keeps the size of the whole one, so the size cannot give it away. The
    // cut takes the first half: the index text {"objects":["/usr/share"]} has 26 bytes, and its
    // first 13 end right after the quotation mark that opens the path.
    const QByteArray damaged = damage == u"empty" ? QByteArray()
        : damage == u"zero-filled"                ? QByteArray(whole.size(), '\0')
                                                  : whole.left(whole.size() / 2);
    QVERIFY(writeFile(damagedPath, damaged));
    makeQuery();
    const Files before = readReply();

    ReplyPassReport report;
    QVERIFY(!mapInTest(hostPaths, {}, &report));
    // a.json is whole and comes first in the run, so its unchanged text shows that all files are
    // judged before the first one is put in place.
    QCOMPARE(readReply(), before);
    QVERIFY(QFile::exists(queryDir));
    // The message has to name the damaged file by its path and tell the user the way out, as
    // running the pass again cannot mend it.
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

// The reply holds one file that a hash can settle and one that only its text can, with
// compile_commands.json as a second of the latter kind. The first run maps all three. After the
// loss, a second run has to recognize each of them and still report success.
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
    QVERIFY(mapInTest(hostPaths, options));
    const Files mapped = readReply();
    const QByteArray mappedCommands = readFile(QStringLiteral("compile_commands.json"));

    const QString record = QStringLiteral(".cmake/api/v1/korvane-mapped");
    // Two damaged states are cut from the real record. Up to and including the first line feed
    // leaves the header alone; nine bytes more leave a line that ends within its first entry.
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
    QVERIFY2(mapInTest(hostPaths, options, &report), qPrintable(report.failure));
    QCOMPARE(report.mappedFiles, 0);
    // The hash-named file, the index and compile_commands.json. Counting them as already mapped,
    // and not as unchanged, shows that they were recognized and not run through the rules again.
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
    // A lambda that returns a value cannot hold QVERIFY, which returns nothing, so a failure comes
    // back as a default FileIdentity.
    const auto identity = [](const QString &path) {
        FileIdentity result;
        FileError error;
        return identityOf(path, result, error) ? result : FileIdentity();
    };
    const QString unchanged = replyDir + u"/directory-a.json";
    const FileIdentity before = identity(unchanged);
    ReplyPassReport report;
    QVERIFY(mapInTest(hostPaths, {}, &report));
    // directory-a.json holds no path that the rules change, so it counts as unchanged and keeps
    // its identity, while target.json is replaced.
    QCOMPARE(report.mappedFiles, 1);
    QCOMPARE(report.unchangedFiles, 1);
    // Equal bytes would not be enough here: a file replaced by an identical copy would have them
    // too. The identity tells whether it is still the same file.
    QVERIFY(identity(unchanged) == before);

    const QString record = QStringLiteral(".cmake/api/v1/korvane-mapped");
    const Files mapped = readReply();
    const FileIdentity recordBefore = identity(record);
    QVERIFY(recordBefore.size > 0);
    QVERIFY(mapInTest(hostPaths, {}, &report));
    QCOMPARE(report.mappedFiles, 0);
    QCOMPARE(report.unchangedFiles, 0);
    // Both files count now, also the one that mapping did not change: the first run recorded it as
    // well, so the second need not map it to find that out.
    QCOMPARE(report.alreadyMappedFiles, 2);
    QVERIFY(identity(record) == recordBefore);
    QVERIFY(identity(unchanged) == before);
    QCOMPARE(readReply(), mapped);
}

// Without the option compile_commands.json is not the run's business, but its
// record entry says what it was given: while it is away (removed, a link that
// leads nowhere) the entry stays, so that the file, back as it was, is mapped
// no second time; once the path holds something else, the entry goes and what
// comes afresh is mapped.
void ReplyPassTest::compileCommandsAwayWithoutTheOption_data()
{
    // Each row leaves something else at the path during the run without the option, and then puts
    // back either the mapped file or the original text. A missing file and a dangling link both
    // count as away; a directory counts as something else, which ends the entry.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("mappedBack"); // else CMake writes it afresh
    QTest::addColumn<bool>("entryStays");
    QTest::newRow("removed, then back") << QStringLiteral("removed") << true << true;
    QTest::newRow("a dangling link, then back")
        << QStringLiteral("a dangling link") << true << true;
    QTest::newRow("removed, then written afresh") << QStringLiteral("removed") << false << true;
    QTest::newRow("a directory, then written afresh")
        << QStringLiteral("a directory") << false << false;
}

void ReplyPassTest::compileCommandsAwayWithoutTheOption()
{
    QFETCH(QString, change);
    QFETCH(bool, mappedBack);
    QFETCH(bool, entryStays);
    const QString commands = QStringLiteral("compile_commands.json");
    const QByteArray original = R"([{"command":"-I/usr/include"}])";
    const QByteArray mapped = R"([{"command":"-I/s/usr/include"}])";
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    QVERIFY(writeFile(commands, original));
    RunOptions options;
    options.compileCommands = true;
    QVERIFY(mapInTest(hostPaths, options));
    QCOMPARE(readFile(commands), mapped);
    QVERIFY(QFile::remove(commands));
    if (change == u"a dangling link" && !makeSymbolicLink(QStringLiteral("missing.json"), commands))
        QSKIP(noSymbolicLinks);
    if (change == u"a directory")
        QVERIFY(QDir().mkpath(commands));
    ReplyPassReport report;
    // The run without the option. It does not map compile_commands.json, but it may rewrite the
    // record, and this is where the entry could be lost.
    QVERIFY2(mapInTest(hostPaths, {}, &report), qPrintable(report.failure));
    // The record itself is looked at because the counts at the end cannot tell: a mapped
    // compile_commands.json can also be recognized by its text, without an entry.
    QCOMPARE(readFile(recordFile).contains("compile_commands"), entryStays);

    // Clears whatever the row put there: the first call takes a link, the second a directory, and
    // after "removed" there is nothing to take. Their results are not checked, since for each row
    // at least one of them has nothing to do.
    QFile::remove(commands);
    QDir(commands).removeRecursively();
    QVERIFY(writeFile(commands, mappedBack ? mapped : original));
    QVERIFY2(mapInTest(hostPaths, options, &report), qPrintable(report.failure));
    QCOMPARE(readFile(commands), mapped);
    QCOMPARE(report.mappedFiles, mappedBack ? 0 : 1);
}

// A record that has lost the line of an entry point or of
// compile_commands.json, or whose line there no longer matches: the file has
// no hash in its name to tell, but its content does, and it is mapped once.
void ReplyPassTest::recordLosingALineMapsNothingTwice_data()
{
    // Names are recorded relative to the reply directory, so compile_commands.json stands there
    // with four steps up to the build directory. A test that looked for the bare name at the start
    // of a line would not find it.
    QTest::addColumn<QByteArray>("name"); // as the record spells it
    QTest::addColumn<QString>("loss");
    const QByteArray index = "index-1.json";
    const QByteArray commands = "../../../../compile_commands.json";
    QTest::newRow("the index's line") << index << QStringLiteral("line");
    QTest::newRow("compile_commands.json's line") << commands << QStringLiteral("line");
    QTest::newRow("the index's digest") << index << QStringLiteral("digest");
    QTest::newRow("compile_commands.json's size") << commands << QStringLiteral("size");
}

void ReplyPassTest::recordLosingALineMapsNothingTwice()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, loss);
    const QByteArray object = R"({"kind":"codemodel","paths":{"source":"/workspace"}})";
    writeReply({ { hashName(QStringLiteral("codemodel-v2"), object), object },
        { QStringLiteral("index-1.json"), R"({"cmake":{"root":"/usr/share/cmake-3.25"}})" } });
    const QString commands = QStringLiteral("compile_commands.json");
    QVERIFY(writeFile(commands, R"([{"command":"cc -I/usr/include /workspace/a.c"}])"));
    RunOptions options;
    options.compileCommands = true;
    QVERIFY(mapInTest(hostPaths, options));
    const Files mapped = readReply();
    const QByteArray mappedCommands = readFile(commands);

    // The record is edited as lines, and join() puts the same separators back, including the one
    // at the end: split() gives an empty last element for it.
    QList<QByteArray> lines = readFile(recordFile).split('\n');
    const auto line = std::find_if(lines.begin(), lines.end(), [&name](const QByteArray &text) {
        // The closing quotation mark is part of the match, so a longer name that merely starts the
        // same way is not taken for this one.
        return text.startsWith(QByteArray("[\"" + name + '"'));
    });
    QVERIFY(line != lines.end());
    if (loss == u"line") {
        lines.erase(line);
    } else {
        // ["NAME","SIZE","DIGEST"]
        QList<QByteArray> fields = line->split(',');
        // Makes sure that splitting at commas gave the three fields and nothing more before one of
        // them is replaced.
        QCOMPARE(fields.size(), 3);
        fields[loss == u"size" ? 1 : 2] = loss == u"size" ? "\"1\"" : "\"0\"]";
        *line = fields.join(',');
    }
    QVERIFY(writeFile(recordFile, lines.join('\n')));

    ReplyPassReport report;
    QVERIFY2(mapInTest(hostPaths, options, &report), qPrintable(report.failure));
    QCOMPARE(report.mappedFiles, 0);
    QCOMPARE(readReply(), mapped);
    QCOMPARE(readFile(commands), mappedCommands);
}

// Files mapped with host paths that nothing tells, beside an entry point that
// CMake wrote afresh: the run refuses, and says what it found.
void ReplyPassTest::lostRecordSaysWhatWasFound_data()
{
    // The rows differ in what is lost and in what is left to map, because either can bring the
    // conflict about: a fresh index beside a mapped object, or a fresh object beside one.
    QTest::addColumn<bool>("recordThere");
    QTest::addColumn<bool>("indexToMap"); // else it holds nothing to map, and a
                                          // fresh object is to map
    QTest::addColumn<QString>("reason");
    const QString noRecord
        = QStringLiteral("its content no longer has the hash that its name gives, so it was "
                         "changed since CMake wrote it, and there is no record "
                         ".cmake/api/v1/korvane-mapped to tell with what; remove "
                         ".cmake/api/v1/reply, then configure again");
    QTest::newRow("no record, a fresh object") << false << false << noRecord;
    QTest::newRow("no record")
        << false << true
        << QStringLiteral("its content no longer has the hash that its name gives, so it was "
                          "changed since CMake wrote it, and there is no record "
                          ".cmake/api/v1/korvane-mapped to tell with what; remove "
                          ".cmake/api/v1/reply, then configure again");
    QTest::newRow("a record that has lost the file")
        << true << true
        << QStringLiteral("the record .cmake/api/v1/korvane-mapped has lost files that were "
                          "mapped (%1 is one), so it cannot tell whether they were mapped "
                          "with these host paths; remove .cmake/api/v1/reply and "
                          ".cmake/api/v1/korvane-mapped, then configure again");
}

void ReplyPassTest::lostRecordSaysWhatWasFound()
{
    QFETCH(bool, recordThere);
    QFETCH(bool, indexToMap);
    QFETCH(QString, reason);
    const QByteArray object = R"({"kind":"codemodel","paths":{"source":"/workspace"}})";
    const QString objectName = hashName(QStringLiteral("codemodel-v2"), object);
    // The rules leave a path below /usr/local alone, so with the second text the index has nothing
    // to be mapped, and the conflict has to come from the fresh target file added further down.
    const QByteArray fresh = indexToMap ? R"({"cmake":{"root":"/usr/share/cmake-3.25"}})"
                                        : R"({"cmake":{"root":"/usr/local/share/cmake-3.25"}})";
    writeReply({ { objectName, object }, { QStringLiteral("index-1.json"), fresh } });
    QVERIFY(mapInTest(hostPaths));
    // The first run mapped both files; this puts the index back as CMake wrote it. The object
    // stays mapped, and its hash no longer fits its name.
    writeReply({ { QStringLiteral("index-1.json"), fresh } });
    const QByteArray target = R"({"kind":"target","paths":{"source":"/workspace"}})";
    if (!indexToMap)
        writeReply({ { hashName(QStringLiteral("target-a"), target), target } });
    if (recordThere) {
        // Takes out the mapped object's line and keeps the rest, so the record still names its
        // host paths. It has no entry for a file that was plainly changed, which is what the
        // message reports as lost.
        QList<QByteArray> lines = readFile(recordFile).split('\n');
        lines.removeIf([&objectName](const QByteArray &line) {
            return line.startsWith(QByteArray("[\"" + objectName.toUtf8()));
        });
        QVERIFY(writeFile(recordFile, lines.join('\n')));
    } else {
        QVERIFY(QFile::remove(recordFile));
    }
    const Files before = readReply();

    ReplyPassReport report;
    QVERIFY(!mapInTest(hostPaths, {}, &report));
    const QString objectPath = replyDir + u'/' + objectName;
    // Which file is blamed depends on the row: without a record it is the changed object, whose
    // host paths nothing tells; with one it is the index, which could not be mapped beside it.
    const QString failing = recordThere ? replyDir + u"/index-1.json" : objectPath;
    // The message is compared whole, as it is what the user acts on. Replacing %1 changes only the
    // row whose reason names the lost file; the others hold no such mark.
    QCOMPARE(report.failure,
        u"cannot map " + failing + u": "
            + QString(reason).replace(QStringLiteral("%1"), objectPath));
    QCOMPARE(readReply(), before);
}

// The reply directory, its links followed, must be one of its own: the API
// directory or one above it would have the run map and record the build
// directory's files, and the query directory, which a run removes, would take
// the reply with it. Refused before anything changes.
void ReplyPassTest::replyDirectoryMustBeItsOwn_data()
{
    // Targets are relative to .cmake/api/v1, where the link lies: "." is the API directory itself,
    // "../.." is .cmake and "../../.." is the build directory.
    QTest::addColumn<QString>("target"); // of the link at the reply directory
    QTest::addColumn<QString>("reason");
    const QString holds = QStringLiteral("which holds the API directory itself");
    const QString query = QStringLiteral("it leads into the query directory");
    QTest::newRow("the build directory") << QStringLiteral("../../..") << holds;
    QTest::newRow("the .cmake directory") << QStringLiteral("../..") << holds;
    QTest::newRow("the API directory") << QStringLiteral(".") << holds;
    QTest::newRow("the query directory") << QStringLiteral("query") << query;
    QTest::newRow("inside the query directory") << QStringLiteral("query/client-ide") << query;
}

void ReplyPassTest::replyDirectoryMustBeItsOwn()
{
    QFETCH(QString, target);
    QFETCH(QString, reason);
    makeQuery();
    // Each place a link may lead to gets a file that a pass would map there: one below the query
    // directory, one in the build directory and one named like an index in the API directory.
    // Using the wrong directory would therefore change bytes.
    QVERIFY(writeFile(queryDir + u"/client-ide/target.json", "/usr/lib"));
    QVERIFY(writeFile(QStringLiteral("CMakeCache.txt"), "CMAKE_SYSROOT=/usr/lib"));
    QVERIFY(writeFile(QStringLiteral(".cmake/api/v1/index-1.json"), R"(["/usr/share"])"));
    if (!makeSymbolicLink(target, replyDir))
        QSKIP(noSymbolicLinks);
    // Takes the whole build directory and not just the reply, because the harm would fall outside
    // the reply. The lock is left out, since a run may make it even when it then refuses.
    const auto snapshot = [] {
        Files files;
        QDirIterator it(QStringLiteral("."), QDir::Files | QDir::Hidden | QDir::System,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.endsWith(u"/korvane.lock"))
                files.insert(path, readFile(path));
        }
        return files;
    };
    const Files before = snapshot();
    // The dry run goes first and is held to the same message as the real one. Both are compared
    // with the one snapshot taken before them, so neither may leave a trace.
    for (const bool dryRun : { true, false }) {
        RunOptions options;
        options.dryRun = dryRun;
        ReplyPassReport report;
        QVERIFY(!mapInTest(hostPaths, options, &report));
        QVERIFY2(report.failure.startsWith(u"cannot use " + replyDir + u": "),
            qPrintable(report.failure));
        QVERIFY2(report.failure.contains(reason), qPrintable(report.failure));
        QVERIFY2(report.failure.endsWith(u"; make it a directory of its own, then configure again"),
            qPrintable(report.failure));
        QCOMPARE(snapshot(), before);
    }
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
    // Each content holds its own number, so no two files have equal bytes or equal names: swapping
    // the results of two files would show. For i = 5, ["/usr/lib/5","/workspace"] has to become
    // ["/s/usr/lib/5","/w"].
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
    QVERIFY2(mapInTest(hostPaths, options, &report), qPrintable(report.failure));
    // The 700 numbered files and the index.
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

void ReplyPassTest::contentChecksTogetherJudgeEachFile_data()
{
    QTest::addColumn<int>("jobs");
    QTest::addColumn<bool>("damaged");
    for (const int jobs : { 1, 2, 8 }) {
        QTest::addRow("%d threads", jobs) << jobs << false;
        QTest::addRow("%d threads, one damaged", jobs) << jobs << true;
    }
}

void ReplyPassTest::contentChecksTogetherJudgeEachFile()
{
    // Files of many lengths, most CMake's and some mapped already (their
    // content no longer has their name's hash), their checks hashed several
    // at a time: each is judged on its own bytes. A file the record vouches
    // for shows the host paths that the mapped ones were mapped with.
    QFETCH(int, jobs);
    QFETCH(bool, damaged);
    // Mapped by a run of its own, so that a record with these host paths exists before the large
    // set is written. The same mapped bytes are part of that set, so its entry still holds
    // afterwards.
    writeReply({ { QStringLiteral("vouched.json"), "[\"/usr/lib\"]" } });
    QVERIFY(mapInTest(hostPaths));
    Files files { { QStringLiteral("vouched.json"), "[\"/s/usr/lib\"]" } };
    Files expected = files;
    int toMap = 0;
    for (int i = 0; i < 300; ++i) {
        // As 37 and 1000 have no common factor, the 300 lengths all differ and jump about between
        // 0 and 999: 0, 37, 74 and so on up to 999, then round again, as with i = 28, which gives
        // 1036 and so 36. Neighbours in a group hashed together thus end at different places.
        const QByteArray padding(i * 37 % 1000, 'x');
        const QByteArray content
            = "[\"/usr/lib/" + QByteArray::number(i) + "\",\"" + padding + "\"]";
        const QByteArray mapped
            = "[\"/s/usr/lib/" + QByteArray::number(i) + "\",\"" + padding + "\"]";
        // True for i = 3, 10, 17 and on to 297, which is 43 files. These are written with their
        // mapped text under the name of their unmapped text, just as an earlier run would have
        // left them.
        const bool alreadyMapped = i % 7 == 3;
        const QString name = hashName(u"target-" + QString::number(i), content);
        files.insert(name, alreadyMapped ? mapped : content);
        expected.insert(name, mapped);
        toMap += alreadyMapped ? 0 : 1;
    }
    // Carries the hash of "[]" but holds an array that is never closed: neither CMake's bytes nor
    // whole JSON, so it may not pass for a mapped file.
    if (damaged)
        files.insert(hashName(QStringLiteral("target-damaged"), "[]"), "[\"/usr/lib\"");
    writeReply(files);
    RunOptions options;
    options.jobs = jobs;
    ReplyPassReport report;
    QCOMPARE(mapInTest(hostPaths, options, &report), !damaged);
    if (damaged) {
        // One damaged file among some 300 stops the run before any file is put in place, whatever
        // the number of threads, so what was written is what is read back.
        QCOMPARE(readReply(), files);
        return;
    }
    QCOMPARE(report.mappedFiles, toMap);
    // 257 files are left to map, and 301 - 257 = 44 are not: the 43 written with mapped text and
    // vouched.json.
    QCOMPARE(report.alreadyMappedFiles, 301 - toMap);
    QCOMPARE(readReply(), expected);
}

void ReplyPassTest::reportCountsAndFailure()
{
    writeReply(
        { { QStringLiteral("a.json"), "/usr/lib" }, { QStringLiteral("b.json"), "/usr/lib" } });
    ReplyPassReport report;
    QVERIFY(mapInTest(hostPaths, {}, &report));
    QCOMPARE(report.mappedFiles, 2);
    QCOMPARE(report.alreadyMappedFiles, 0);
    writeReply({ { QStringLiteral("b.json"), "/usr/lib" } });
    QVERIFY(mapInTest(hostPaths, {}, &report));
    // The same report object is handed in again and shows the counts of this run alone: one file
    // mapped, not three in total.
    QCOMPARE(report.mappedFiles, 1);
    QCOMPARE(report.alreadyMappedFiles, 1);
    QVERIFY(report.failure.isEmpty());

    writeReply({ { QStringLiteral("cache-c.json"), "not JSON" } });
    QVERIFY(!mapInTest(hostPaths, {}, &report));
    // A cache reply that is not JSON is named by its path, with the reason after it. The text is
    // compared whole because it is shown to the user.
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
    QVERIFY2(mapInTest(hostPaths, options, &report), qPrintable(report.failure));

    // b.json under the name of its link, a.json, compile_commands.json and the index. c.json is
    // the unchanged one, as "/opt/x" is no path that these rules map.
    QCOMPARE(report.mappedFiles, 4);
    QCOMPARE(report.unchangedFiles, 1);
    QCOMPARE(report.alreadyMappedFiles, 0);
    QStringList listed;
    for (const FileChanges &file : std::as_const(report.changes)) {
        listed.append(file.name + u' ' + QString::number(file.paths.count));
        // The list is cut to the one change asked for, while `count` goes on counting: a.json
        // shows one of its two.
        QCOMPARE(file.paths.first.size(), 1);
    }
    // The link leads the list because '-' sorts before '.', and b.json does not appear a second
    // time under its own name. compile_commands.json comes before the index, which stays last. Its
    // text names /workspace twice, but distinct paths are counted, so it shows 1.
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

void ReplyPassTest::streamedFileIsRecordedAsWritten_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("text");
    // Brings both texts above 3,000 bytes, well past the limit of 1,100 set below, so that each is
    // streamed.
    QByteArray padding(3000, 'x');
    QTest::newRow("reply text") << QStringLiteral("target-big")
                                << QByteArray(R"({"a":"/usr/lib","pad":")" + padding + "\"}");
    QTest::newRow("cache reply")
        << QStringLiteral("cache-v2")
        << QByteArray(R"({"kind":"cache","entries":[{"name":"X","value":"/usr/lib"},)"
                      R"({"name":"P","value":")"
               + padding + "\"}]}");
}

// A file mapped a piece at a time has a size that only its end tells, so the
// record takes its fingerprint from the new file as written: a later run
// vouches for exactly those bytes.
void ReplyPassTest::streamedFileIsRecordedAsWritten()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, text);
    const QString name = hashName(kind, text);
    writeReply({ { name, text } });
    RunOptions options;
    options.streamedFileBytes = 1100;
    // Small on purpose: the first text has 3,025 bytes, so pieces of 61 cut it about fifty times
    // and the file is put together from many parts.
    options.pieceBytes = 61;
    ReplyPassReport report;
    QVERIFY2(mapInTest(hostPaths, options, &report), qPrintable(report.failure));
    QCOMPARE(report.mappedFiles, 1);
    const QByteArray mapped = readReply().value(name);
    QVERIFY(mapped.contains("/s/usr/lib"));
    MappedRecord record;
    FileError error;
    QVERIFY2(record.load(recordFile, error), qPrintable(error.text()));
    // The fingerprint is taken here from the bytes read back from the disk, so an entry computed
    // from anything else, such as the size of the source, would not match.
    QVERIFY(record.holds(name, fingerprintOf(mapped)));
}

// A dry run parses a file read whole twice over, so it streams one from a
// smaller size than a run does. What it shows first tells the road: the whole
// parse walks an object's keys in order, the stream its strings as they stand.
void ReplyPassTest::dryRunStreamsWhatItWouldHoldMoreOf_data()
{
    // The sizes fall on either side of the two limits; the lower one is 3/11 of the 1,100 bytes
    // set below, which makes 300. At 600 bytes a run would read the file whole while a dry run
    // streams it.
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("firstShown");
    // A run streams from 1,100 bytes, a dry run from 300.
    QTest::newRow("read whole") << 200 << QStringLiteral("/usr/include");
    QTest::newRow("streamed in a dry run only") << 600 << QStringLiteral("/usr/lib");
    QTest::newRow("streamed") << 1200 << QStringLiteral("/usr/lib");
}

void ReplyPassTest::dryRunStreamsWhatItWouldHoldMoreOf()
{
    QFETCH(int, size);
    QFETCH(QString, firstShown);
    QByteArray text = R"({"b":"/usr/lib","a":"/usr/include","pad":""})";
    // Inserts before the last two characters, which are the closing quotation mark and brace, so
    // the filling lands within the value of "pad" and the text stays JSON. The bare text has 44
    // bytes, so the row of 200 gets 156 more and comes out at exactly 200.
    text.insert(text.size() - 2, QByteArray(size - text.size(), 'x'));
    writeReply({ { QStringLiteral("a.json"), text } });
    makeQuery();
    RunOptions options;
    options.dryRun = true;
    // With a single change kept, the report shows just the first one met. As "b" stands before "a"
    // in the text, a walk in key order meets /usr/include first and the stream meets /usr/lib
    // first.
    options.keptPathChanges = 1;
    options.streamedFileBytes = 1100;
    options.pieceBytes = 61;
    ReplyPassReport report;
    QVERIFY2(mapReply(hostPaths, options, &report), qPrintable(report.failure));
    QCOMPARE(report.changes.size(), 1);
    // Both roads have to find the same number of changes; only the order in which they meet them
    // may differ.
    QCOMPARE(report.changes.first().paths.count, 2);
    QCOMPARE(report.changes.first().paths.first.first().before, firstShown);
    QCOMPARE(readReply(), (Files { { QStringLiteral("a.json"), text } }));
}

void ReplyPassTest::entryPointsComeLast_data()
{
    // The names probe the two conditions of the rule: the prefix has to be in lower case and has
    // to include the dash, so "Index-4.json" and "errors.json" are ordinary files.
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

    // The cache row needs text of the cache kind, as a name with that prefix gets the cache
    // rewrite, which fails on other content.
    const QByteArray content = name.startsWith(u"cache-")
        ? R"({"kind":"cache","entries":[{"name":"X","value":"/usr/lib"}]})"
        : R"({"x":"/usr/lib"})";
    const QString first = QStringLiteral("a-first.json");
    const QString last = QStringLiteral("zz.json");
    // The two companions frame the name under test: "a-first.json" sorts before each name in the
    // table, even "a.json", as '-' comes before '.', and "zz.json" sorts after them. An ordinary
    // file thus lands in the middle and an entry point behind both.
    writeReply(
        { { name, content }, { first, R"({"x":"/usr/lib"})" }, { last, R"({"x":"/usr/lib"})" } });
    // The dry run's report lists the files in the order a run puts them in place.
    RunOptions options;
    options.dryRun = true;
    ReplyPassReport report;
    QVERIFY2(mapInTest(hostPaths, options, &report), qPrintable(report.failure));
    QStringList order;
    for (const FileChanges &file : std::as_const(report.changes))
        order.append(file.name);
    const QStringList expected
        = entryPoint ? QStringList { first, last, name } : QStringList { first, name, last };
    QCOMPARE(order, expected);
}

// One mapping of the user's has to reach the plain rules, the cache rules and an error index
// alike, and the built-in rules have to go on working beside it.
void ReplyPassTest::userMappingsReachEveryFile()
{
    writeReply(
        { { QStringLiteral("target-a.json"), R"({"sysroot":"/opt/sdk","i":"/usr/include"})" },
            { QStringLiteral("cache-v2-1.json"),
                R"({"kind":"cache","entries":[{"name":"X","value":"/opt/sdk/lib;/usr/lib"}]})" },
            { QStringLiteral("error-1.json"), R"({"x":"/opt/sdk/x"})" } });
    MappingPaths paths = hostPaths;
    // Added to a copy, so the shared host paths stay as they are for the other tests.
    paths.userMappings = { { QStringLiteral("/opt/sdk"), QStringLiteral("/host/sdk") } };
    QVERIFY(mapInTest(paths));
    const Files files = readReply();
    QCOMPARE(files.value(QStringLiteral("target-a.json")),
        QByteArray(R"({"sysroot":"/host/sdk","i":"/s/usr/include"})"));
    QCOMPARE(files.value(QStringLiteral("error-1.json")), QByteArray(R"({"x":"/host/sdk/x"})"));
    // The value is a list, and each of its parts is mapped by itself: the first by the user's
    // mapping, the second by the sysroot. /usr/lib does change here, since the entry is named X
    // and not LIB_INSTALL_DIR.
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
    QVERIFY(mapInTest(hostPaths));
    // Without the option the file is left as CMake wrote it, although the same run maps the reply.
    QCOMPARE(readFile(commands), original);
    QVERIFY(mapInTest(hostPaths, withCommands));
    QCOMPARE(readFile(commands), mapped);
    QVERIFY(mapInTest(hostPaths, withCommands));
    // The run without the option in the middle is the point of this sequence: it must not make the
    // next run take the file for a new one.
    QVERIFY(mapInTest(hostPaths));
    QVERIFY(mapInTest(hostPaths, withCommands));
    QCOMPARE(readFile(commands), mapped);
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s/usr/lib"));

    // The original text again, as CMake would write it on the next configure. The path has an
    // entry, but its fingerprint is that of the mapped text, so the file is mapped anew.
    QVERIFY(writeFile(commands, original));
    QVERIFY(mapInTest(hostPaths, withCommands));
    QCOMPARE(readFile(commands), mapped);
}

void ReplyPassTest::missingCompileCommandsAreNoFailure()
{
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    makeQuery();
    RunOptions options;
    options.compileCommands = true;
    QVERIFY(mapInTest(hostPaths, options));
    // The pass may not make the file either: a build that exports no compile commands should not
    // end up with an empty one.
    QVERIFY(!QFile::exists(QStringLiteral("compile_commands.json")));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s/usr/lib"));
    QVERIFY(!QFile::exists(queryDir));
}

// What cannot be read fails the run like a reply file, and as every file is
// read before any changes, nothing changes; the query stays.
void ReplyPassTest::unreadableCompileCommandsFailTheRun_data()
{
    // Two things that stand at the path but cannot be used. They differ from a missing file, which
    // is no failure: here something is there that the user asked to have mapped.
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
    QVERIFY(!mapInTest(hostPaths, options));
    // Both reply files are fine in themselves and would be mapped in a run without the option, so
    // their unchanged text shows that compile_commands.json is examined before anything is
    // written.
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
    QVERIFY(mapInTest(hostPaths, options));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s/usr/lib"));
    // The content is read, not just the path looked for, so a query that was removed and made anew
    // as an empty file would not pass.
    QCOMPARE(readFile(queryDir + u"/client-ide/query.json"), QByteArray("{}"));
}

// A reply mapped with some host paths cannot take others: CMake keeps every
// file it would write again, so the reply would mix the two for good.
void ReplyPassTest::otherHostPathsAreRefused_data()
{
    // Each row changes one thing only: the sysroot, the workspace, or the user's mappings with
    // both paths equal. Any of the three has to be enough to refuse the run.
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
    QVERIFY(mapInTest(hostPaths));
    const Files mapped = readReply();
    // A fresh file that needs mapping, beside those already mapped: the case in which the reply
    // would end up with two sets of host paths.
    QVERIFY(writeFile(replyDir + u"/target-new.json", "/usr/lib"));
    makeQuery();

    ReplyPassReport report;
    QVERIFY(!mapInTest(other, {}, &report));
    // Names both sets, the recorded one first. In the row with one mapping more the sysroots and
    // workspaces are equal, so only this common part of the message is looked for.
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
    // Shares reading only, so as long as this handle is open Windows refuses to replace or delete
    // the file, while the pass can still read it.
    const HANDLE reader = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(reader != INVALID_HANDLE_VALUE);
    // Lets go after 200 milliseconds from a thread of its own, because the test's thread is busy
    // inside the pass by then, waiting for this very handle.
    std::thread release([reader] {
        Sleep(200);
        CloseHandle(reader);
    });
    ReplyPassReport report;
    const bool mapped = mapInTest(hostPaths, {}, &report);
    // Joined before the result is checked: QVERIFY returns on failure, and destroying a
    // std::thread that was not joined ends the whole process.
    release.join();
    QVERIFY2(mapped, qPrintable(report.failure));
    QCOMPARE(readReply(),
        (Files { { QStringLiteral("a.json"), "/s/usr/lib" },
            { QStringLiteral("b.json"), "/s/usr/lib" } }));
#else
    QSKIP("a reader's hold blocks a rename on Windows only");
#endif
}

// A record that names no arguments (no version wrote one) cannot tell what its
// files were mapped with, so it vouches for nothing: whatever the host paths,
// the run refuses and changes nothing, where it would otherwise map the new
// file with these host paths beside files mapped with others.
void ReplyPassTest::recordWithoutArgumentsVouchesForNothing_data()
{
    QTest::addColumn<MappingPaths>("paths");
    QTest::newRow("the same host paths") << hostPaths;
    QTest::newRow("other host paths")
        << MappingPaths { QStringLiteral("/s2"), QStringLiteral("/w2") };
}

void ReplyPassTest::recordWithoutArgumentsVouchesForNothing()
{
    QFETCH(MappingPaths, paths);
    writeReply({ { QStringLiteral("target.json"), "/usr/lib /workspace" } });
    QVERIFY(mapInTest(hostPaths));
    QByteArray text = readFile(recordFile);
    // The line that names the host paths is found by its key and has to lie behind the header,
    // hence a position above zero. The removal takes the line feed along, so no blank line is left
    // and the record differs in nothing but this line.
    const qsizetype arguments = text.indexOf("[\"/arguments\"");
    QVERIFY(arguments > 0);
    text.remove(arguments, text.indexOf('\n', arguments) + 1 - arguments);
    QVERIFY(writeFile(recordFile, text));
    QVERIFY(writeFile(replyDir + u"/target-new.json", "/usr/lib"));
    const Files before = readReply();

    ReplyPassReport report;
    QVERIFY(!mapInTest(paths, {}, &report));
    QVERIFY2(report.failure.contains(
                 u"the record .cmake/api/v1/korvane-mapped does not name the "
                 u"host paths it was mapped with, so it cannot tell them from sysroot '"
                 + paths.sysrootPath + u'\''),
        qPrintable(report.failure));
    QVERIFY2(report.failure.endsWith(u"configure again"), qPrintable(report.failure));
    QCOMPARE(readReply(), before);
    // The record is left as it was too. Written anew with this run's host paths, it would let the
    // next run take them for those of the files mapped before.
    QCOMPARE(readFile(recordFile), text);
}

// User mappings apply longest first, so their order changes nothing: the same
// set in another order is the same run's arguments.
void ReplyPassTest::mappingsInAnotherOrderMapAlike()
{
    // The two mappings do not overlap, so they give the same bytes in either order. What is tested
    // is that the recorded arguments compare equal as a set.
    const PathMapping sdk { QStringLiteral("/opt/sdk"), QStringLiteral("/h/sdk") };
    const PathMapping tools { QStringLiteral("/opt/tools"), QStringLiteral("/h/tools") };
    writeReply({ { QStringLiteral("target.json"), "/opt/sdk/a /opt/tools/b" } });
    QVERIFY(mapInTest({ QStringLiteral("/s"), QStringLiteral("/w"), { sdk, tools } }));
    QVERIFY(writeFile(replyDir + u"/target-new.json", "/opt/tools/c /usr/lib"));

    ReplyPassReport report;
    QVERIFY2(mapInTest({ QStringLiteral("/s"), QStringLiteral("/w"), { tools, sdk } }, {}, &report),
        qPrintable(report.failure));
    // Only the new file: target.json is still vouched for, which would not be so had the other
    // order counted as other host paths.
    QCOMPARE(report.mappedFiles, 1);
    QCOMPARE(readReply(),
        (Files { { QStringLiteral("target.json"), "/h/sdk/a /h/tools/b" },
            { QStringLiteral("target-new.json"), "/h/tools/c /s/usr/lib" } }));
}

// Once the reply is configured afresh, the record vouches for nothing in it
// and other host paths are welcome; the record starts afresh with them.
void ReplyPassTest::freshReplyTakesOtherHostPaths()
{
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    QVERIFY(mapInTest(hostPaths));
    // Removes the reply alone. The record lies outside this directory and survives with the old
    // host paths and an entry for target.json, whose fingerprint does not fit the fresh text.
    QVERIFY(QDir(replyDir).removeRecursively());
    writeReply({ { QStringLiteral("target.json"), "/usr/lib" } });
    const MappingPaths other { QStringLiteral("/s2"), QStringLiteral("/w2") };
    QVERIFY(mapInTest(other));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s2/usr/lib"));
    // The arguments line holds the new sysroot and workspace, so a later run compares with these
    // and no longer with the first ones.
    QVERIFY(readFile(QStringLiteral(".cmake/api/v1/korvane-mapped"))
                .contains(R"(["/arguments","/s2","/w2"])"));
    // A second run with the new host paths finds the file vouched for by the new record and adds
    // no second "/s2".
    QVERIFY(mapInTest(other));
    QCOMPARE(readFile(replyDir + u"/target.json"), QByteArray("/s2/usr/lib"));
}

// Provides main() with an application object that needs no display, as the pass uses files and
// threads but no window.
QTEST_GUILESS_MAIN(ReplyPassTest)
#include "reply_pass_test.moc"
