#include "file_system.h"
#include "mapped_record.h"
#include "reply_file.h"
#include "reply_pass.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

namespace {

using Files = QMap<QString, QByteArray>;

const MappingPaths hostPaths { QStringLiteral("/s"), QStringLiteral("/w") };

const QString apiDir = QStringLiteral(".cmake/api/v1");
const QString replyDir = QStringLiteral(".cmake/api/v1/reply");
const QString queryDir = QStringLiteral(".cmake/api/v1/query");
const QString recordFile = QStringLiteral(".cmake/api/v1/korvane-mapped");
const QString lockFile = QStringLiteral(".cmake/api/v1/korvane.lock");

// The reply of every test, in the order the pass puts it in place, each file
// as CMake wrote it and as mapped.
const QStringList planOrder { QStringLiteral("a.json"), QStringLiteral("b.json"),
    QStringLiteral("c.json"), QStringLiteral("d.json"), QStringLiteral("index-1.json") };
const QByteArray original = R"({"x":"/usr/lib"})";
const QByteArray mapped = R"({"x":"/s/usr/lib"})";

// The calls of FileSystem.
enum class Call
{
    Read,
    List,
    PathKind,
    TargetKind,
    Canonical,
    WriteBeside,
    PutInPlace,
    OpenRecord,
    Durable,
    RemoveFile,
    RemoveTree,
    TakeOwner,
};

// Which call fails and how: the `nth` of its kind (counted from 1), or when
// `nth` is 0 the one whose path ends in `pathEnd`, with the system's `code`.
struct Fault
{
    Call call = Call::Read;
    int nth = 0;
    QString pathEnd;
    int code = EIO;
};

Fault onNth(Call call, int nth, int code = EIO)
{
    return { call, nth, QString(), code };
}

Fault onPath(Call call, const QString &pathEnd, int code = EIO)
{
    return { call, 0, pathEnd, code };
}

// One call as the file system was asked it: for a new file put in place, the
// path of its target.
struct LoggedCall
{
    Call call;
    QString path;
};

// The real file system, but for one call that fails as `fault` says, and a
// hook that runs before each call goes through, to change the disk between
// two calls. It logs every call in the order asked. Safe from several
// threads, as the pass calls it from its pool.
class FaultyFileSystem final : public FileSystem
{
public:
    using Hook = std::function<void(Call call, const QString &path)>;

    explicit FaultyFileSystem(std::optional<Fault> fault, Hook before = {})
        : m_fault(std::move(fault)), m_before(std::move(before))
    { }

    // The failure this file system made, when it made one.
    std::optional<FileError> injected() const
    {
        QMutexLocker locker(&m_mutex);
        return m_injected;
    }

    QList<LoggedCall> log() const
    {
        QMutexLocker locker(&m_mutex);
        return m_log;
    }

    bool readRegularFile(const QString &path, FileContent &content, FileError &error,
        const ReadReservation &reserve) override
    {
        return !fails(Call::Read, path, "read", error)
            && real().readRegularFile(path, content, error, reserve);
    }
    bool openRegularFile(const QString &path, FileReader &reader, FileError &error) override
    {
        return !fails(Call::Read, path, "read", error)
            && real().openRegularFile(path, reader, error);
    }
    bool listDirectory(
        const QString &path, QList<DirectoryEntry> &entries, FileError &error) override
    {
        return !fails(Call::List, path, "list", error)
            && real().listDirectory(path, entries, error);
    }
    bool pathKindOf(const QString &path, PathKind &kind, FileError &error) override
    {
        return !fails(Call::PathKind, path, "examine", error)
            && real().pathKindOf(path, kind, error);
    }
    bool targetKindOf(const QString &path, PathKind &kind, FileError &error) override
    {
        return !fails(Call::TargetKind, path, "examine", error)
            && real().targetKindOf(path, kind, error);
    }
    bool canonicalPathOf(const QString &path, QString &canonical, FileError &error) override
    {
        return !fails(Call::Canonical, path, "resolve", error)
            && real().canonicalPathOf(path, canonical, error);
    }
    bool writeNewFileBeside(const QString &path, const QByteArray &content, NewFile &file,
        FileError &error, Links links) override
    {
        return !fails(Call::WriteBeside, path, "make a new file beside", error)
            && real().writeNewFileBeside(path, content, file, error, links);
    }
    bool openNewFileBeside(
        const QString &path, NewFileWriter &writer, FileError &error, Links links) override
    {
        return !fails(Call::WriteBeside, path, "make a new file beside", error)
            && real().openNewFileBeside(path, writer, error, links);
    }
    bool putNewFileInPlace(NewFile &file, FileError &error, const FileIdentity *expected,
        BackgroundWork *release) override
    {
        if (fails(Call::PutInPlace, file.target(), "replace", error)) {
            file.discard(); // as the real one does on failure
            return false;
        }
        return real().putNewFileInPlace(file, error, expected, release);
    }
    bool openWithoutFollowing(QFile &file, const QString &path, QIODevice::OpenMode mode,
        bool &created, FileError &error) override
    {
        return !fails(Call::OpenRecord, path, "open", error)
            && real().openWithoutFollowing(file, path, mode, created, error);
    }
    bool waitUntilDurable(QFile &file, const QString &path, FileError &error) override
    {
        return !fails(Call::Durable, path, "sync", error)
            && real().waitUntilDurable(file, path, error);
    }
    bool removeFile(const QString &path, FileError &error) override
    {
        return !fails(Call::RemoveFile, path, "remove", error) && real().removeFile(path, error);
    }
    bool removeDirectoryTree(const QString &path, FileError &error) override
    {
        return !fails(Call::RemoveTree, path, "remove", error)
            && real().removeDirectoryTree(path, error);
    }
    bool takeDirectoryOwner(QFile &created, const QString &path, FileError &error) override
    {
        return !fails(Call::TakeOwner, path, "set the owner of", error)
            && real().takeDirectoryOwner(created, path, error);
    }

private:
    bool fails(Call call, const QString &path, const char *operation, FileError &error)
    {
        if (m_before)
            m_before(call, path);
        QMutexLocker locker(&m_mutex);
        m_log.append({ call, path });
        const int count = ++m_counts[int(call)];
        if (!m_fault || m_fault->call != call
            || (m_fault->nth > 0 ? count != m_fault->nth : !path.endsWith(m_fault->pathEnd)))
            return false;
        error = { QString::fromLatin1(operation), path,
            QString::fromLocal8Bit(std::strerror(m_fault->code)) };
        m_injected = error;
        return true;
    }

    const std::optional<Fault> m_fault;
    const Hook m_before;
    mutable QMutex m_mutex;
    int m_counts[int(Call::TakeOwner) + 1] = {};
    std::optional<FileError> m_injected;
    QList<LoggedCall> m_log;
};

void writeReply()
{
    for (const QString &name : planOrder)
        QVERIFY(writeFile(replyDir + u'/' + name, original));
    QVERIFY(writeFile(queryDir + u"/client-ide/query.json", "{}"));
}

// Every file below the build directory but the lock, which stays by design.
Files snapshot()
{
    Files files;
    QDirIterator it(QStringLiteral("."), QDir::Files | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir::cleanPath(it.next());
        if (path != lockFile)
            files.insert(path, readFile(path));
    }
    return files;
}

QStringList temporaryFiles()
{
    QStringList found;
    for (const QString &directory : { QStringLiteral("."), apiDir, replyDir }) {
        const QStringList names
            = QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names) {
            if (isTemporaryFileName(name))
                found.append(directory + u'/' + name);
        }
    }
    return found;
}

// Every file of the reply that the pass changed has its entry.
void verifyRecordHasEveryMappedFile()
{
    MappedRecord record;
    FileError error;
    QVERIFY2(record.load(recordFile, error), qPrintable(error.text()));
    for (const QString &name : planOrder) {
        const QByteArray bytes = readFile(replyDir + u'/' + name);
        if (bytes == mapped)
            QVERIFY2(record.holds(name, fingerprintOf(bytes)), qPrintable(name));
    }
}

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Call)

// Faults injected through the file-system seam, without root: what a failed
// call leaves behind. Each test runs in a fresh build directory made current.
class ReplyPassFaultTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void faultBeforeAnyChangeChangesNothing_data();
    void faultBeforeAnyChangeChangesNothing();
    void faultWhilePuttingInPlaceStopsInOrder_data();
    void faultWhilePuttingInPlaceStopsInOrder();
    void linkAppearingBetweenTwoCallsIsRefused_data();
    void linkAppearingBetweenTwoCallsIsRefused();
    void fileReplacedAfterItsReadIsLeftAlone_data();
    void fileReplacedAfterItsReadIsLeftAlone();
    void changesComeInTheirPromisedOrder();
    void replyExistsAsksTheFileSystem();
    void dryRunMakesNoWriteCall();

private:
    QString m_previousDirectory;
    QTemporaryDir *m_build = nullptr;
};

void ReplyPassFaultTest::init()
{
    m_previousDirectory = QDir::currentPath();
    m_build = new QTemporaryDir;
    QVERIFY(m_build->isValid());
    QVERIFY(QDir::setCurrent(m_build->path()));
    writeReply();
}

void ReplyPassFaultTest::cleanup()
{
    QDir::setCurrent(m_previousDirectory);
    delete m_build;
    m_build = nullptr;
}

void ReplyPassFaultTest::faultBeforeAnyChangeChangesNothing_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("resolving the build directory, EIO") << onNth(Call::Canonical, 1);
    QTest::newRow("examining the reply, EIO") << onNth(Call::PathKind, 1);
    QTest::newRow("listing the reply, EMFILE") << onNth(Call::List, 1, EMFILE);
    QTest::newRow("examining the record, EIO") << onPath(Call::PathKind, recordFile);
    QTest::newRow("listing for stale files, EMFILE") << onNth(Call::List, 2, EMFILE);
    QTest::newRow("reading a file while judging, EIO")
        << onPath(Call::Read, QStringLiteral("/c.json"));
    QTest::newRow("reading the last file while judging, EMFILE")
        << onPath(Call::Read, QStringLiteral("/index-1.json"), EMFILE);
    QTest::newRow("writing beside the first file, ENOSPC")
        << onPath(Call::WriteBeside, QStringLiteral("/a.json"), ENOSPC);
}

// Before any file changes, a failed call leaves every file as it was and
// reports itself.
void ReplyPassFaultTest::faultBeforeAnyChangeChangesNothing()
{
    QFETCH(Fault, fault);
    const Files before = snapshot();
    FaultyFileSystem fileSystem(fault);
    ReplyPassReport report;

    QVERIFY(!mapInTest(hostPaths, {}, &report, &fileSystem));
    QVERIFY(fileSystem.injected());
    QCOMPARE(report.failure, fileSystem.injected()->text());
    QCOMPARE(snapshot(), before);
    QCOMPARE(temporaryFiles(), QStringList());
}

void ReplyPassFaultTest::faultWhilePuttingInPlaceStopsInOrder_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("mappedFiles"); // the first ones in plan order
    QTest::newRow("opening the record, EMFILE") << onNth(Call::OpenRecord, 1, EMFILE) << 0;
    QTest::newRow("giving the new record its directory's owner, EPERM")
        << onNth(Call::TakeOwner, 1, EPERM) << 0;
    QTest::newRow("syncing the record, EIO") << onNth(Call::Durable, 1) << 0;
    QTest::newRow("putting the first file in place, EIO") << onNth(Call::PutInPlace, 1) << 0;
    QTest::newRow("putting the third file in place, ENOSPC")
        << onNth(Call::PutInPlace, 3, ENOSPC) << 2;
    QTest::newRow("putting the index in place, EIO")
        << onPath(Call::PutInPlace, QStringLiteral("/index-1.json")) << 4;
    QTest::newRow("writing beside the third file, ENOSPC")
        << onPath(Call::WriteBeside, QStringLiteral("/c.json"), ENOSPC) << 2;
    QTest::newRow("writing beside the index, EMFILE")
        << onPath(Call::WriteBeside, QStringLiteral("/index-1.json"), EMFILE) << 4;
    QTest::newRow("removing the query, EIO") << onPath(Call::RemoveTree, queryDir) << 5;
}

// A failure once files change leaves the files before it mapped and the
// failing one and those after it as they were, no new file behind, an entry in
// the record for every changed file; and the next run maps the rest once.
void ReplyPassFaultTest::faultWhilePuttingInPlaceStopsInOrder()
{
    QFETCH(Fault, fault);
    QFETCH(int, mappedFiles);
    FaultyFileSystem fileSystem(fault);
    ReplyPassReport report;

    QVERIFY(!mapInTest(hostPaths, {}, &report, &fileSystem));
    QVERIFY(fileSystem.injected());
    QCOMPARE(report.failure, fileSystem.injected()->text());
    for (int i = 0; i < planOrder.size(); ++i)
        QCOMPARE(readFile(replyDir + u'/' + planOrder.at(i)), i < mappedFiles ? mapped : original);
    QCOMPARE(temporaryFiles(), QStringList());
    if (mappedFiles > 0)
        verifyRecordHasEveryMappedFile();

    QVERIFY(mapInTest(hostPaths, {}, &report));
    for (const QString &name : planOrder)
        QCOMPARE(readFile(replyDir + u'/' + name), mapped);
    QVERIFY(!QFile::exists(queryDir));
}

void ReplyPassFaultTest::linkAppearingBetweenTwoCallsIsRefused_data()
{
    QTest::addColumn<Call>("call"); // the call before which the link appears
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("mappedFiles");
    QTest::newRow("at a reply file between its read and its new file")
        << Call::WriteBeside << QString(replyDir + u"/c.json") << QStringLiteral("replace")
        << QStringLiteral("it became a symbolic link") << 2;
    QTest::newRow("at the record between its examination and its opening")
        << Call::OpenRecord << recordFile << QStringLiteral("open")
        << QStringLiteral("it is a symbolic link") << 0;
}

// A link put in while the pass runs is never written through.
void ReplyPassFaultTest::linkAppearingBetweenTwoCallsIsRefused()
{
    QFETCH(Call, call);
    QFETCH(QString, path);
    QFETCH(QString, operation);
    QFETCH(QString, reason);
    QFETCH(int, mappedFiles);
    const QString elsewhere = m_build->filePath(QStringLiteral("elsewhere.json"));
    if (!makeSymbolicLink(elsewhere, QStringLiteral("probe")))
        QSKIP(noSymbolicLinks);
    QVERIFY(QFile::remove(QStringLiteral("probe")));
    QVERIFY(writeFile(elsewhere, original));

    // On a thread of the pool for a reply file: checked by what it leaves.
    std::atomic<bool> linked { false };
    FaultyFileSystem fileSystem(std::nullopt, [&](Call made, const QString &at) {
        if (made != call || at != path || linked.exchange(true))
            return;
        QFile::remove(path);
        makeSymbolicLink(elsewhere, path);
    });
    ReplyPassReport report;

    QVERIFY(!mapInTest(hostPaths, {}, &report, &fileSystem));
    QVERIFY(linked);
    QCOMPARE(report.failure, (FileError { operation, path, reason }.text()));
    QCOMPARE(readFile(elsewhere), original);
    QVERIFY(QFileInfo(path).isSymLink());
    for (int i = 0; i < planOrder.size(); ++i) {
        const QString file = replyDir + u'/' + planOrder.at(i);
        if (file != path)
            QCOMPARE(readFile(file), i < mappedFiles ? mapped : original);
    }
    QCOMPARE(temporaryFiles(), QStringList());
}

void ReplyPassFaultTest::fileReplacedAfterItsReadIsLeftAlone_data()
{
    QTest::addColumn<bool>("renamedOver"); // else written in place
    QTest::addColumn<QByteArray>("fresh"); // what CMake writes
    const QByteArray longer = R"({"x":"/usr/lib","fresh":true})";
    QTest::newRow("a new file renamed over it") << true << longer;
    QTest::newRow("written again in place") << false << longer;
    // Only its modification time tells it from the file that was read.
    QTest::newRow("written again in place with the same size")
        << false << QByteArray(R"({"x":"/usr/lix"})");
}

// A file that CMake writes again between the pass's read and its replacement
// keeps what CMake wrote; the pass stops there.
void ReplyPassFaultTest::fileReplacedAfterItsReadIsLeftAlone()
{
    QFETCH(bool, renamedOver);
    QFETCH(QByteArray, fresh);
    const QString path = replyDir + u"/c.json";
    std::atomic<bool> replaced { false };
    FaultyFileSystem fileSystem(std::nullopt, [&](Call made, const QString &at) {
        if (made != Call::PutInPlace || at != path || replaced.exchange(true))
            return;
        // On the main thread, where the pass puts files in place.
        const QString written = renamedOver ? path + u".cmake" : path;
        QVERIFY(writeFile(written, fresh));
        // Writes within one tick of the system's clock share a time: this
        // one is set apart.
        QFile file(written);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(file.fileTime(QFileDevice::FileModificationTime).addSecs(2),
            QFileDevice::FileModificationTime));
        file.close();
        FileError error;
        QVERIFY2(!renamedOver || putInPlace(written, path, error, Replacement::Rename),
            qPrintable(error.text()));
    });
    ReplyPassReport report;

    QVERIFY(!mapInTest(hostPaths, {}, &report, &fileSystem));
    QVERIFY(replaced);
    QCOMPARE(report.failure,
        (FileError {
            QStringLiteral("replace"), path, QStringLiteral("the file changed since it was read") }
                .text()));
    QCOMPARE(readFile(path), fresh);
    QCOMPARE(readFile(replyDir + u"/a.json"), mapped);
    QCOMPARE(readFile(replyDir + u"/b.json"), mapped);
    QCOMPARE(readFile(replyDir + u"/d.json"), original);
    QCOMPARE(readFile(replyDir + u"/index-1.json"), original);
    QCOMPARE(temporaryFiles(), QStringList());
    verifyRecordHasEveryMappedFile();
}

// What changes the disk, in order: the record's entries of a batch are on the
// disk before the first file of the batch goes in place, the entry points go
// in a batch of their own after every other file, and the query goes last.
// Each file's entry is in the record on the disk when its turn comes.
void ReplyPassFaultTest::changesComeInTheirPromisedOrder()
{
    QStringList notRecordedAtTheirTurn;
    FaultyFileSystem fileSystem(std::nullopt, [&](Call call, const QString &path) {
        if (call != Call::PutInPlace || !path.startsWith(replyDir))
            return;
        MappedRecord record;
        FileError error;
        const QString name = path.mid(replyDir.size() + 1);
        if (!record.load(recordFile, error) || !record.holds(name, fingerprintOf(mapped)))
            notRecordedAtTheirTurn.append(name);
    });
    ReplyPassReport report;
    QVERIFY2(mapInTest(hostPaths, {}, &report, &fileSystem), qPrintable(report.failure));

    QStringList changes;
    for (const LoggedCall &logged : fileSystem.log()) {
        switch (logged.call) {
        case Call::OpenRecord:
            changes.append(u"open " + logged.path);
            break;
        case Call::Durable:
            changes.append(u"sync " + logged.path);
            break;
        case Call::PutInPlace:
            changes.append(u"replace " + logged.path);
            break;
        case Call::RemoveFile:
        case Call::RemoveTree:
            changes.append(u"remove " + logged.path);
            break;
        default:
            break;
        }
    }
    QStringList expected { u"open " + recordFile, u"sync " + recordFile };
    for (const QString &name : planOrder) {
        if (isEntryPoint(name))
            expected.append(u"sync " + recordFile);
        expected.append(u"replace " + replyDir + u'/' + name);
    }
    // The last step: the record rewritten to hold what the reply holds, then
    // the query removed.
    expected << u"replace " + recordFile << u"remove " + queryDir;
    QCOMPARE(changes, expected);
    QCOMPARE(notRecordedAtTheirTurn, QStringList());
}

// Whether there is a reply to map is asked through the file system too, and
// one that cannot be examined is taken as there, for the pass to tell why.
void ReplyPassFaultTest::replyExistsAsksTheFileSystem()
{
    QVERIFY(QDir(replyDir).removeRecursively());
    FaultyFileSystem healthy(std::nullopt);
    QVERIFY(!replyExists(&healthy));
    QCOMPARE(healthy.log().size(), 1);
    QCOMPARE(healthy.log().first().path, replyDir);

    FaultyFileSystem faulty(onPath(Call::PathKind, replyDir, EACCES));
    QVERIFY(replyExists(&faulty));
    QVERIFY(faulty.injected());
}

// A dry run reads and lists, and asks for nothing that writes, makes or
// removes, not even the new files a killed run left.
void ReplyPassFaultTest::dryRunMakesNoWriteCall()
{
    const QStringList stale { replyDir + u"/.korvane-0stale.tmp",
        apiDir + u"/.korvane-1stale.tmp" };
    for (const QString &path : stale)
        QVERIFY(writeFile(path, "stale"));
    const Files before = snapshot();
    FaultyFileSystem fileSystem(std::nullopt);
    RunOptions options;
    options.dryRun = true;
    ReplyPassReport report;
    QVERIFY2(mapInTest(hostPaths, options, &report, &fileSystem), qPrintable(report.failure));
    QCOMPARE(report.mappedFiles, planOrder.size());

    const QList<Call> reading { Call::Read, Call::List, Call::PathKind, Call::TargetKind,
        Call::Canonical };
    int reads = 0;
    for (const LoggedCall &logged : fileSystem.log()) {
        QVERIFY2(reading.contains(logged.call), qPrintable(logged.path));
        reads += logged.call == Call::Read ? 1 : 0;
    }
    QCOMPARE(reads, planOrder.size());
    QCOMPARE(snapshot(), before);
}

QTEST_GUILESS_MAIN(ReplyPassFaultTest)
#include "reply_pass_fault_test.moc"
