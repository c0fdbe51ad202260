#include "reply_pass.h"

#include "cache_reply.h"
#include "reply_file.h"
#include "rewrite_rules.h"

#include <QDir>
#include <QFile>

namespace {

const QString &replyDirectoryPath()
{
    static const QString path = QStringLiteral(".cmake/api/v1/reply");
    return path;
}

bool mapReplyFile(const MappingPaths &paths, const QDir &replyDirectory, const QString &name)
{
    const QString path = replyDirectory.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    file.close();

    text = normalizedReplyBytes(std::move(text));
    if (name.startsWith(u"cache-", Qt::CaseSensitive)) {
        if (!mapCacheReply(paths, text))
            return false;
    } else {
        mapReplyUtf8(paths, text);
    }
    return replaceFileContent(path, withNativeLineEnds(std::move(text)));
}

} // namespace

bool replyExists()
{
    return QFile::exists(replyDirectoryPath());
}

bool mapReply(const MappingPaths &paths)
{
    const QDir replyDirectory(replyDirectoryPath());
    const QStringList names =
        replyDirectory.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const bool indexPhase : { false, true }) {
        for (const QString &name : names) {
            if (name.startsWith(u"index-", Qt::CaseSensitive) == indexPhase
                && !mapReplyFile(paths, replyDirectory, name))
                return false;
        }
    }
    return QDir(QStringLiteral(".cmake/api/v1/query")).removeRecursively();
}
