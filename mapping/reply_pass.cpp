#include "reply_pass.h"

#include "cache_reply.h"
#include "mapped_record.h"
#include "reply_file.h"
#include "rewrite_rules.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>

#include <utility>

namespace {

const QString &replyDirectoryPath()
{
    static const QString path = QStringLiteral(".cmake/api/v1/reply");
    return path;
}

// One pass over the reply directory. It maps each file at most once: files the
// record shows as mapped are left alone, and so is a link to a file that the
// pass has already mapped under another name.
class ReplyPass
{
public:
    ReplyPass(const MappingPaths &paths, const QDir &replyDirectory)
        : m_paths(paths), m_replyDirectory(replyDirectory),
          m_canonicalDirectory(replyDirectory.canonicalPath()),
          m_record(QStringLiteral(".cmake/api/v1/korvane-mapped"))
    { }

    // Maps one listed file, or passes over it when it holds what it was given
    // before. False at a failure, once the files before it are written.
    bool mapReplyFile(const QFileInfo &info);
    bool mapReplyFiles(const QFileInfoList &files);

    // The same for compile_commands.json in the current directory; a missing
    // one is no failure.
    bool mapCompileCommands();
    // Keeps the record's entry of a compile_commands.json that this run does
    // not map but that still holds what it was given, so a later run that maps
    // it passes over it.
    void keepCompileCommandsRecord();

    // Writes the files mapped so far, their record entries first. Files are
    // written in batches, so that one write records a whole batch.
    bool writePending();

    // Leaves the record holding exactly the files now in the reply.
    bool finish() { return writePending() && m_record.rewrite(m_current); }

private:
    struct Replacement
    {
        QString path;
        QByteArray content;
    };

    // `recordName` is the file's path from the reply directory; `target` the
    // canonical path of what it names.
    bool mapFile(const QString &recordName, const QString &path, const QString &target);
    bool mapText(const QString &name, QByteArray &text) const;
    bool failAfterPending()
    {
        writePending();
        return false;
    }

    const MappingPaths &m_paths;
    const QDir &m_replyDirectory;
    const QString m_canonicalDirectory;
    MappedRecord m_record;
    QMap<QString, ContentFingerprint> m_current; // by record name
    QHash<QString, ContentFingerprint> m_doneTargets; // by canonical path
    QList<Replacement> m_pending;
    qsizetype m_pendingBytes = 0;
};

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

bool ReplyPass::mapReplyFile(const QFileInfo &info)
{
    const QString name = info.fileName();
    return mapFile(name, m_replyDirectory.filePath(name),
        info.isSymbolicLink() ? info.canonicalFilePath() : m_canonicalDirectory + u'/' + name);
}

bool ReplyPass::mapReplyFiles(const QFileInfoList &files)
{
    for (const QFileInfo &file : files) {
        if (!mapReplyFile(file))
            return false;
    }
    return writePending();
}

bool ReplyPass::mapCompileCommands()
{
    const QFileInfo info(compileCommandsPath());
    if (!info.exists() && !info.isSymbolicLink())
        return true;
    return mapFile(compileCommandsRecordName(), compileCommandsPath(), info.canonicalFilePath());
}

void ReplyPass::keepCompileCommandsRecord()
{
    const QString &name = compileCommandsRecordName();
    if (!m_record.knows(name))
        return;
    QFile file(compileCommandsPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const ContentFingerprint fingerprint = fingerprintOf(file.readAll());
    if (file.error() == QFileDevice::NoError && m_record.holds(name, fingerprint))
        m_current.insert(name, fingerprint);
}

bool ReplyPass::mapFile(const QString &name, const QString &path, const QString &target)
{
    const auto done = m_doneTargets.constFind(target);
    if (done != m_doneTargets.cend()) {
        m_current.insert(name, *done);
        return true;
    }

    // Opened for writing too: a file that cannot be written fails here, before
    // any work, unless it holds what it was given when mapped before.
    // A failure still writes the files before this one, as they stay mapped.
    QFile file(path);
    const bool writable = file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly);
    if (!writable && !file.open(QIODevice::ReadOnly))
        return failAfterPending();
    QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return failAfterPending();
    file.close();

    ContentFingerprint fingerprint;
    if (m_record.knows(name))
        fingerprint = fingerprintOf(text);
    if (!m_record.holds(name, fingerprint)) {
        if (!writable || !mapText(name, text))
            return failAfterPending();
        fingerprint = fingerprintOf(text);
        m_record.add(name, fingerprint);
        m_pendingBytes += text.size();
        m_pending.append({ path, std::move(text) });
    }
    m_current.insert(name, fingerprint);
    m_doneTargets.insert(target, fingerprint);
    constexpr qsizetype batchFiles = 256;
    constexpr qsizetype batchBytes = 16 << 20;
    return (m_pending.size() < batchFiles && m_pendingBytes < batchBytes) || writePending();
}

bool ReplyPass::writePending()
{
    const QList<Replacement> pending = std::exchange(m_pending, {});
    m_pendingBytes = 0;
    if (pending.isEmpty())
        return true;
    if (!m_record.flush())
        return false;
    for (const Replacement &replacement : pending) {
        if (!replaceFileContent(replacement.path, replacement.content))
            return false;
    }
    return true;
}

// Turns the bytes of a reply file into the bytes to write back.
bool ReplyPass::mapText(const QString &name, QByteArray &text) const
{
    text = normalizedReplyBytes(std::move(text));
    if (name.startsWith(u"cache-", Qt::CaseSensitive)) {
        if (!mapCacheReply(m_paths, text))
            return false;
    } else {
        mapReplyUtf8(m_paths, text);
    }
    text = withNativeLineEnds(std::move(text));
    return true;
}

} // namespace

ReplyOrder replyFilesInOrder(const QFileInfoList &listing)
{
    ReplyOrder order;
    for (const QFileInfo &file : listing) {
        const QString name = file.fileName();
        const bool entryPoint = name.startsWith(u"index-", Qt::CaseSensitive)
            || name.startsWith(u"error-", Qt::CaseSensitive);
        (entryPoint ? order.entryPoints : order.others).append(file);
    }
    return order;
}

bool replyExists()
{
    return QFile::exists(replyDirectoryPath());
}

bool mapReply(const MappingPaths &paths, const RunOptions &options)
{
    const QDir replyDirectory(replyDirectoryPath());
    const ReplyOrder order = replyFilesInOrder(
        replyDirectory.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort));
    ReplyPass pass(paths, replyDirectory);
    for (const QFileInfo &file : order.others) {
        if (!pass.mapReplyFile(file))
            return false;
    }
    if (options.compileCommands) {
        if (!pass.mapCompileCommands())
            return false;
    } else {
        pass.keepCompileCommandsRecord();
    }
    if (!pass.writePending() || !pass.mapReplyFiles(order.entryPoints) || !pass.finish())
        return false;
    return options.keepQuery || QDir(QStringLiteral(".cmake/api/v1/query")).removeRecursively();
}
