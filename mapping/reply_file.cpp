#include "reply_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

#include <filesystem>
#include <system_error>
#include <utility>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

bool writeAll(QFile &file, const QByteArray &data)
{
    return file.write(data) == data.size() && file.flush();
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

#ifdef Q_OS_WIN
std::wstring windowsPath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Gives `replacement` the read-only attribute when `target` has it, and carries
// over nothing else: the replacement keeps the access rules its directory hands
// down, as `target` got them when it was made. (An access list made from mode
// bits could grant more: every writable file reports 666.)
bool applyAttributes(const QString &target, const QString &replacement)
{
    const DWORD attributes = GetFileAttributesW(windowsPath(target).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!(attributes & FILE_ATTRIBUTE_READONLY))
        return true;
    const std::wstring path = windowsPath(replacement);
    const DWORD own = GetFileAttributesW(path.c_str());
    return own != INVALID_FILE_ATTRIBUTES
        && SetFileAttributesW(path.c_str(), own | FILE_ATTRIBUTE_READONLY);
}

// How often and how long apart a rename that another process blocks is tried.
constexpr int renameAttempts = 20;
constexpr DWORD renameRetryMilliseconds = 50;

// Renames `from` over `to`. A process that holds `to` open (an IDE reading the
// reply) makes the rename fail with a sharing violation or a denied access
// until it lets go, so it is tried again for about a second, as CMake does with
// its own renames. A read-only `to` loses the attribute for the rename and gets
// it back when the rename fails.
bool renameWithRetry(const QString &from, const QString &to)
{
    const std::wstring source = windowsPath(from);
    const std::wstring destination = windowsPath(to);
    const DWORD attributes = GetFileAttributesW(destination.c_str());
    const bool readOnly
        = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
    if (readOnly
        && !SetFileAttributesW(destination.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)))
        return false;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING))
            return true;
        const DWORD error = GetLastError();
        const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED
            || error == ERROR_LOCK_VIOLATION;
        if (!held || attempt == renameAttempts)
            break;
        Sleep(renameRetryMilliseconds);
    }
    if (readOnly)
        SetFileAttributesW(destination.c_str(), attributes);
    return false;
}
#endif

#ifndef Q_OS_WIN
std::filesystem::path nativePath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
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
#endif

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
#ifdef Q_OS_WIN
    // libstdc++ takes no file for a symbolic link on Windows; Qt reads the
    // reparse point.
    const QFileInfo info(path);
    const QString target = info.isSymbolicLink() ? info.canonicalFilePath() : path;
    if (target.isEmpty() || !QFileInfo::exists(target))
        return false;
#else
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
#endif

    // A new name beside the target, made with O_EXCL; a clash tries another.
    const qsizetype slash = target.lastIndexOf(u'/');
    const QString stem
        = target.left(slash + 1) + u'.' + QStringView(target).mid(slash + 1) + u".korvane-";
    QFile replacement;
    constexpr QIODevice::OpenMode newFile
        = QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered;
    for (int attempt = 0;; ++attempt) {
        replacement.setFileName(stem + QString::number(QRandomGenerator::global()->generate(), 36));
#ifdef Q_OS_WIN
        if (replacement.open(newFile))
#else
        if (replacement.open(newFile, permissions))
#endif
            break;
        if (attempt == 16 || !QFileInfo::exists(replacement.fileName()))
            return overwriteInPlace(target, content);
    }
    const auto discard = [&replacement] {
        replacement.close();
#ifdef Q_OS_WIN
        SetFileAttributesW(windowsPath(replacement.fileName()).c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
        replacement.remove();
        return false;
    };
#ifdef Q_OS_WIN
    if (!writeAll(replacement, content))
        return discard();
#else
    // Created under the umask: the permissions are set again in full.
    if (!writeAll(replacement, content) || !replacement.setPermissions(permissions))
        return discard();
#endif
    replacement.close();
    if (replacement.error() != QFileDevice::NoError)
        return discard();

#ifdef Q_OS_WIN
    if (!applyAttributes(target, replacement.fileName())
        || !renameWithRetry(replacement.fileName(), target))
        return discard();
#else
    std::filesystem::rename(nativePath(replacement.fileName()), nativePath(target), error);
    if (error)
        return discard();
#endif
    return true;
}
