#include "reply_pass.h"

#include "cache_reply.h"
#include "file_system.h"
#include "mapped_record.h"
#include "mapping_state.h"
#include "ordered_work.h"
#include "reply_file.h"
#include "rewrite_rules.h"
#include "run_lock.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QThread>

#include <algorithm>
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

// What a mapping depends on, as the record keeps it.
QStringList runArguments(const MappingPaths &paths)
{
    QStringList arguments { paths.sysrootPath, paths.workspacePath };
    for (const PathMapping &mapping : paths.userMappings)
        arguments << mapping.from << mapping.to;
    return arguments;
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
constexpr qint64 workBudgetBytes = 8 << 20;
// How many files a batch puts in place after one write of their record
// entries, and how far the threads may work ahead of the main thread.
constexpr int batchFiles = 256;
constexpr qint64 batchBytes = 16 << 20;
constexpr int workWindow = 2 * batchFiles;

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
};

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
    NewFile newFile; // none when mapping changed nothing
    qint64 size = 0;
    std::optional<PathChanges> changes; // in a dry run, when mapping changed it
};

// What the pool made of one file: its judgement and, for a file to map, its
// new content, written beside it but not yet in place.
struct FileOutcome
{
    Judgement judgement;
    MappedFile mapped;
};

// Files mapped and about to go in place, by index in the plan.
using Batch = std::vector<std::pair<int, MappedFile>>;

// One pass over the reply directory in three stages: plan (lock, list,
// follow links, read the record), judge every file (read on the pool and
// tell whether it is mapped, before any file changes), then map on the pool
// and put the new files in place in listing order, durable and in batches.
class ReplyPass
{
public:
    ReplyPass(const MappingPaths &paths, const RunOptions &options, FileSystem &fileSystem)
        : m_paths(paths), m_options(options), m_fs(fileSystem),
          m_threads(options.jobs > 0 ? options.jobs : std::max(1, QThread::idealThreadCount())),
          m_record(fileSystem)
    { }

    bool run();
    ReplyPassReport &report() { return m_report; }

private:
    bool fail(const FileError &error)
    {
        m_report.failure = error.text();
        m_report.failureDetails = error.details;
        return false;
    }
    bool fail(const QString &operation, const QString &path, const QString &reason)
    {
        return fail(FileError { operation, path, reason });
    }

    // `canonical` is where `path` leads, every link followed; false unless
    // that is inside the build directory. `operation` names what was refused.
    bool resolveInsideBuild(const QString &path, const QString &operation, QString &canonical);
    // `path` where no directory on the way to it, nor itself, is a link, else
    // its canonical path `canonical`: every call that reads or writes refuses
    // a path with a link on the way, and the relative paths keep messages short.
    QString withoutLinks(const QString &path, const QString &canonical) const;
    QString pathOf(const PlannedFile &file) const { return file.path(m_reply); }
    bool takeLock(RunLock &lock);

    // Stage one.
    bool planReply();
    bool planCompileCommands();
    // What is at `path`, a link followed when it leads inside the build
    // directory, for every place that may be a link (reply files, the record,
    // compile_commands.json): `target` is then the canonical path of the file
    // it leads to (else empty). `kind` is Missing also for a link that leads
    // nowhere, Directory for one to a directory. `operation` names what a
    // link outside would be refused.
    bool examine(const QString &path, PathKind &kind, QString &target, const QString &operation);
    bool loadRecord();
    bool removeStaleTemporaryFiles();

    // Stage two, on the pool: every file is read and judged, and one to map is
    // mapped and its new file written beside it, but nothing is put in place.
    // False, with nothing changed, at the first file that cannot be read or is
    // damaged, when the record cannot vouch for an entry point because it has
    // lost files that were mapped, or when it was mapped with other paths.
    bool judgeFiles();
    FileOutcome judgeAndMap(const PlannedFile &file);
    MappedFile map(const PlannedFile &file, const QByteArray &bytes);

    // Stage three, on the main thread: the new files go in place in plan
    // order, a batch at a time, durable; a file that could not be mapped
    // stops it there.
    bool putInPlaceInOrder();
    bool putBatchInPlace(Batch &batch);
    void reportBatch(Batch &batch);
    bool mapText(const QString &kindName, QByteArray &text) const;

    // Keeps the record's entry of a compile_commands.json that this run does
    // not map but that still holds what it was given, so a later run that maps
    // it passes over it. Never fails: without the option the file is not ours.
    void keepCompileCommandsRecord();

    const MappingPaths &m_paths;
    const RunOptions &m_options;
    FileSystem &m_fs;
    const int m_threads;
    QString m_buildDirectory; // canonical
    // The API and reply directories, with no link on the way (withoutLinks()).
    QString m_api;
    QString m_reply;
    QString m_canonicalReply;
    QList<PlannedFile> m_files; // the order in which they are put in place
    QStringList m_staleFiles; // left by a killed run
    QStringList m_targetDirectories; // where links lead: new files are made there
    MappedRecord m_record;
    std::vector<FileOutcome> m_outcomes; // by index in m_files
    QMap<QString, ContentFingerprint> m_current; // by name in the reply directory
    MemoryBudget m_workBudget { workBudgetBytes };
    ReplyPassReport m_report;
};

bool ReplyPass::run()
{
    FileError error;
    if (!m_fs.canonicalPathOf(QStringLiteral("."), m_buildDirectory, error))
        return fail(error);
    QString apiDirectory;
    if (!resolveInsideBuild(api::directory(), QStringLiteral("use"), apiDirectory))
        return false;
    m_api = withoutLinks(api::directory(), apiDirectory);

    RunLock lock;
    if (!takeLock(lock) || !planReply() || !loadRecord() || !removeStaleTemporaryFiles()
        || !judgeFiles() || !putInPlaceInOrder())
        return false;
    // All that follows writes.
    if (m_options.dryRun)
        return true;
    if (!m_options.compileCommands)
        keepCompileCommandsRecord();
    if (!m_record.rewrite(m_current, error)
        || (!m_options.keepQuery && !m_fs.removeDirectoryTree(api::query(m_api), error)))
        return fail(error);
    return true;
}

bool ReplyPass::resolveInsideBuild(
    const QString &path, const QString &operation, QString &canonical)
{
    FileError error;
    if (!m_fs.canonicalPathOf(path, canonical, error))
        return fail(error);
    return isInsideDirectory(canonical, m_buildDirectory)
        || fail(operation, path, QStringLiteral("it leads outside the build directory"));
}

QString ReplyPass::withoutLinks(const QString &path, const QString &canonical) const
{
    const bool relative = QDir::isRelativePath(path);
    return canonical == (relative ? m_buildDirectory + u'/' + path : path) ? path : canonical;
}

bool ReplyPass::takeLock(RunLock &lock)
{
    FileError error;
    // A dry run leaves no lock file behind. Removing one that it made would
    // race with runs that wait on it (on Windows nothing tells them it went),
    // so it makes none. A run that starts meanwhile may then replace files
    // while it reads them: each is read old or new, whole, and nothing changes.
    const auto ifMissing = m_options.dryRun ? RunLock::IfMissing::Pass : RunLock::IfMissing::Make;
    return lock.acquire(api::lock(m_api), lockWaitMilliseconds, error, ifMissing) || fail(error);
}

bool ReplyPass::examine(
    const QString &path, PathKind &kind, QString &target, const QString &operation)
{
    FileError error;
    target.clear();
    if (!m_fs.pathKindOf(path, kind, error))
        return fail(error);
    if (kind != PathKind::SymbolicLink)
        return true;
    if (!m_fs.targetKindOf(path, kind, error))
        return fail(error);
    if (kind == PathKind::Missing || kind == PathKind::Directory)
        return true;
    if (kind != PathKind::RegularFile)
        return fail(QStringLiteral("read"), path,
            QStringLiteral("it leads to something other than a regular file"));
    if (!resolveInsideBuild(path, operation, target))
        return false;
    m_targetDirectories.append(target.left(target.lastIndexOf(u'/')));
    return true;
}

bool ReplyPass::planReply()
{
    FileError error;
    PathKind kind;
    const QString reply = api::reply(m_api);
    if (!m_fs.pathKindOf(reply, kind, error))
        return fail(error);
    // Nothing there, or a file: nothing to map.
    if (kind == PathKind::SymbolicLink && !m_fs.targetKindOf(reply, kind, error))
        return fail(error);
    if (kind == PathKind::Directory) {
        if (!resolveInsideBuild(reply, QStringLiteral("use"), m_canonicalReply))
            return false;
        m_reply = withoutLinks(reply, m_canonicalReply);
        QList<DirectoryEntry> entries;
        if (!m_fs.listDirectory(m_reply, entries, error))
            return fail(error);
        for (const DirectoryEntry &entry : std::as_const(entries)) {
            const QString path = m_reply + u'/' + entry.name;
            if (isTemporaryFileName(entry.name)) {
                if (entry.kind == DirectoryEntry::RegularFile)
                    m_staleFiles.append(path);
                continue;
            }
            if (!entry.nameIsUtf8)
                return fail(
                    QStringLiteral("map"), path, QStringLiteral("the name is not valid UTF-8"));
            if (entry.kind == DirectoryEntry::Other || entry.hidden || entry.name.startsWith(u'.'))
                continue;
            PlannedFile file { entry.name, QString() };
            PathKind targetKind = PathKind::RegularFile;
            if (entry.kind == DirectoryEntry::SymbolicLink
                && !examine(pathOf(file), targetKind, file.target, QStringLiteral("map")))
                return false;
            // A link that leads nowhere or to a directory is no reply file.
            if (targetKind != PathKind::RegularFile)
                continue;
            file.kind
                = isEntryPoint(entry.name) ? ReplyFileKind::EntryPoint : ReplyFileKind::Object;
            m_files.append(std::move(file));
        }
    }
    // Entry points last, so that a reader who finds one mapped finds every
    // file it names mapped; compile_commands.json just before them.
    std::sort(m_files.begin(), m_files.end(), [](const PlannedFile &a, const PlannedFile &b) {
        if (a.kind != b.kind)
            return a.kind == ReplyFileKind::Object;
        const int order = a.name.compare(b.name, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a.name < b.name;
    });
    if (m_options.compileCommands && !planCompileCommands())
        return false;
    // Two names of one file: only a link can make them, and the file is then
    // mapped once, under the name that comes first.
    const bool anyLink = std::any_of(m_files.cbegin(), m_files.cend(),
        [](const PlannedFile &file) { return !file.target.isEmpty(); });
    QHash<QString, int> firstOfTarget;
    for (int i = 0; anyLink && i < m_files.size(); ++i) {
        const PlannedFile &file = m_files.at(i);
        const QString canonical = !file.target.isEmpty() ? file.target
            : file.kind == ReplyFileKind::CompileCommands
            ? m_buildDirectory + u'/' + compileCommandsPath()
            : m_canonicalReply + u'/' + file.name;
        const auto first = firstOfTarget.constFind(canonical);
        if (first != firstOfTarget.cend())
            m_files[i].sameAs = *first;
        else
            firstOfTarget.insert(canonical, i);
    }
    return true;
}

bool ReplyPass::planCompileCommands()
{
    PlannedFile file { compileCommandsRecordName(), QString(), ReplyFileKind::CompileCommands };
    PathKind kind;
    if (!examine(pathOf(file), kind, file.target, QStringLiteral("map")))
        return false;
    if (kind == PathKind::Missing && file.target.isEmpty())
        return true;
    if (kind != PathKind::RegularFile)
        return fail(QStringLiteral("read"), pathOf(file),
            QStringLiteral("it leads nowhere or to a directory"));
    const auto firstEntryPoint = std::find_if(m_files.begin(), m_files.end(),
        [](const PlannedFile &f) { return f.kind == ReplyFileKind::EntryPoint; });
    m_files.insert(firstEntryPoint, std::move(file));
    return true;
}

bool ReplyPass::loadRecord()
{
    FileError error;
    PathKind kind;
    QString target;
    const QString record = api::record(m_api);
    if (!examine(record, kind, target, QStringLiteral("use")))
        return false;
    // A link that leads nowhere or to a directory fails the load.
    if (!m_record.load(target.isEmpty() ? record : target, error))
        return fail(error);
    m_record.setArguments(runArguments(m_paths));
    return true;
}

// Only a run that holds the lock gets here, so no other run is writing them.
bool ReplyPass::removeStaleTemporaryFiles()
{
    FileError error;
    // New files are made beside the files they replace: the record, the
    // reply files, compile_commands.json and the files that links lead to.
    QStringList directories { m_api, QStringLiteral(".") };
    for (const QString &directory : std::as_const(m_targetDirectories)) {
        if (directory != m_canonicalReply && !directories.contains(directory))
            directories.append(directory);
    }
    for (const QString &directory : std::as_const(directories)) {
        QList<DirectoryEntry> entries;
        if (!m_fs.listDirectory(directory, entries, error))
            return fail(error);
        for (const DirectoryEntry &entry : std::as_const(entries)) {
            if (entry.kind == DirectoryEntry::RegularFile && isTemporaryFileName(entry.name))
                m_staleFiles.append(directory + u'/' + entry.name);
        }
    }
    if (m_options.dryRun)
        return true;
    for (const QString &path : std::as_const(m_staleFiles)) {
        if (!m_fs.removeFile(path, error))
            return fail(error);
    }
    return true;
}

FileOutcome ReplyPass::judgeAndMap(const PlannedFile &file)
{
    FileOutcome outcome;
    Judgement &judgement = outcome.judgement;
    // Its bytes, and the new ones while they are made.
    BudgetReservation reservation(m_workBudget);
    FileError error;
    FileContent content;
    // A dry run parses the old and the new text as well, to compare them.
    const qint64 comparing = m_options.dryRun ? 8 : 0;
    if (!m_fs.readRegularFile(pathOf(file), content, error, [&reservation, comparing](qint64 size) {
            reservation.reserve((3 + comparing) * size);
        })) {
        judgement.failure = error;
        return outcome;
    }
    judgement.identity = content.identity;
    // The record vouches for a file that holds what it was given, at the cost
    // of a fingerprint; only where it does not is the content looked at.
    bool vouched = false;
    if (m_record.knows(file.name)) {
        judgement.fingerprint = fingerprintOf(content.bytes);
        vouched = m_record.holds(file.name, judgement.fingerprint);
    }
    judgement.state = mappingStateOf(vouched, file.kindName(), file.kind, content.bytes);
    if (judgement.state == MappingState::MappedByContent && judgement.fingerprint.size < 0)
        judgement.fingerprint = fingerprintOf(content.bytes);
    if (judgement.state == MappingState::ToMap)
        outcome.mapped = map(file, content.bytes);
    return outcome;
}

MappedFile ReplyPass::map(const PlannedFile &file, const QByteArray &bytes)
{
    MappedFile mapped;
    QByteArray text = bytes;
    if (!mapText(file.kindName(), text)) {
        mapped.failure = FileError { QStringLiteral("map"), pathOf(file),
            QStringLiteral("not a JSON object of the \"cache\" kind") };
        return mapped;
    }
    mapped.fingerprint = fingerprintOf(text);
    mapped.size = text.size();
    if (text == bytes)
        return mapped;
    if (m_options.dryRun) {
        mapped.changes = pathChangesBetween(bytes, text, m_options.keptPathChanges);
        return mapped;
    }
    // Made now, put in place only once every file is judged; the path was
    // resolved in the plan, so a link put there since is refused.
    FileError error;
    if (!m_fs.writeNewFileBeside(pathOf(file), text, mapped.newFile, error, Links::Refuse))
        mapped.failure = error;
    return mapped;
}

bool ReplyPass::judgeFiles()
{
    OrderedWork<FileOutcome> work(int(m_files.size()), m_threads, workWindow, [this](int index) {
        const PlannedFile &file = m_files.at(index);
        return file.sameAs >= 0 ? FileOutcome() : judgeAndMap(file);
    });
    const PlannedFile *lostEntryPoint = nullptr;
    bool mappedByContent = false;
    bool vouched = false;
    for (int i = 0; i < m_files.size(); ++i) {
        FileOutcome outcome = work.take(i);
        const Judgement &judgement = outcome.judgement;
        const PlannedFile &file = m_files.at(i);
        if (judgement.failure)
            return fail(*judgement.failure);
        if (judgement.state == MappingState::Damaged)
            return fail(QStringLiteral("map"), pathOf(file),
                QStringLiteral("it is neither what CMake wrote nor a mapped file (empty, cut "
                               "short or not JSON); remove .cmake/api/v1/reply and "
                               ".cmake/api/v1/korvane-mapped, then configure again"));
        mappedByContent = mappedByContent || judgement.state == MappingState::MappedByContent;
        vouched = vouched || judgement.state == MappingState::Vouched;
        if (judgement.state == MappingState::ToMap && file.sameAs < 0
            && contentHashInName(file.kindName()).isEmpty() && !lostEntryPoint)
            lostEntryPoint = &file;
        m_outcomes.push_back(std::move(outcome));
    }
    // Mapped with other host paths: mapping the rest with these would mix the
    // two for good, as CMake keeps every file it would write again.
    const std::optional<QStringList> &recorded = m_record.recordedArguments();
    if (vouched && recorded && *recorded != runArguments(m_paths))
        return fail(QStringLiteral("map"), api::reply(api::directory()),
            u"it was mapped with " + describeArguments(*recorded) + u", not "
                + describeArguments(runArguments(m_paths))
                + u"; to map it with these, remove .cmake/api/v1/reply and "
                  u".cmake/api/v1/korvane-mapped, then configure again");
    // Files that were mapped but that the record does not vouch for: it has
    // lost entries, and an index or compile_commands.json, which have no hash
    // to tell, may be mapped already.
    if (mappedByContent && lostEntryPoint)
        return fail(QStringLiteral("map"), pathOf(*lostEntryPoint),
            QStringLiteral("the record .cmake/api/v1/korvane-mapped has lost files that were "
                           "mapped, so it cannot tell whether this one is; remove "
                           ".cmake/api/v1/reply and .cmake/api/v1/korvane-mapped, then configure "
                           "again"));
    return true;
}

bool ReplyPass::putInPlaceInOrder()
{
    // Walks the plan in order: files that are not mapped join m_current as
    // they come; mapped ones go in place a batch at a time, and an entry
    // point never shares a batch with the files it names.
    Batch batch;
    qint64 bytesInBatch = 0;
    for (int i = 0; i < m_files.size(); ++i) {
        const PlannedFile &file = m_files.at(i);
        if (file.sameAs >= 0) {
            if (!batch.empty() && !putBatchInPlace(batch))
                return false;
            bytesInBatch = 0;
            const PlannedFile &first = m_files.at(file.sameAs);
            const auto known = m_current.constFind(first.name);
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
        const bool startsEntryPoints = file.kind == ReplyFileKind::EntryPoint && !batch.empty()
            && m_files.at(batch.back().first).kind != ReplyFileKind::EntryPoint;
        if (startsEntryPoints && !putBatchInPlace(batch))
            return false;
        if (outcome.mapped.failure) {
            // The files before it stay mapped: they go in place first.
            const FileError failure = *outcome.mapped.failure;
            if (!batch.empty())
                putBatchInPlace(batch);
            return fail(failure);
        }
        bytesInBatch += outcome.mapped.size;
        batch.emplace_back(i, std::move(outcome.mapped));
        if (batch.size() >= batchFiles || bytesInBatch >= batchBytes) {
            if (!putBatchInPlace(batch))
                return false;
            bytesInBatch = 0;
        }
    }
    return batch.empty() || putBatchInPlace(batch);
}

bool ReplyPass::putBatchInPlace(Batch &batch)
{
    if (m_options.dryRun) {
        reportBatch(batch);
        return true;
    }
    Batch files = std::exchange(batch, {});
    FileError error;
    for (const auto &[index, mapped] : files)
        m_record.add(m_files.at(index).name, mapped.fingerprint);
    if (!m_record.flush(error))
        return fail(error);
    for (auto &[index, mapped] : files) {
        const PlannedFile &file = m_files.at(index);
        if (mapped.newFile.isValid()) {
            if (!m_fs.putNewFileInPlace(
                    mapped.newFile, error, &m_outcomes.at(size_t(index)).judgement.identity))
                return fail(error);
            ++m_report.mappedFiles;
        } else {
            ++m_report.unchangedFiles;
        }
        m_current.insert(file.name, mapped.fingerprint);
    }
    return true;
}

void ReplyPass::reportBatch(Batch &batch)
{
    for (auto &[index, mapped] : std::exchange(batch, {})) {
        const PlannedFile &file = m_files.at(index);
        if (!mapped.changes) {
            ++m_report.unchangedFiles;
            continue;
        }
        ++m_report.mappedFiles;
        m_report.changes.append(
            { file.kind == ReplyFileKind::CompileCommands ? compileCommandsPath() : file.name,
                std::move(*mapped.changes) });
    }
}

void ReplyPass::keepCompileCommandsRecord()
{
    const QString &name = compileCommandsRecordName();
    if (!m_record.knows(name))
        return;
    PlannedFile file { name, QString(), ReplyFileKind::CompileCommands };
    PathKind kind;
    const QString failure = m_report.failure;
    const QString failureDetails = m_report.failureDetails;
    const bool examined = examine(pathOf(file), kind, file.target, QStringLiteral("read"));
    m_report.failure = failure;
    m_report.failureDetails = failureDetails;
    FileError error;
    FileContent content;
    // Missing, a link that leads nowhere, outside or to a directory, or a file
    // that cannot be read: its entry goes, and a later run maps it afresh.
    if (!examined || kind != PathKind::RegularFile
        || !m_fs.readRegularFile(pathOf(file), content, error, {}))
        return;
    const ContentFingerprint fingerprint = fingerprintOf(content.bytes);
    if (m_record.holds(name, fingerprint))
        m_current.insert(name, fingerprint);
}

// Turns the bytes of a reply file into the bytes to write back.
bool ReplyPass::mapText(const QString &kindName, QByteArray &text) const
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

} // namespace

bool isEntryPoint(QStringView name)
{
    return name.startsWith(u"index-", Qt::CaseSensitive)
        || name.startsWith(u"error-", Qt::CaseSensitive);
}

bool replyExists()
{
    return QFile::exists(api::reply(api::directory()));
}

bool mapReply(const MappingPaths &paths, const RunOptions &options, ReplyPassReport *report,
    FileSystem *fileSystem)
{
    ReplyPass pass(paths, options, fileSystem ? *fileSystem : FileSystem::real());
    const bool mapped = pass.run();
    if (report)
        *report = std::move(pass.report());
    return mapped;
}
