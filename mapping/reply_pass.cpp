#include "reply_pass.h"

#include "cache_reply.h"
#include "mapped_record.h"
#include "reply_file.h"
#include "rewrite_rules.h"
#include "run_lock.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>

#include <algorithm>
#include <utility>

namespace {

// The places of CMake's file API below the build directory, each spelt once.
namespace api {

const QString &directory()
{
    static const QString path = QStringLiteral(".cmake/api/v1");
    return path;
}

QString reply()
{
    return directory() + u"/reply";
}

QString query()
{
    return directory() + u"/query";
}

// The record of mapped files; users keep it under this name.
QString record()
{
    return directory() + u"/korvane-mapped";
}

QString lock()
{
    return directory() + u"/korvane.lock";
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

// How long a run waits for another one in the same build directory to end.
constexpr int lockWaitMilliseconds = 30000;

// The 20 hexadecimal digits that end the name of a reply file that CMake
// names after its content ("codemodel-v2-<digits>.json"), or nothing.
QByteArray contentHashInName(const QString &name)
{
    constexpr qsizetype digits = 20;
    const QLatin1StringView suffix(".json");
    if (!name.endsWith(suffix) || name.size() < digits + suffix.size() + 2)
        return {};
    const qsizetype start = name.size() - suffix.size() - digits;
    const QStringView hash = QStringView(name).sliced(start, digits);
    const bool isHex = std::all_of(hash.begin(), hash.end(),
        [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
    return isHex && name.at(start - 1) == u'-' ? hash.toLatin1() : QByteArray();
}

// True when `content` still has the hash its name was given: it is what
// CMake wrote. Hashed as the bytes lie on disk, as CMake hashes them.
bool hasNamedHash(const QByteArray &content, const QByteArray &hash)
{
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha3_256);
    return digest.toHex().startsWith(hash);
}

// One file of the listing, with the path it is read and written through: the
// path in the reply directory, or for a link the file it leads to.
struct ReplyEntry
{
    QString name; // in the reply directory
    QString path;
    QString canonicalPath; // tells two names of one file apart
    QString kindName; // the name of the file mapped, which tells its kind
};

// One pass over the reply directory. It maps each file at most once: files
// that are mapped already are left alone, and so is a link to a file that the
// pass has already mapped under another name.
class ReplyPass
{
public:
    ReplyPass(const MappingPaths &paths, const RunOptions &options)
        : m_paths(paths), m_options(options)
    { }

    bool run();
    ReplyPassReport &report() { return m_report; }

private:
    struct Replacement
    {
        QString path;
        QByteArray content;
        FileIdentity identity;
    };

    bool fail(const FileError &error)
    {
        m_report.failure = error.text();
        return false;
    }
    bool fail(const QString &operation, const QString &path, const QString &reason)
    {
        return fail(FileError { operation, path, reason });
    }

    // `canonical` is where `path` leads, every link followed; false unless
    // that is inside the build directory. `operation` names what was refused.
    bool resolveInsideBuild(const QString &path, const QString &operation, QString &canonical);
    bool takeLock(RunLock &lock);
    bool listReply();
    // Points `file` at the file that the link at its path leads to, which must
    // be inside the build directory. False at a failure; `nowhere` when it
    // leads nowhere or to a directory.
    bool followLink(ReplyEntry &file, bool &nowhere);
    bool loadRecord();
    bool removeStaleTemporaryFiles();

    // Maps one listed file, or passes over it when it holds host paths
    // already. False at a failure, once the files before it are written.
    bool mapReplyFile(const ReplyEntry &entry);

    // The same for compile_commands.json in the current directory; a missing
    // one is no failure.
    bool mapCompileCommands();
    // Keeps the record's entry of a compile_commands.json that this run does
    // not map but that still holds what it was given, so a later run that maps
    // it passes over it.
    bool keepCompileCommandsRecord();

    // Writes the files mapped so far, their record entries first. Files are
    // written in batches, so that one write records a whole batch.
    bool writePending();
    // After a failure: the files mapped before it are written all the same,
    // as they stay mapped, and the failure reported stays the first one.
    bool writePendingAfterFailure()
    {
        const QString failure = m_report.failure;
        writePending();
        m_report.failure = failure;
        return false;
    }
    bool failAfterPending(const FileError &error)
    {
        fail(error);
        return writePendingAfterFailure();
    }

    bool mapText(const QString &kindName, QByteArray &text) const;

    const MappingPaths &m_paths;
    const RunOptions &m_options;
    QString m_buildDirectory; // canonical
    QString m_canonicalReply;
    QList<ReplyEntry> m_files; // in name order, case ignored
    QStringList m_staleFiles; // left by a killed run
    MappedRecord m_record;
    QMap<QString, ContentFingerprint> m_current; // by name in the reply directory
    QHash<QString, ContentFingerprint> m_doneTargets; // by canonical path
    QList<Replacement> m_pending;
    qsizetype m_pendingBytes = 0;
    ReplyPassReport m_report;
};

bool ReplyPass::run()
{
    FileError error;
    if (!canonicalPathOf(QStringLiteral("."), m_buildDirectory, error))
        return fail(error);
    QString apiDirectory;
    if (!resolveInsideBuild(api::directory(), QStringLiteral("use"), apiDirectory))
        return false;

    RunLock lock;
    if (!takeLock(lock) || !listReply() || !loadRecord() || !removeStaleTemporaryFiles())
        return false;

    for (const ReplyEntry &entry : std::as_const(m_files)) {
        if (!isEntryPoint(entry.name) && !mapReplyFile(entry))
            return false;
    }
    if (!(m_options.compileCommands ? mapCompileCommands() : keepCompileCommandsRecord()))
        return writePendingAfterFailure();
    if (!writePending())
        return false;
    for (const ReplyEntry &entry : std::as_const(m_files)) {
        if (isEntryPoint(entry.name) && !mapReplyFile(entry))
            return false;
    }
    if (!writePending())
        return false;
    if (!m_record.rewrite(m_current, error)
        || (!m_options.keepQuery && !removeDirectoryTree(api::query(), error)))
        return fail(error);
    return true;
}

bool ReplyPass::resolveInsideBuild(
    const QString &path, const QString &operation, QString &canonical)
{
    FileError error;
    if (!canonicalPathOf(path, canonical, error))
        return fail(error);
    return isInsideDirectory(canonical, m_buildDirectory)
        || fail(operation, path, QStringLiteral("it leads outside the build directory"));
}

bool ReplyPass::takeLock(RunLock &lock)
{
    FileError error;
    return lock.acquire(api::lock(), lockWaitMilliseconds, error) || fail(error);
}

bool ReplyPass::listReply()
{
    FileError error;
    PathKind kind;
    if (!pathKindOf(api::reply(), kind, error))
        return fail(error);
    // Nothing there, or a file: nothing to map.
    if (kind == PathKind::SymbolicLink && !targetKindOf(api::reply(), kind, error))
        return fail(error);
    if (kind != PathKind::Directory)
        return true;
    if (!resolveInsideBuild(api::reply(), QStringLiteral("use"), m_canonicalReply))
        return false;

    QList<DirectoryEntry> entries;
    if (!listDirectory(api::reply(), entries, error))
        return fail(error);
    for (const DirectoryEntry &entry : std::as_const(entries)) {
        const QString path = api::reply() + u'/' + entry.name;
        if (isTemporaryFileName(entry.name)) {
            if (entry.kind == DirectoryEntry::RegularFile)
                m_staleFiles.append(path);
            continue;
        }
        if (!entry.nameIsUtf8)
            return fail(QStringLiteral("map"), path, QStringLiteral("the name is not valid UTF-8"));
        if (entry.kind == DirectoryEntry::Other || entry.hidden || entry.name.startsWith(u'.'))
            continue;
        ReplyEntry file { entry.name, path, m_canonicalReply + u'/' + entry.name, entry.name };
        bool nowhere = false;
        if (entry.kind == DirectoryEntry::SymbolicLink && !followLink(file, nowhere))
            return false;
        // A link that leads nowhere or to a directory is no reply file.
        if (nowhere)
            continue;
        m_files.append(std::move(file));
    }
    std::sort(m_files.begin(), m_files.end(), [](const ReplyEntry &a, const ReplyEntry &b) {
        const int order = a.name.compare(b.name, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a.name < b.name;
    });
    return true;
}

bool ReplyPass::followLink(ReplyEntry &file, bool &nowhere)
{
    FileError error;
    PathKind targetKind;
    if (!targetKindOf(file.path, targetKind, error))
        return fail(error);
    nowhere = targetKind == PathKind::Missing || targetKind == PathKind::Directory;
    if (nowhere)
        return true;
    if (targetKind != PathKind::RegularFile)
        return fail(QStringLiteral("read"), file.path,
            QStringLiteral("it leads to something other than a regular file"));
    if (!resolveInsideBuild(file.path, QStringLiteral("map"), file.canonicalPath))
        return false;
    file.path = file.canonicalPath;
    file.kindName = file.canonicalPath.mid(file.canonicalPath.lastIndexOf(u'/') + 1);
    return true;
}

bool ReplyPass::loadRecord()
{
    FileError error;
    QString path = api::record();
    PathKind kind;
    if (!pathKindOf(path, kind, error))
        return fail(error);
    if (kind == PathKind::SymbolicLink
        && !resolveInsideBuild(api::record(), QStringLiteral("use"), path))
        return false;
    return m_record.load(path, error) || fail(error);
}

// Only a run that holds the lock gets here, so no other run is writing them.
bool ReplyPass::removeStaleTemporaryFiles()
{
    FileError error;
    // The new file for compile_commands.json is made beside it.
    QStringList directories { api::directory() };
    if (m_options.compileCommands)
        directories.append(QStringLiteral("."));
    for (const QString &directory : std::as_const(directories)) {
        QList<DirectoryEntry> entries;
        if (!listDirectory(directory, entries, error))
            return fail(error);
        for (const DirectoryEntry &entry : std::as_const(entries)) {
            if (entry.kind == DirectoryEntry::RegularFile && isTemporaryFileName(entry.name))
                m_staleFiles.append(directory + u'/' + entry.name);
        }
    }
    for (const QString &path : std::as_const(m_staleFiles)) {
        if (!removeFile(path, error))
            return fail(error);
    }
    return true;
}

bool ReplyPass::mapReplyFile(const ReplyEntry &entry)
{
    const auto done = m_doneTargets.constFind(entry.canonicalPath);
    if (done != m_doneTargets.cend()) {
        m_current.insert(entry.name, *done);
        return true;
    }

    // Opened for writing too: a file that cannot be written fails here, before
    // any work, unless it holds host paths already.
    // A failure still writes the files before this one, as they stay mapped.
    FileError error;
    FileContent file;
    if (!readRegularFile(entry.path, file, error, true))
        return failAfterPending(error);

    // The record vouches for a file that holds what it was given, at the cost
    // of a fingerprint. Where it does not, a hash-named file's own content
    // tells: CMake's bytes still have the hash, mapped bytes no longer do.
    ContentFingerprint fingerprint;
    if (m_record.knows(entry.name))
        fingerprint = fingerprintOf(file.bytes);
    bool mapped = m_record.holds(entry.name, fingerprint);
    const QByteArray hash = contentHashInName(entry.kindName);
    if (!mapped && !hash.isEmpty())
        mapped = !hasNamedHash(file.bytes, hash);
    if (!mapped) {
        if (!file.writable)
            return failAfterPending({ QStringLiteral("write"), entry.path, file.whyNotWritable });
        if (!mapText(entry.kindName, file.bytes))
            return failAfterPending({ QStringLiteral("map"), entry.path,
                QStringLiteral("not a JSON object of the \"cache\" kind") });
        fingerprint = fingerprintOf(file.bytes);
        m_record.add(entry.name, fingerprint);
        m_pendingBytes += file.bytes.size();
        m_pending.append({ entry.path, std::move(file.bytes), file.identity });
        ++m_report.mappedFiles;
    } else {
        if (fingerprint.size < 0)
            fingerprint = fingerprintOf(file.bytes);
        ++m_report.alreadyMappedFiles;
    }
    m_current.insert(entry.name, fingerprint);
    m_doneTargets.insert(entry.canonicalPath, fingerprint);
    constexpr qsizetype batchFiles = 256;
    constexpr qsizetype batchBytes = 16 << 20;
    return (m_pending.size() < batchFiles && m_pendingBytes < batchBytes) || writePending();
}

bool ReplyPass::mapCompileCommands()
{
    ReplyEntry file { compileCommandsRecordName(), compileCommandsPath(),
        m_buildDirectory + u'/' + compileCommandsPath(), compileCommandsPath() };
    FileError error;
    PathKind kind;
    if (!pathKindOf(file.path, kind, error))
        return fail(error);
    if (kind == PathKind::Missing)
        return true;
    bool nowhere = false;
    if (kind == PathKind::SymbolicLink && !followLink(file, nowhere))
        return false;
    if (nowhere)
        return fail(QStringLiteral("read"), file.path,
            QStringLiteral("it leads nowhere or to a directory"));
    return mapReplyFile(file);
}

bool ReplyPass::keepCompileCommandsRecord()
{
    const QString &name = compileCommandsRecordName();
    if (!m_record.knows(name))
        return true;
    FileError error;
    PathKind kind;
    if (!pathKindOf(compileCommandsPath(), kind, error))
        return fail(error);
    if (kind == PathKind::Missing)
        return true;
    // Unread, its entry would be lost, and a later run would map it again.
    FileContent file;
    if (!readRegularFile(compileCommandsPath(), file, error))
        return fail(error);
    const ContentFingerprint fingerprint = fingerprintOf(file.bytes);
    if (m_record.holds(name, fingerprint))
        m_current.insert(name, fingerprint);
    return true;
}

bool ReplyPass::writePending()
{
    const QList<Replacement> pending = std::exchange(m_pending, {});
    m_pendingBytes = 0;
    if (pending.isEmpty())
        return true;
    FileError error;
    if (!m_record.flush(error))
        return fail(error);
    for (const Replacement &replacement : pending) {
        if (!replaceFileContent(
                replacement.path, replacement.content, error, &replacement.identity))
            return fail(error);
    }
    return true;
}

// Turns the bytes of a reply file into the bytes to write back.
bool ReplyPass::mapText(const QString &kindName, QByteArray &text) const
{
    text = normalizedReplyBytes(std::move(text));
    if (kindName.startsWith(u"cache-", Qt::CaseSensitive)) {
        if (!mapCacheReply(m_paths, text))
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
    return QFile::exists(api::reply());
}

bool mapReply(const MappingPaths &paths, const RunOptions &options, ReplyPassReport *report)
{
    ReplyPass pass(paths, options);
    const bool mapped = pass.run();
    if (report)
        *report = std::move(pass.report());
    return mapped;
}
