#include "reply_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <unistd.h>
#endif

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

// The bits that QFileDevice::Permissions can carry, as QFile would report them.
QFileDevice::Permissions qtPermissions(std::filesystem::perms mode)
{
    using std::filesystem::perms;
    constexpr std::pair<perms, QFileDevice::Permissions> bits[] = {
        { perms::owner_read, QFileDevice::ReadOwner | QFileDevice::ReadUser },
        { perms::owner_write, QFileDevice::WriteOwner | QFileDevice::WriteUser },
        { perms::owner_exec, QFileDevice::ExeOwner | QFileDevice::ExeUser },
        { perms::group_read, QFileDevice::ReadGroup },
        { perms::group_write, QFileDevice::WriteGroup },
        { perms::group_exec, QFileDevice::ExeGroup },
        { perms::others_read, QFileDevice::ReadOther },
        { perms::others_write, QFileDevice::WriteOther },
        { perms::others_exec, QFileDevice::ExeOther },
    };
    QFileDevice::Permissions result;
    for (const auto &[bit, flags] : bits) {
        if ((mode & bit) != perms::none)
            result |= flags;
    }
    return result;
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

QByteArray withCrLfLineEnds(const QByteArray &text)
{
    // One pass into a buffer of the final size: QByteArray::replace moves the
    // tail again for every batch of line ends.
    const qsizetype lines = text.count('\n');
    if (lines == 0)
        return text;
    QByteArray out(text.size() + lines, Qt::Uninitialized);
    char *to = out.data();
    for (const char c : text) {
        if (c == '\n')
            *to++ = '\r';
        *to++ = c;
    }
    return out;
}

bool replaceFileContent(const QString &path, const QByteArray &content)
{
    // One lstat gives the mode; only a link pays for resolving its target.
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::symlink_status(nativePath(path), error);
    const bool isLink = !error && std::filesystem::is_symlink(status);
    const QString target = isLink ? QFileInfo(path).canonicalFilePath() : path;
    if (target.isEmpty())
        return false;
    if (error || isLink)
        status = std::filesystem::status(nativePath(target), error);
    if (error)
        return false;
    const QFileDevice::Permissions permissions = qtPermissions(status.permissions());

    // A new name beside the target, made with O_EXCL; a clash tries another.
    const qsizetype slash = target.lastIndexOf(u'/');
    const QString stem
        = target.left(slash + 1) + u'.' + QStringView(target).mid(slash + 1) + u".korvane-";
    QFile replacement;
    for (int attempt = 0;; ++attempt) {
        replacement.setFileName(stem + QString::number(QRandomGenerator::global()->generate(), 36));
        if (replacement.open(
                QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered, permissions))
            break;
        if (attempt == 16 || !QFileInfo::exists(replacement.fileName()))
            return overwriteInPlace(target, content);
    }
    const auto discard = [&replacement] {
        replacement.close();
        replacement.remove();
        return false;
    };
    // Created under the umask: the permissions are set again in full.
    if (!writeAll(replacement, content) || !replacement.setPermissions(permissions))
        return discard();
    replacement.close();
    if (replacement.error() != QFileDevice::NoError)
        return discard();

    if (!putInPlace(replacement.fileName(), target))
        return discard();
    return true;
}

bool putInPlace(const QString &newFile, const QString &target, Replacement how)
{
#ifdef Q_OS_LINUX
    if (how == Replacement::Exchange) {
        const QByteArray from = QFile::encodeName(newFile);
        const QByteArray to = QFile::encodeName(target);
        const auto exchange = [&from, &to] {
            return renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE)
                == 0;
        };
        if (exchange()) {
            // The old file is now under the new file's name. One that cannot
            // be unlinked (a directory put there since) is given its name back.
            return unlink(from.constData()) == 0 || !exchange();
        }
        // A file system without the exchange, or a target gone since it was
        // read: the rename does what it does everywhere else.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOENT)
            return false;
    }
#else
    Q_UNUSED(how);
#endif
    std::error_code error;
    std::filesystem::rename(nativePath(newFile), nativePath(target), error);
    return !error;
}
