#include "reply_pass.h"

#include "batch_policy.h"
#include "cache_reply.h"
#include "file_system.h"
#include "mapped_record.h"
#include "mapping_state.h"
#include "ordered_work.h"
#include "reply_file.h"
#include "reply_text_stream.h"
#include "rewrite_rules.h"
#include "run_lock.h"
#include "sha3.h"

#include <QDir>
#include <QHash>
#include <QList>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The places of CMake's file API below the build directory, each spelt once.
namespace api {

const QString &directory()
{
    static const QString path = QStringLiteral(".cmake/api/v1");
    return path;
}

// The places in the API directory `api`, spelt as the run found it (with no
// link on the way).
QString reply(const QString &api)
{
    return api + u"/reply";
}

QString query(const QString &api)
{
    return api + u"/query";
}

// The record of mapped files; users keep it under this name.
QString record(const QString &api)
{
    return api + u"/korvane-mapped";
}

QString lock(const QString &api)
{
    return api + u"/korvane.lock";
}

} // namespace api

const QString &compileCommandsPath()
{
    static const QString path = QStringLiteral("compile_commands.json");
    return path;
}

// Its name in the record, which no reply file can have.
const QString &compileCommandsRecordName()
{
    static const QString name = QStringLiteral("../../../../compile_commands.json");
    return name;
}

QString describeArguments(const QStringList &arguments)
{
    QString text
        = u"sysroot '" + arguments.value(0) + u"', workspace '" + arguments.value(1) + u'\'';
    for (qsizetype i = 2; i + 1 < arguments.size(); i += 2)
        text += u", --map '" + arguments.at(i) + u'=' + arguments.at(i + 1) + u'\'';
    return text;
}

// How long a run waits for another one in the same build directory to end.
constexpr int lockWaitMilliseconds = 30000;

// Bytes that reading and mapping may hold at once beyond one file: small, so
// that the peak stays near that of the largest file whatever the threads.
constexpr qint64 workBudgetBytes = 16 << 20;
// How many files a batch puts in place after one write of their record
// entries, and how far the threads may work ahead of the main thread.
constexpr int batchFiles = 256;
constexpr qint64 batchBytes = 16 << 20;
constexpr int workWindow = 2 * batchFiles;
// From this size a file's content check runs beside its mapping, where a
// thread of its own costs little against the hash.
constexpr qsizetype concurrentCheckBytes = 1 << 20;
// Threads that map a large reply file's parts: enough to keep up with the one
// that cuts it, few enough that the parts out at once stay small.
constexpr int mostTextThreads = 6;
// Threads that close the replaced files, which gives their space back: on a
// file system that discards freed blocks, four close twice as many in a time
// as one, and more add little. They take them a group at a time, so that the
// main thread wakes one seldom; old files held open at once beyond those.
constexpr int mostReleaseThreads = 4;
constexpr int releaseGroup = 16;
constexpr int waitingReleases = 64;
// What a file read a piece at a time holds of the budget: all of it, as its
// pieces on their way through the hash and its parts mapped on every thread
// take about that, so that it goes alone.
constexpr qint64 streamWindowBytes = workBudgetBytes;
// What a run holds of a file read whole, for each of its bytes: the old bytes,
// the new ones while they are made, and the copy written.
constexpr qint64 writtenBytesHeldPerByte = 3;

// One file of the plan. It is read and written through its path in the reply
// directory, or for a link through the file it leads to. Only links carry a
// path of their own: a plan of many thousand files stays small.
struct PlannedFile
{
    QString name; // in the reply directory, or the record's name
    QString target; // for a link, the canonical path of the file it leads to
    ReplyFileKind kind = ReplyFileKind::Object;
    int sameAs = -1; // an earlier file of the plan that is the same file

    // `replyDirectory` is the reply directory's path with no link on the way.
    QString path(const QString &replyDirectory) const
    {
        if (!target.isEmpty())
            return target;
        return kind == ReplyFileKind::CompileCommands ? compileCommandsPath()
                                                      : replyDirectory + u'/' + name;
    }
    // The name of the file mapped, which tells its kind.
    QString kindName() const
    {
        return target.isEmpty()
            ? (kind == ReplyFileKind::CompileCommands ? compileCommandsPath() : name)
            : target.mid(target.lastIndexOf(u'/') + 1);
    }
    // Its name as the user knows it.
    QString shownName() const
    {
        return kind == ReplyFileKind::CompileCommands ? compileCommandsPath() : name;
    }
};

// What the pass works on, found before any file is read and fixed from then
// on. Every path is spelt with no link on the way (PathResolver::withoutLinks()).
struct ReplyPlan
{
    QString buildDirectory; // canonical
    QString api; // the API directory
    QString reply; // empty when there is no reply directory
    QString canonicalReply;
    QString record; // the record file, or the file a link there leads to
    QList<PlannedFile> files; // the order in which they are put in place
    QStringList staleFiles; // new files left by a killed run
    QStringList targetDirectories; // where links lead: new files are made there

    QString pathOf(const PlannedFile &file) const { return file.path(reply); }
};

// Where the paths the pass meets lead, links followed only inside the build
// directory. Reads, never writes, and keeps nothing: any thread may call it.
class PathResolver
{
public:
    PathResolver(FileSystem &fileSystem, const QString &buildDirectory)
        : m_fs(fileSystem), m_buildDirectory(buildDirectory)
    { }

    const QString &buildDirectory() const { return m_buildDirectory; }

    // `canonical` is where `path` leads, every link followed; false unless
    // that is inside the build directory. `operation` names what was refused.
    bool resolveInsideBuild(
        const QString &path, const QString &operation, QString &canonical, FileError &error) const
    {
        if (!m_fs.canonicalPathOf(path, canonical, error))
            return false;
        if (isInsideDirectory(canonical, m_buildDirectory))
            return true;
        error = { operation, path, QStringLiteral("it leads outside the build directory") };
        return false;
    }

    // `path` where no directory on the way to it, nor itself, is a link, else
    // its canonical path `canonical`: every call that reads or writes refuses
    // a path with a link on the way, and the relative paths keep messages short.
    QString withoutLinks(const QString &path, const QString &canonical) const
    {
        const bool relative = QDir::isRelativePath(path);
        return canonical == (relative ? m_buildDirectory + u'/' + path : path) ? path : canonical;
    }

    // What is at `path`, a link followed when it leads inside the build
    // directory, for every place that may be a link (reply files, the record,
    // compile_commands.json): `target` is then the canonical path of the file
    // it leads to (else empty). `kind` is Missing also for a link that leads
    // nowhere, Directory for one to a directory. `operation` names what a
    // link outside would be refused.
    bool examine(const QString &path, PathKind &kind, QString &target, const QString &operation,
        FileError &error) const
    {
        target.clear();
        if (!m_fs.pathKindOf(path, kind, error))
            return false;
        if (kind != PathKind::SymbolicLink)
            return true;
        if (!m_fs.targetKindOf(path, kind, error))
            return false;
        if (kind == PathKind::Missing || kind == PathKind::Directory)
            return true;
        if (kind != PathKind::RegularFile) {
            error = { QStringLiteral("read"), path,
                QStringLiteral("it leads to something other than a regular file") };
            return false;
        }
        return resolveInsideBuild(path, operation, target, error);
    }

private:
    FileSystem &m_fs;
    const QString m_buildDirectory;
};

// Stage one, on the main thread: makes the plan. It only reads; the lock is
// taken between locate() and the rest.
class Planner
{
public:
    Planner(FileSystem &fileSystem, const PathResolver &resolver, bool compileCommands)
        : m_fs(fileSystem), m_resolver(resolver), m_compileCommands(compileCommands)
    {
        m_plan.buildDirectory = resolver.buildDirectory();
    }

    const ReplyPlan &plan() const { return m_plan; }
    ReplyPlan take() { return std::move(m_plan); }

    // The API directory, which must be inside the build directory.
    bool locate(FileError &error);
    // The reply's files in order, compile_commands.json when it is mapped, and
    // the record's path.
    bool listFiles(FileError &error);
    // The new files that a killed run left in any directory a file is replaced
    // in. Only a run that holds the lock gets here, so no other run is writing
    // them.
    bool findStaleFiles(FileError &error);

private:
    // As PathResolver::examine(), and a link's directory joins the places
    // where new files are made.
    bool examine(const QString &path, PathKind &kind, QString &target, const QString &operation,
        FileError &error);
    bool listReply(FileError &error);
    // Whether the reply directory `reply`, its links followed, is a directory
    // of its own: neither the API directory nor one that holds it (the build
    // directory, ...), which would map and record far more than the reply,
    // nor the query directory or one inside it, which a run removes.
    bool isReplyOfItsOwn(const QString &reply, FileError &error) const;
    bool addCompileCommands(FileError &error);
    void findSameFiles();

    FileSystem &m_fs;
    const PathResolver &m_resolver;
    const bool m_compileCommands;
    ReplyPlan m_plan;
};

bool Planner::locate(FileError &error)
{
    QString apiDirectory;
    if (!m_resolver.resolveInsideBuild(
            api::directory(), QStringLiteral("use"), apiDirectory, error))
        return false;
    m_plan.api = m_resolver.withoutLinks(api::directory(), apiDirectory);
    return true;
}

bool Planner::examine(const QString &path, PathKind &kind, QString &target,
    const QString &operation, FileError &error)
{
    if (!m_resolver.examine(path, kind, target, operation, error))
        return false;
    if (!target.isEmpty())
        m_plan.targetDirectories.append(target.left(target.lastIndexOf(u'/')));
    return true;
}

bool Planner::listFiles(FileError &error)
{
    if (!listReply(error))
        return false;
    // Entry points last, so that a reader who finds one mapped finds every
    // file it names mapped; compile_commands.json just before them.
    std::sort(
        m_plan.files.begin(), m_plan.files.end(), [](const PlannedFile &a, const PlannedFile &b) {
            if (a.kind != b.kind)
                return a.kind == ReplyFileKind::Object;
            const int order = a.name.compare(b.name, Qt::CaseInsensitive);
            return order != 0 ? order < 0 : a.name < b.name;
        });
    if (m_compileCommands && !addCompileCommands(error))
        return false;
    findSameFiles();
    PathKind kind;
    QString target;
    const QString record = api::record(m_plan.api);
    if (!examine(record, kind, target, QStringLiteral("use"), error))
        return false;
    // A link that leads nowhere or to a directory fails the record's load.
    m_plan.record = target.isEmpty() ? record : target;
    return true;
}

bool Planner::listReply(FileError &error)
{
    PathKind kind;
    const QString reply = api::reply(m_plan.api);
    if (!m_fs.pathKindOf(reply, kind, error))
        return false;
    // Nothing there, or a file: nothing to map.
    if (kind == PathKind::SymbolicLink && !m_fs.targetKindOf(reply, kind, error))
        return false;
    if (kind != PathKind::Directory)
        return true;
    if (!m_resolver.resolveInsideBuild(reply, QStringLiteral("use"), m_plan.canonicalReply, error)
        || !isReplyOfItsOwn(reply, error))
        return false;
    m_plan.reply = m_resolver.withoutLinks(reply, m_plan.canonicalReply);
    QList<DirectoryEntry> entries;
    if (!m_fs.listDirectory(m_plan.reply, entries, error))
        return false;
    for (const DirectoryEntry &entry : std::as_const(entries)) {
        const QString path = m_plan.reply + u'/' + entry.name;
        if (isTemporaryFileName(entry.name)) {
            if (entry.kind == DirectoryEntry::RegularFile)
                m_plan.staleFiles.append(path);
            continue;
        }
        if (!entry.nameIsUtf8) {
            error = { QStringLiteral("map"), path, QStringLiteral("the name is not valid UTF-8") };
            return false;
        }
        if (entry.kind == DirectoryEntry::Other || entry.hidden || entry.name.startsWith(u'.'))
            continue;
        PlannedFile file { entry.name, QString() };
        PathKind targetKind = PathKind::RegularFile;
        if (entry.kind == DirectoryEntry::SymbolicLink
            && !examine(m_plan.pathOf(file), targetKind, file.target, QStringLiteral("map"), error))
            return false;
        // A link that leads nowhere or to a directory is no reply file.
        if (targetKind != PathKind::RegularFile)
            continue;
        file.kind = isEntryPoint(entry.name) ? ReplyFileKind::EntryPoint : ReplyFileKind::Object;
        m_plan.files.append(std::move(file));
    }
    return true;
}

bool Planner::isReplyOfItsOwn(const QString &reply, FileError &error) const
{
    QString api;
    if (!m_fs.canonicalPathOf(m_plan.api, api, error))
        return false;
    const QString &canonical = m_plan.canonicalReply;
    const QString advice = QStringLiteral("; make it a directory of its own, then configure again");
    if (isInsideDirectory(api, canonical)) {
        error = { QStringLiteral("use"), reply,
            u"it leads to " + canonical + u", which holds the API directory itself" + advice };
        return false;
    }
    if (isInsideDirectory(canonical, api + u"/query")) {
        error = { QStringLiteral("use"), reply,
            u"it leads into the query directory, which a run removes (" + canonical + u')'
                + advice };
        return false;
    }
    return true;
}

bool Planner::addCompileCommands(FileError &error)
{
    PlannedFile file { compileCommandsRecordName(), QString(), ReplyFileKind::CompileCommands };
    PathKind kind;
    if (!examine(m_plan.pathOf(file), kind, file.target, QStringLiteral("map"), error))
        return false;
    if (kind == PathKind::Missing && file.target.isEmpty())
        return true;
    if (kind != PathKind::RegularFile) {
        error = { QStringLiteral("read"), m_plan.pathOf(file),
            QStringLiteral("it leads nowhere or to a directory") };
        return false;
    }
    const auto firstEntryPoint = std::find_if(m_plan.files.begin(), m_plan.files.end(),
        [](const PlannedFile &f) { return f.kind == ReplyFileKind::EntryPoint; });
    m_plan.files.insert(firstEntryPoint, std::move(file));
    return true;
}

// Two names of one file: only a link can make them, and the file is then
// mapped once, under the name that comes first.
void Planner::findSameFiles()
{
    QList<PlannedFile> &files = m_plan.files;
    const bool anyLink = std::any_of(files.cbegin(), files.cend(),
        [](const PlannedFile &file) { return !file.target.isEmpty(); });
    QHash<QString, int> firstOfTarget;
    for (int i = 0; anyLink && i < files.size(); ++i) {
        const PlannedFile &file = files.at(i);
        const QString canonical = !file.target.isEmpty() ? file.target
            : file.kind == ReplyFileKind::CompileCommands
            ? m_plan.buildDirectory + u'/' + compileCommandsPath()
            : m_plan.canonicalReply + u'/' + file.name;
        const auto first = firstOfTarget.constFind(canonical);
        if (first != firstOfTarget.cend())
            files[i].sameAs = *first;
        else
            firstOfTarget.insert(canonical, i);
    }
}

bool Planner::findStaleFiles(FileError &error)
{
    // New files are made beside the files they replace: the record, the
    // reply files, compile_commands.json and the files that links lead to.
    QStringList directories { m_plan.api, QStringLiteral(".") };
    for (const QString &directory : std::as_const(m_plan.targetDirectories)) {
        if (directory != m_plan.canonicalReply && !directories.contains(directory))
            directories.append(directory);
    }
    for (const QString &directory : std::as_const(directories)) {
        QList<DirectoryEntry> entries;
        if (!m_fs.listDirectory(directory, entries, error))
            return false;
        for (const DirectoryEntry &entry : std::as_const(entries)) {
            if (entry.kind == DirectoryEntry::RegularFile && isTemporaryFileName(entry.name))
                m_plan.staleFiles.append(directory + u'/' + entry.name);
        }
    }
    return true;
}

// The fingerprint of the file `reader` has open, read to its end in pieces.
bool fingerprintRead(FileReader &reader, ContentFingerprint &fingerprint, FileError &error,
    qsizetype pieceBytes = 1 << 20)
{
    FingerprintStream stream(reader.identity().size);
    QByteArray piece;
    do {
        if (!reader.read(pieceBytes, piece, error))
            return false;
        stream.add(piece);
    } while (!piece.isEmpty());
    fingerprint = stream.result();
    return true;
}

// What judging one file found.
struct Judgement
{
    std::optional<FileError> failure;
    MappingState state = MappingState::ToMap;
    FileIdentity identity;
    ContentFingerprint fingerprint; // of the bytes as they are, when known
};

// What mapping one file made of it.
struct MappedFile
{
    std::optional<FileError> failure;
    ContentFingerprint fingerprint; // of the new content
    bool changed = false; // mapping changed its bytes
    NewFile newFile; // a run's new content, written beside it
    qint64 size = 0;
    std::optional<PathChanges> changes; // a dry run's account of what changed
};

// What the pool made of one file: its judgement and, for a file to map, its
// new content, kept by the sink but not yet in place.
struct FileOutcome
{
    Judgement judgement;
    MappedFile mapped;
};

// What becomes of a file mapped a piece at a time: its old bytes (before())
// and its new ones (after()) as they come, in order, and at the end whether
// mapping changed it, when it is kept in `mapped` as keep() keeps a file.
// before() and after() may be called on two threads at once.
class StreamedChange
{
public:
    virtual ~StreamedChange() = default;
    virtual void before(const QByteArray &piece) = 0;
    [[nodiscard]] virtual bool after(QByteArrayView piece, FileError &error) = 0;
    [[nodiscard]] virtual bool finish(bool changed, MappedFile &mapped, FileError &error) = 0;
};

// Whether two texts given a piece at a time are the same, holding only what
// one has and the other not yet.
class SameBytes
{
public:
    void addBefore(const QByteArray &piece) { add(piece, true); }
    void addAfter(const QByteArray &piece) { add(piece, false); }
    bool same() const { return !m_differ && m_waiting.empty(); }
    // What was given so far differs already.
    bool differs() const { return m_differ; }

private:
    // `piece` is compared with what the other text has and this one has not;
    // the rest of it waits, shared, not copied.
    void add(const QByteArray &piece, bool before)
    {
        qsizetype at = 0;
        while (
            !m_differ && at < piece.size() && !m_waiting.empty() && m_waitingIsBefore != before) {
            auto &[waiting, from] = m_waiting.front();
            const qsizetype compared = std::min(piece.size() - at, waiting.size() - from);
            m_differ = QByteArrayView(piece).sliced(at, compared)
                != QByteArrayView(waiting).sliced(from, compared);
            at += compared;
            from += compared;
            if (from == waiting.size())
                m_waiting.pop_front();
        }
        if (m_differ) {
            m_waiting.clear();
            return;
        }
        if (at < piece.size()) {
            m_waitingIsBefore = before;
            m_waiting.emplace_back(piece, at);
        }
    }

    // Pieces of one of the texts, each with the offset where what the other
    // has not yet begins. Only one text ever has pieces waiting.
    std::deque<std::pair<QByteArray, qsizetype>> m_waiting;
    bool m_waitingIsBefore = true;
    bool m_differ = false;
};

// Files mapped and about to go in place, by index in the plan.
using Batch = std::vector<std::pair<int, MappedFile>>;

// Where the pass's changes go: to the disk (WritingSink) or, for a dry run,
// into the report (ReportingSink). The stages take the same road either way.
class ChangeSink
{
public:
    virtual ~ChangeSink() = default;

    // What taking the lock does where its file is missing.
    virtual RunLock::IfMissing lockIfMissing() const = 0;
    virtual bool removeStaleFiles(const QStringList &paths, FileError &error) = 0;

    // On the pool, so safe from any thread: the bytes that judging and
    // mapping a file hold for each of its bytes, and what becomes of a file
    // whose mapping changed it from `before` to `after`, kept in `mapped`
    // until its turn (a failure there stops the pass at that file).
    virtual qint64 bytesHeldPerByte() const = 0;
    virtual void keep(const QString &path, const QByteArray &before, const QByteArray &after,
        MappedFile &mapped) const = 0;
    // keep() for a file mapped a piece at a time: where its old and new bytes
    // go as they come.
    virtual std::unique_ptr<StreamedChange> streamChange(const QString &path) const = 0;

    // On the main thread, in plan order: a batch's record entries, before any
    // file of the batch goes in place; then each file, which must still be
    // the one judged (`judged`).
    virtual bool recordBatch(const ReplyPlan &plan, const Batch &batch, FileError &error) = 0;
    virtual bool putInPlace(
        const PlannedFile &file, MappedFile &mapped, const FileIdentity &judged, FileError &error)
        = 0;

    // The pass's last step, once every file is in place: `current` is what
    // the reply now holds, by name.
    virtual bool finish(
        const ReplyPlan &plan, QMap<QString, ContentFingerprint> &current, FileError &error)
        = 0;
};

// The new bytes of a file mapped a piece at a time, written beside it as they
// come; thrown away where they are the old ones.
class WrittenStream final : public StreamedChange
{
public:
    WrittenStream(FileSystem &fileSystem, const QString &path) : m_fs(fileSystem), m_path(path) { }

    void before(const QByteArray &) override { }

    bool after(QByteArrayView piece, FileError &error) override
    {
        // The path was resolved in the plan, so a link put there since is
        // refused.
        if (!m_writer.isOpen() && !m_fs.openNewFileBeside(m_path, m_writer, error, Links::Refuse))
            return false;
        return piece.isEmpty() || m_writer.write(piece, error);
    }

    bool finish(bool changed, MappedFile &mapped, FileError &error) override
    {
        if (!changed) {
            m_writer.discard();
            return true;
        }
        mapped.size = m_writer.size();
        if (!m_writer.finish(mapped.newFile, error))
            return false;
        // Its size was not known before it was written: read back from the
        // system's cache.
        FileReader written;
        return m_fs.openRegularFile(mapped.newFile.path(), written, error)
            && fingerprintRead(written, mapped.fingerprint, error);
    }

private:
    FileSystem &m_fs;
    const QString m_path;
    NewFileWriter m_writer;
};

class WritingSink final : public ChangeSink
{
public:
    WritingSink(FileSystem &fileSystem, const PathResolver &resolver, MappedRecord &record,
        const RunOptions &options, int threads)
        : m_fs(fileSystem), m_resolver(resolver), m_record(record), m_options(options),
          m_releaseThreads(std::min(threads - 1, mostReleaseThreads))
    { }

    RunLock::IfMissing lockIfMissing() const override { return RunLock::IfMissing::Make; }

    bool removeStaleFiles(const QStringList &paths, FileError &error) override
    {
        for (const QString &path : paths) {
            if (!m_fs.removeFile(path, error))
                return false;
        }
        return true;
    }

    qint64 bytesHeldPerByte() const override { return writtenBytesHeldPerByte; }

    void keep(const QString &path, const QByteArray &, const QByteArray &after,
        MappedFile &mapped) const override
    {
        // Made now, put in place only once every file is judged; the path was
        // resolved in the plan, so a link put there since is refused.
        FileError error;
        if (!m_fs.writeNewFileBeside(path, after, mapped.newFile, error, Links::Refuse))
            mapped.failure = error;
    }

    std::unique_ptr<StreamedChange> streamChange(const QString &path) const override
    {
        return std::make_unique<WrittenStream>(m_fs, path);
    }

    bool recordBatch(const ReplyPlan &plan, const Batch &batch, FileError &error) override
    {
        for (const auto &[index, mapped] : batch)
            m_record.add(plan.files.at(index).name, mapped.fingerprint);
        return m_record.flush(error);
    }

    bool putInPlace(const PlannedFile &, MappedFile &mapped, const FileIdentity &judged,
        FileError &error) override
    {
        if (!mapped.newFile.isValid())
            return true;
        if (!m_release)
            m_release.emplace(m_releaseThreads, releaseGroup, waitingReleases);
        return m_fs.putNewFileInPlace(mapped.newFile, error, &judged, &*m_release);
    }

    // The record then holds exactly what the reply holds, and the query
    // directory goes unless the options keep it.
    bool finish(const ReplyPlan &plan, QMap<QString, ContentFingerprint> &current,
        FileError &error) override
    {
        if (!m_options.compileCommands)
            keepCompileCommandsRecord(current);
        return m_record.rewrite(current, error)
            && (m_options.keepQuery || m_fs.removeDirectoryTree(api::query(plan.api), error));
    }

private:
    // Keeps the record's entry of a compile_commands.json that this run does
    // not map but that still holds what it was given, or is away, so a later
    // run that maps it passes over it; the entry goes once the path holds
    // something else. Never fails: without the option the file is not ours.
    void keepCompileCommandsRecord(QMap<QString, ContentFingerprint> &current);

    FileSystem &m_fs;
    const PathResolver &m_resolver;
    MappedRecord &m_record;
    const RunOptions &m_options;
    // Beside the main thread, which puts the files in place; started with the
    // first file that replaces another.
    const int m_releaseThreads;
    std::optional<BackgroundWork> m_release;
};

void WritingSink::keepCompileCommandsRecord(QMap<QString, ContentFingerprint> &current)
{
    const QString &name = compileCommandsRecordName();
    if (!m_record.knows(name))
        return;
    PlannedFile file { name, QString(), ReplyFileKind::CompileCommands };
    const QString path = file.path(QString());
    PathKind kind;
    FileError error;
    // A link outside or to a directory, or a directory: something else is
    // there now, and a later run maps what comes afresh.
    if (!m_resolver.examine(path, kind, file.target, QStringLiteral("read"), error)
        || (kind != PathKind::RegularFile && kind != PathKind::Missing))
        return;
    // Away (missing, a link that leads nowhere) or unreadable: its entry says
    // what it was, for when it comes back.
    FileReader reader;
    ContentFingerprint fingerprint;
    if (kind == PathKind::Missing || !m_fs.openRegularFile(file.path(QString()), reader, error)
        || !fingerprintRead(reader, fingerprint, error)) {
        current.insert(name, m_record.latestOf(name));
        return;
    }
    if (m_record.holds(name, fingerprint))
        current.insert(name, fingerprint);
}

// What a dry run tells of a file mapped a piece at a time.
class ReportedStream final : public StreamedChange
{
public:
    explicit ReportedStream(qsizetype kept) : m_kept(kept), m_changes(kept) { }

    void before(const QByteArray &piece) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes.addBefore(piece);
        keep(m_before, piece);
    }

    bool after(QByteArrayView piece, FileError &) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes.addAfter(piece);
        keep(m_after, piece);
        return true;
    }

    bool finish(bool changed, MappedFile &mapped, FileError &) override
    {
        PathChanges changes = m_changes.finish();
        // A text that is not JSON has no strings to pair: taken whole, as
        // pathChangesBetween() takes it, where it was small enough to keep.
        if (m_before && m_after && !isJsonDocument(*m_before))
            changes = pathChangesBetween(*m_before, *m_after, m_kept);
        if (changed)
            mapped.changes = std::move(changes);
        return true;
    }

private:
    static constexpr qsizetype keptTextBytes = 4 << 20;

    static void keep(std::optional<QByteArray> &text, QByteArrayView piece)
    {
        if (text && text->size() + piece.size() > keptTextBytes)
            text.reset();
        else if (text)
            *text += piece;
    }

    const qsizetype m_kept;
    std::mutex m_mutex; // before() and after() come from two threads
    PathChangeStream m_changes;
    std::optional<QByteArray> m_before = QByteArray();
    std::optional<QByteArray> m_after = QByteArray();
};

// A dry run's sink: it writes, removes and makes nothing, and tells in the
// report what a run would change.
class ReportingSink final : public ChangeSink
{
public:
    ReportingSink(int keptPathChanges, QList<FileChanges> &changes)
        : m_keptPathChanges(keptPathChanges), m_changes(changes)
    { }

    // A dry run leaves no lock file behind. Removing one that it made would
    // race with runs that wait on it (on Windows nothing tells them it went),
    // so it makes none. A run that starts meanwhile may then replace files
    // while it reads them: each is read old or new, whole, and nothing changes.
    RunLock::IfMissing lockIfMissing() const override { return RunLock::IfMissing::Pass; }

    bool removeStaleFiles(const QStringList &, FileError &) override { return true; }

    // As a run, and the old and the new text parsed to compare them.
    qint64 bytesHeldPerByte() const override { return writtenBytesHeldPerByte + 8; }

    void keep(const QString &, const QByteArray &before, const QByteArray &after,
        MappedFile &mapped) const override
    {
        mapped.changes = pathChangesBetween(before, after, m_keptPathChanges);
    }

    std::unique_ptr<StreamedChange> streamChange(const QString &) const override
    {
        return std::make_unique<ReportedStream>(m_keptPathChanges);
    }

    bool recordBatch(const ReplyPlan &, const Batch &, FileError &) override { return true; }

    bool putInPlace(
        const PlannedFile &file, MappedFile &mapped, const FileIdentity &, FileError &) override
    {
        if (mapped.changes)
            m_changes.append({ file.shownName(), std::move(*mapped.changes) });
        return true;
    }

    // The record and the query directory are left.
    bool finish(const ReplyPlan &, QMap<QString, ContentFingerprint> &, FileError &) override
    {
        return true;
    }

private:
    const int m_keptPathChanges;
    QList<FileChanges> &m_changes;
};

// Stage two, on the pool: every file is read and judged, and one to map is
// mapped and its new text handed to the sink, but nothing is put in place.
// It reads the plan and the record and changes neither.
class Judge
{
public:
    Judge(const ReplyPlan &plan, const MappedRecord &record, const MappingPaths &paths,
        FileSystem &fileSystem, const ChangeSink &sink, const RunOptions &options, int threads)
        : m_plan(plan), m_record(record), m_paths(paths), m_fs(fileSystem), m_sink(sink),
          m_options(options), m_threads(threads)
    { }

    // The outcome of every file, by index in the plan. False, with nothing
    // changed, at the first file that cannot be read or is damaged, when the
    // record cannot vouch for an entry point because it has lost files that
    // were mapped, or when it was mapped with other paths.
    bool judgeFiles(std::vector<FileOutcome> &outcomes, FileError &error) const;

private:
    // Files first ... first + count - 1: each read, judged and, if it is to
    // be mapped, mapped; the content checks of small files hashed together.
    std::vector<FileOutcome> judgeAndMapGroup(int first, int count, MemoryBudget &budget) const;
    // One file read (`bytes`): its state, with the SHA3-256 of its bytes
    // where `digest` is given, and its mapping.
    void judgeRead(const PlannedFile &file, const QByteArray &bytes, bool vouched,
        const QByteArray *digest, FileOutcome &outcome) const;
    // A file too large to read whole (RunOptions::streamedFileBytes), open in `reader`: read,
    // judged and mapped a piece at a time where that can tell, else read whole.
    void judgeStreamed(const PlannedFile &file, FileReader &reader, FileOutcome &outcome) const;
    // The mapping pass over it: false where only the whole text can tell.
    bool mapStreamed(const PlannedFile &file, FileReader &reader, FileOutcome &outcome) const;
    MappedFile map(const PlannedFile &file, const QByteArray &bytes) const;
    // The rest of map() once `text` is mapText()'s result (`mappable`).
    MappedFile mapped(
        const PlannedFile &file, const QByteArray &bytes, bool mappable, QByteArray text) const;
    // Turns the bytes of a reply file into the bytes to write back.
    bool mapText(const QString &kindName, QByteArray &text) const;

    const ReplyPlan &m_plan;
    const MappedRecord &m_record;
    const MappingPaths &m_paths;
    FileSystem &m_fs;
    const ChangeSink &m_sink;
    const RunOptions &m_options;
    const int m_threads;
};

bool Judge::judgeFiles(std::vector<FileOutcome> &outcomes, FileError &error) const
{
    const QList<PlannedFile> &files = m_plan.files;
    MemoryBudget budget(workBudgetBytes);
    // Groups as large as the lanes that hash several files at once, while
    // every thread still gets a few groups.
    const int lanes = sha3Lanes(bestSha3Path());
    const int group = std::clamp(int(files.size()) / (4 * m_threads), 1, lanes);
    GroupedWork<FileOutcome> work(int(files.size()), group, m_threads, workWindow,
        [this, &budget](int first, int count) { return judgeAndMapGroup(first, count, budget); });
    // Files mapped with host paths that nothing tells (their hash), files
    // that show these host paths (the record, or their text), and the first
    // file that mapping changes.
    const PlannedFile *mappedByHash = nullptr;
    bool mappedWithThese = false;
    const PlannedFile *firstChanged = nullptr;
    bool vouched = false;
    for (int i = 0; i < files.size(); ++i) {
        FileOutcome outcome = work.take(i);
        const Judgement &judgement = outcome.judgement;
        const PlannedFile &file = files.at(i);
        if (judgement.failure) {
            error = *judgement.failure;
            return false;
        }
        if (judgement.state == MappingState::Damaged) {
            error = { QStringLiteral("map"), m_plan.pathOf(file),
                QStringLiteral("it is neither what CMake wrote nor a mapped file (empty, cut "
                               "short or not JSON); remove .cmake/api/v1/reply and "
                               ".cmake/api/v1/korvane-mapped, then configure again") };
            return false;
        }
        const bool hashNamed = !contentHashInName(file.kindName()).isEmpty();
        if (judgement.state == MappingState::MappedByContent && hashNamed && !mappedByHash)
            mappedByHash = &file;
        mappedWithThese = mappedWithThese || judgement.state == MappingState::Vouched
            || (judgement.state == MappingState::MappedByContent && !hashNamed);
        vouched = vouched || judgement.state == MappingState::Vouched;
        // Mapping it changes no byte: no harm, whatever it holds.
        if (judgement.state == MappingState::ToMap && outcome.mapped.changed && file.sameAs < 0
            && !firstChanged)
            firstChanged = &file;
        outcomes.push_back(std::move(outcome));
    }
    // Mapped with other host paths: mapping the rest with these would mix the
    // two for good, as CMake keeps every file it would write again.
    // A record that names no arguments cannot tell either.
    const std::optional<QStringList> &recorded = m_record.recordedArguments();
    const QStringList arguments = runArguments(m_paths);
    if (vouched && (!recorded || !mapAlike(*recorded, arguments))) {
        error = { QStringLiteral("map"), api::reply(api::directory()),
            (recorded ? u"it was mapped with " + describeArguments(*recorded) + u", not "
                      : QStringLiteral("the record .cmake/api/v1/korvane-mapped does not name "
                                       "the host paths it was mapped with, so it cannot tell "
                                       "them from "))
                + describeArguments(arguments)
                + u"; to map it with these, remove .cmake/api/v1/reply and "
                  u".cmake/api/v1/korvane-mapped, then configure again" };
        return false;
    }
    // Files that were mapped with host paths that nothing tells, and nothing
    // that shows these: mapping more with these may mix two sets for good.
    if (mappedByHash && !mappedWithThese && firstChanged) {
        const QString mapped = m_plan.pathOf(*mappedByHash);
        error = m_record.wasFound()
            ? FileError { QStringLiteral("map"), m_plan.pathOf(*firstChanged),
                  u"the record .cmake/api/v1/korvane-mapped has lost files that were mapped ("
                      + mapped
                      + u" is one), so it cannot tell whether they were mapped with these host "
                        u"paths; remove .cmake/api/v1/reply and .cmake/api/v1/korvane-mapped, "
                        u"then configure again" }
            : FileError { QStringLiteral("map"), mapped,
                  QStringLiteral(
                      "its content no longer has the hash that its name gives, so it was changed "
                      "since CMake wrote it, and there is no record .cmake/api/v1/korvane-mapped "
                      "to tell with what; remove .cmake/api/v1/reply, then configure again") };
        return false;
    }
    return true;
}

std::vector<FileOutcome> Judge::judgeAndMapGroup(int first, int count, MemoryBudget &budget) const
{
    std::vector<FileOutcome> outcomes(static_cast<size_t>(count));
    // Small files whose content is to be checked wait, read, to be hashed side
    // by side with the group's others; each holds its reservation till then.
    struct Waiting
    {
        size_t index;
        FileContent content;
        std::unique_ptr<BudgetReservation> reservation;
    };
    std::vector<Waiting> waiting;
    const auto judgeWaiting = [&] {
        QList<QByteArrayView> bytes;
        for (const Waiting &file : waiting)
            bytes.append(file.content.bytes);
        const QList<QByteArray> digests = sha3Digests(bytes);
        for (size_t i = 0; i < waiting.size(); ++i) {
            const PlannedFile &file = m_plan.files.at(first + int(waiting[i].index));
            judgeRead(file, waiting[i].content.bytes, false, &digests.at(qsizetype(i)),
                outcomes[waiting[i].index]);
        }
        waiting.clear();
    };
    const qint64 perByte = m_sink.bytesHeldPerByte();
    for (size_t k = 0; k < outcomes.size(); ++k) {
        const PlannedFile &file = m_plan.files.at(first + int(k));
        if (file.sameAs >= 0)
            continue;
        Judgement &judgement = outcomes[k].judgement;
        // Its bytes, and the new ones while they are made. A reservation that
        // would wait first lets the waiting files go, so that a thread that
        // waits holds nothing.
        auto reservation = std::make_unique<BudgetReservation>(budget);
        const auto reserve = [&](qint64 bytes) {
            if (waiting.empty() || !reservation->tryReserve(bytes)) {
                judgeWaiting();
                reservation->reserve(bytes);
            }
        };
        FileError error;
        FileReader reader;
        if (!m_fs.openRegularFile(m_plan.pathOf(file), reader, error)) {
            judgement.failure = error;
            continue;
        }
        const qint64 size = reader.identity().size;
        // A sink that holds more of a file read whole (a dry run parses the
        // old and the new text) streams it from a smaller size, so that no
        // file read whole holds more than in a run.
        if (size * perByte > m_options.streamedFileBytes * writtenBytesHeldPerByte) {
            reserve(streamWindowBytes);
            judgeStreamed(file, reader, outcomes[k]);
            continue;
        }
        reserve(perByte * size);
        FileContent content;
        content.identity = reader.identity();
        if (!reader.read(qsizetype(size), content.bytes, error)) {
            judgement.failure = error;
            continue;
        }
        reader.close();
        judgement.identity = content.identity;
        // The record vouches for a file that holds what it was given, at the
        // cost of a fingerprint; only where it does not is the content looked
        // at.
        bool vouched = false;
        if (m_record.knows(file.name)) {
            judgement.fingerprint = fingerprintOf(content.bytes);
            vouched = m_record.holds(file.name, judgement.fingerprint);
        }
        if (count > 1 && needsContentDigest(vouched, file.kindName())
            && content.bytes.size() < concurrentCheckBytes) {
            waiting.push_back({ k, std::move(content), std::move(reservation) });
            continue;
        }
        judgeRead(file, content.bytes, vouched, nullptr, outcomes[k]);
    }
    judgeWaiting();
    return outcomes;
}

void Judge::judgeRead(const PlannedFile &file, const QByteArray &bytes, bool vouched,
    const QByteArray *digest, FileOutcome &outcome) const
{
    Judgement &judgement = outcome.judgement;
    // A large file named after its content is mapped while its hash is
    // checked on another thread, and the mapping kept only where the check
    // finds CMake's bytes: the time is the longer of the two, not their sum.
    std::optional<std::pair<bool, QByteArray>> early;
    if (digest) {
        judgement.state
            = mappingStateOf(vouched, file.kindName(), file.kind, bytes, m_paths, *digest);
    } else if (needsContentDigest(vouched, file.kindName())
        && bytes.size() >= concurrentCheckBytes) {
        Sha3Task check(bytes);
        QByteArray text = bytes;
        const bool mappable = mapText(file.kindName(), text);
        judgement.state
            = mappingStateOf(vouched, file.kindName(), file.kind, bytes, m_paths, check.digest());
        early.emplace(mappable, std::move(text));
    } else {
        judgement.state = mappingStateOf(vouched, file.kindName(), file.kind, bytes, m_paths);
    }
    if (judgement.state == MappingState::MappedByContent && judgement.fingerprint.size < 0)
        judgement.fingerprint = fingerprintOf(bytes);
    if (judgement.state == MappingState::ToMap && early)
        outcome.mapped = mapped(file, bytes, early->first, std::move(early->second));
    else if (judgement.state == MappingState::ToMap)
        outcome.mapped = map(file, bytes);
}

// A reply file's text mapped as it is read: the whole-text mapping of
// mapText(), a piece at a time.
class StreamMapper
{
public:
    enum class Outcome
    {
        Mapped,
        NotCache, // a cache reply's name, not its content
        CannotStream, // only the whole text can be mapped
    };

    StreamMapper(const MappingPaths &paths, const QString &kindName, int threads)
    {
        if (kindName.startsWith(u"cache-", Qt::CaseSensitive))
            m_cache.emplace(paths, threads);
        else
            m_text.emplace(paths, qsizetype(1) << 20, std::min(threads, mostTextThreads));
    }

    // Appends to `out` the new bytes of `raw` and those before it that are
    // ready, in order; false once it cannot go on.
    bool add(QByteArrayView raw, QByteArrayList &out)
    {
        if (m_text) {
            m_text->add(raw, out);
            return true;
        }
        if (m_stopped)
            return false;
        m_normalized.clear();
        m_normalizer.add(raw, m_normalized);
        m_stopped = !m_cache->add(m_normalized, m_cacheOut);
        takeCache(out);
        return !m_stopped;
    }

    Outcome finish(QByteArrayList &out)
    {
        if (m_text) {
            m_text->finish(out);
            return Outcome::Mapped;
        }
        if (!m_stopped) {
            m_normalized.clear();
            m_normalizer.finish(m_normalized);
            m_stopped = !m_cache->add(m_normalized, m_cacheOut);
        }
        const CacheReplyStream::Outcome outcome = m_cache->finish(m_cacheOut);
        takeCache(out);
        switch (outcome) {
        case CacheReplyStream::Outcome::Mapped:
            return Outcome::Mapped;
        case CacheReplyStream::Outcome::NotCache:
            return Outcome::NotCache;
        case CacheReplyStream::Outcome::CannotStream:
            break;
        }
        return Outcome::CannotStream;
    }

private:
    // The cache rewrite's output so far, with the system's line ends.
    void takeCache(QByteArrayList &out)
    {
        if (!m_cacheOut.isEmpty())
            out.append(withNativeLineEnds(std::exchange(m_cacheOut, {})));
    }

    std::optional<ReplyTextStream> m_text;
    std::optional<CacheReplyStream> m_cache;
    ReplyNormalizer m_normalizer;
    QByteArray m_normalized;
    QByteArray m_cacheOut;
    bool m_stopped = false;
};

void Judge::judgeStreamed(const PlannedFile &file, FileReader &reader, FileOutcome &outcome) const
{
    Judgement &judgement = outcome.judgement;
    judgement.identity = reader.identity();
    const QString path = m_plan.pathOf(file);
    FileError error;
    const auto reopen = [&] {
        if (!m_fs.openRegularFile(path, reader, error))
            return false;
        if (reader.identity() == judgement.identity)
            return true;
        error = { QStringLiteral("read"), path,
            QStringLiteral("the file changed while it was read") };
        return false;
    };
    // The record vouches for a file that holds what it was given, at the cost
    // of reading it once; only where it does not is it mapped.
    if (m_record.knows(file.name)) {
        if (!fingerprintRead(reader, judgement.fingerprint, error, m_options.pieceBytes)) {
            judgement.failure = error;
            return;
        }
        if (m_record.holds(file.name, judgement.fingerprint)) {
            judgement.state = MappingState::Vouched;
            return;
        }
        if (!reopen()) {
            judgement.failure = error;
            return;
        }
    }
    if (mapStreamed(file, reader, outcome))
        return;
    // Rare: a hash-named file without CMake's bytes, a text that shows a host
    // path, a cache reply laid out otherwise. Read whole, as a small file is.
    const FileIdentity identity = judgement.identity;
    outcome = FileOutcome();
    outcome.judgement.identity = identity;
    FileContent content;
    if (!m_fs.readRegularFile(path, content, error, {})) {
        outcome.judgement.failure = error;
        return;
    }
    if (!(content.identity == outcome.judgement.identity)) {
        outcome.judgement.failure = FileError { QStringLiteral("read"), path,
            QStringLiteral("the file changed while it was read") };
        return;
    }
    bool vouched = false;
    if (m_record.knows(file.name)) {
        outcome.judgement.fingerprint = fingerprintOf(content.bytes);
        vouched = m_record.holds(file.name, outcome.judgement.fingerprint);
    }
    judgeRead(file, content.bytes, vouched, nullptr, outcome);
}

bool Judge::mapStreamed(const PlannedFile &file, FileReader &reader, FileOutcome &outcome) const
{
    Judgement &judgement = outcome.judgement;
    MappedFile &mapped = outcome.mapped;
    const QString path = m_plan.pathOf(file);
    StreamedState state(file.kindName(), file.kind, m_paths);
    FingerprintStream before(judgement.identity.size);
    StreamMapper mapper(m_paths, file.kindName(), m_threads);
    const std::unique_ptr<StreamedChange> change = m_sink.streamChange(path);
    // The comparing of the old bytes with the new is shared by this thread and
    // the writing one.
    std::mutex sameMutex;
    SameBytes same;
    FileError error;
    // A piece is read into again once its holders let it go, so that the
    // reading writes into memory that the processor's cache holds.
    std::array<QByteArray, 6> pieces;
    std::size_t next = 0;
    // The new bytes are compared and written on a thread of their own, so
    // that the writing goes on beside the reading on this one.
    FileError writeError;
    std::atomic<bool> writeFailed { false };
    PieceThread writingThread([&](const QByteArray &mappedPiece) {
        if (writeFailed)
            return;
        {
            std::lock_guard<std::mutex> lock(sameMutex);
            same.addAfter(mappedPiece);
        }
        if (!change->after(mappedPiece, writeError))
            writeFailed = true;
    });
    // The mapping runs on a thread of its own too; what it makes goes to the
    // writing in order. The old bytes reach the change from here, so that
    // they are never far ahead of the new ones (a dry run holds what waits).
    bool mapping = true; // its thread's until it ends
    PieceThread mappingThread([&](const QByteArray &raw) {
        change->before(raw);
        if (!mapping)
            return;
        QByteArrayList mappedPieces;
        mapping = mapper.add(raw, mappedPieces);
        for (QByteArray &mappedPiece : mappedPieces)
            writingThread.add(std::move(mappedPiece));
    });
    for (;;) {
        QByteArray &piece = pieces[next++ % pieces.size()];
        if (!reader.read(m_options.pieceBytes, piece, error)) {
            judgement.failure = error;
            return true;
        }
        if (piece.isEmpty() || writeFailed)
            break;
        state.add(piece);
        {
            std::lock_guard<std::mutex> lock(sameMutex);
            // Only a file that mapping leaves as it is needs the fingerprint
            // of its bytes: the record then takes it for the new content too.
            if (!same.differs())
                before.add(piece);
            same.addBefore(piece);
        }
        mappingThread.add(piece);
    }
    mappingThread.finish();
    if (writeFailed) {
        writingThread.finish();
        mapped.failure = writeError;
        return true;
    }
    reader.close();
    const std::optional<MappingState> known = state.finish();
    if (!known)
        return false;
    judgement.state = *known;
    if (judgement.state != MappingState::ToMap)
        return true; // damaged: nothing more to know
    QByteArrayList out;
    const StreamMapper::Outcome mapperOutcome = mapper.finish(out);
    if (mapperOutcome == StreamMapper::Outcome::CannotStream)
        return false;
    if (mapperOutcome == StreamMapper::Outcome::NotCache) {
        mapped.failure = FileError { QStringLiteral("map"), path,
            QStringLiteral("not a JSON object of the \"cache\" kind") };
        return true;
    }
    for (QByteArray &mappedPiece : out)
        writingThread.add(std::move(mappedPiece));
    writingThread.finish();
    if (writeFailed) {
        mapped.failure = writeError;
        return true;
    }
    mapped.changed = !same.same();
    mapped.size = judgement.identity.size;
    if (!mapped.changed)
        mapped.fingerprint = before.result();
    if (!change->finish(mapped.changed, mapped, error))
        mapped.failure = error;
    return true;
}

MappedFile Judge::map(const PlannedFile &file, const QByteArray &bytes) const
{
    QByteArray text = bytes;
    const bool mappable = mapText(file.kindName(), text);
    return mapped(file, bytes, mappable, std::move(text));
}

MappedFile Judge::mapped(
    const PlannedFile &file, const QByteArray &bytes, bool mappable, QByteArray text) const
{
    MappedFile mapped;
    if (!mappable) {
        mapped.failure = FileError { QStringLiteral("map"), m_plan.pathOf(file),
            QStringLiteral("not a JSON object of the \"cache\" kind") };
        return mapped;
    }
    mapped.fingerprint = fingerprintOf(text);
    mapped.size = text.size();
    mapped.changed = text != bytes;
    if (mapped.changed)
        m_sink.keep(m_plan.pathOf(file), bytes, text, mapped);
    return mapped;
}

bool Judge::mapText(const QString &kindName, QByteArray &text) const
{
    text = normalizedReplyBytes(std::move(text));
    if (kindName.startsWith(u"cache-", Qt::CaseSensitive)) {
        if (!mapCacheReply(m_paths, text, m_threads))
            return false;
    } else {
        mapReplyUtf8(m_paths, text);
    }
    text = withNativeLineEnds(std::move(text));
    return true;
}

// Stage three, on the main thread: the results in plan order, the new files
// through the sink a batch at a time; a file that could not be mapped stops it
// there, with the files before it in place.
class PutInPlace
{
public:
    PutInPlace(const ReplyPlan &plan, std::vector<FileOutcome> &outcomes, ChangeSink &sink,
        ReplyPassReport &report)
        : m_plan(plan), m_outcomes(outcomes), m_sink(sink), m_report(report)
    { }

    bool putFilesInPlace(FileError &error);
    // What the reply holds once the files are in place, by name.
    QMap<QString, ContentFingerprint> &current() { return m_current; }

private:
    bool putBatchInPlace(FileError &error);

    const ReplyPlan &m_plan;
    std::vector<FileOutcome> &m_outcomes; // by index in the plan
    ChangeSink &m_sink;
    ReplyPassReport &m_report;
    BatchPolicy m_policy { batchFiles, batchBytes };
    Batch m_batch;
    QMap<QString, ContentFingerprint> m_current;
};

bool PutInPlace::putFilesInPlace(FileError &error)
{
    // Files that are not mapped join m_current as they come; mapped ones go
    // in place a batch at a time.
    const QList<PlannedFile> &files = m_plan.files;
    for (int i = 0; i < files.size(); ++i) {
        const PlannedFile &file = files.at(i);
        if (file.sameAs >= 0) {
            // The file's first name must be in place to tell what it holds.
            if (!m_batch.empty() && !putBatchInPlace(error))
                return false;
            const auto known = m_current.constFind(files.at(file.sameAs).name);
            if (known != m_current.cend())
                m_current.insert(file.name, *known);
            continue;
        }
        FileOutcome &outcome = m_outcomes.at(size_t(i));
        if (outcome.judgement.state != MappingState::ToMap) {
            m_current.insert(file.name, outcome.judgement.fingerprint);
            ++m_report.alreadyMappedFiles;
            continue;
        }
        const bool entryPoint = file.kind == ReplyFileKind::EntryPoint;
        if (m_policy.closesBefore(entryPoint) && !putBatchInPlace(error))
            return false;
        if (outcome.mapped.failure) {
            // The files before it stay mapped: they go in place first.
            error = *outcome.mapped.failure;
            FileError batchError;
            if (!m_batch.empty() && !putBatchInPlace(batchError))
                error = batchError;
            return false;
        }
        const qint64 size = outcome.mapped.size;
        m_batch.emplace_back(i, std::move(outcome.mapped));
        if (m_policy.add(entryPoint, size) && !putBatchInPlace(error))
            return false;
    }
    return m_batch.empty() || putBatchInPlace(error);
}

bool PutInPlace::putBatchInPlace(FileError &error)
{
    Batch batch = std::exchange(m_batch, {});
    m_policy.clear();
    if (!m_sink.recordBatch(m_plan, batch, error))
        return false;
    for (auto &[index, mapped] : batch) {
        const PlannedFile &file = m_plan.files.at(index);
        if (!m_sink.putInPlace(
                file, mapped, m_outcomes.at(size_t(index)).judgement.identity, error))
            return false;
        ++(mapped.changed ? m_report.mappedFiles : m_report.unchangedFiles);
        m_current.insert(file.name, mapped.fingerprint);
    }
    return true;
}

// The pass: the plan, then judging, putting in place and the last step, each
// a stage of its own over what the one before made.
bool runPass(const MappingPaths &paths, const RunOptions &options, FileSystem &fileSystem,
    ReplyPassReport &report, FileError &error)
{
    QString buildDirectory;
    if (!fileSystem.canonicalPathOf(QStringLiteral("."), buildDirectory, error))
        return false;
    const PathResolver resolver(fileSystem, buildDirectory);
    Planner planner(fileSystem, resolver, options.compileCommands);
    if (!planner.locate(error))
        return false;

    const int threads = options.jobs > 0 ? options.jobs : std::max(1, QThread::idealThreadCount());
    MappedRecord record(fileSystem);
    WritingSink writing(fileSystem, resolver, record, options, threads);
    ReportingSink reporting(options.keptPathChanges, report.changes);
    ChangeSink &sink = options.dryRun ? static_cast<ChangeSink &>(reporting) : writing;

    // A caller that holds the lock keeps it for the whole pass.
    RunLock lock;
    if ((!options.lockHeld
            && !lock.acquire(
                api::lock(planner.plan().api), lockWaitMilliseconds, error, sink.lockIfMissing()))
        || !planner.listFiles(error) || !record.load(planner.plan().record, error))
        return false;
    record.setArguments(runArguments(paths));
    if (!planner.findStaleFiles(error))
        return false;
    const ReplyPlan plan = planner.take();
    if (!sink.removeStaleFiles(plan.staleFiles, error))
        return false;

    std::vector<FileOutcome> outcomes;
    if (!Judge(plan, record, paths, fileSystem, sink, options, threads).judgeFiles(outcomes, error))
        return false;
    PutInPlace putInPlace(plan, outcomes, sink, report);
    return putInPlace.putFilesInPlace(error) && sink.finish(plan, putInPlace.current(), error);
}

} // namespace

bool isEntryPoint(QStringView name)
{
    return name.startsWith(u"index-", Qt::CaseSensitive)
        || name.startsWith(u"error-", Qt::CaseSensitive);
}

bool replyExists(FileSystem *fileSystem)
{
    FileSystem &fs = fileSystem ? *fileSystem : FileSystem::real();
    const QString reply = api::reply(api::directory());
    PathKind kind = PathKind::Missing;
    FileError error;
    // What cannot be examined may be there: the pass then tells what failed.
    if (!fs.pathKindOf(reply, kind, error)
        || (kind == PathKind::SymbolicLink && !fs.targetKindOf(reply, kind, error)))
        return true;
    return kind != PathKind::Missing;
}

bool mapReply(const MappingPaths &paths, const RunOptions &options, ReplyPassReport *report,
    FileSystem *fileSystem)
{
    ReplyPassReport passReport;
    FileError error;
    const bool mapped
        = runPass(paths, options, fileSystem ? *fileSystem : FileSystem::real(), passReport, error);
    if (!mapped) {
        passReport.failure = error.text();
        passReport.failureDetails = error.details;
    }
    if (report)
        *report = std::move(passReport);
    return mapped;
}

QString runLockPath(const QString &buildDirectory)
{
    return buildDirectory + u'/' + api::lock(api::directory());
}
