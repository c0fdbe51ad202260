#include "reply_file.h"

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryFile>

#include <filesystem>
#include <system_error>

namespace {

bool writeAll(QFile &file, const QByteArray &data)
{
    return file.write(data) == data.size() && file.flush();
}

std::filesystem::path nativePath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

// The fallback for a directory that takes no new file. The old bytes fit in the
// space the file already has, so putting them back does not run out of room.
bool overwriteInPlace(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray original = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    if (file.seek(0) && writeAll(file, content) && file.resize(content.size()))
        return true;
    file.unsetError();
    if (file.seek(0) && writeAll(file, original))
        file.resize(original.size());
    return false;
}

} // namespace

QByteArray normalizedReplyBytes(QByteArray raw)
{
    if (raw.contains('\r'))
        raw.removeIf([](char c) { return c == '\r'; });
    if (raw.isValidUtf8()) {
        if (raw.startsWith("\xEF\xBB\xBF"))
            raw.remove(0, 3);
        return raw;
    }
    // Decoded in slices, each ending in front of an ASCII byte: no malformed
    // sequence reaches across one, so the slices decode as the whole would.
    constexpr qsizetype sliceSize = 1 << 20;
    QByteArray normalized;
    normalized.reserve(raw.size() + raw.size() / 2);
    for (qsizetype start = 0; start < raw.size();) {
        qsizetype end = std::min(raw.size(), start + sliceSize);
        while (end < raw.size() && uchar(raw.at(end)) >= 0x80)
            ++end;
        normalized += QString::fromUtf8(QByteArrayView(raw).sliced(start, end - start)).toUtf8();
        start = end;
    }
    return normalized;
}

QByteArray withNativeLineEnds(QByteArray text)
{
#ifdef Q_OS_WIN
    text.replace("\n", "\r\n");
#endif
    return text;
}

bool replaceFileContent(const QString &path, const QByteArray &content)
{
    const QFileInfo link(path);
    const QString target = link.isSymLink() ? link.canonicalFilePath() : path;
    if (target.isEmpty())
        return false;
    // A file that cannot be opened for writing fails, although a rename could
    // still replace it.
    QFile existing(target);
    if (!existing.open(QIODevice::ReadWrite))
        return false;
    const QFileDevice::Permissions permissions = existing.permissions();
    existing.close();

    const QFileInfo targetInfo(target);
    QTemporaryFile replacement(targetInfo.absolutePath() + u"/." + targetInfo.fileName()
                               + u".korvane-XXXXXX");
    if (!replacement.open())
        return overwriteInPlace(target, content);
    if (!writeAll(replacement, content) || !replacement.setPermissions(permissions))
        return false;
    const QString replacementPath = replacement.fileName();
    replacement.close();
    if (replacement.error() != QFileDevice::NoError)
        return false;

    std::error_code error;
    std::filesystem::rename(nativePath(replacementPath), nativePath(target), error);
    if (error)
        return false;
    replacement.setAutoRemove(false);
    return true;
}
