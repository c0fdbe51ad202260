#include "reply_file.h"
#include "reply_file_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <qt_windows.h>

#include <filesystem>
#include <system_error>

// The file system on Windows: the portable reads, durability by
// FlushFileBuffers, the replacement by MoveFileEx (tried again while another
// process holds the file, carrying the read-only attribute), and links and
// junctions found by their reparse tag, which the C++ library of MinGW does
// not see.

using namespace ReplyFilePlatform;

namespace {

bool failWithLastError(FileError &error, const char *operation, const QString &path)
{
    return fail(error, operation, path, qt_error_string(int(GetLastError())));
}

// Whether `path` is a symbolic link or a junction. The MinGW C++ library takes
// either for what it leads to, so Windows is asked for the reparse tag.
bool isWindowsLink(const QString &path)
{
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(
        reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false; // the C++ library tells what is wrong
    FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        && (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK
            || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// Gives `replacement` the read-only attribute when `target` has it, and carries
// over nothing else: the replacement keeps the access rules its directory hands
// down, as `target` got them when it was made. (An access list made from mode
// bits could grant more: every writable file reports 666.)
bool applyAttributes(const QString &target, const QString &replacement, FileError &error)
{
    const DWORD attributes = GetFileAttributesW(nativePath(target).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A target gone since it was read has nothing to hand on.
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
            || failWithLastError(error, "examine", target);
    }
    if (!(attributes & FILE_ATTRIBUTE_READONLY))
        return true;
    const std::filesystem::path path = nativePath(replacement);
    const DWORD own = GetFileAttributesW(path.c_str());
    if (own == INVALID_FILE_ATTRIBUTES
        || !SetFileAttributesW(path.c_str(), own | FILE_ATTRIBUTE_READONLY))
        return failWithLastError(error, "set the attributes of", replacement);
    return true;
}

// How often and how long apart a rename that another process blocks is tried.
constexpr int renameAttempts = 20;
constexpr DWORD renameRetryMilliseconds = 50;

// Renames `from` over `to`. A process that holds `to` open (an IDE reading the
// reply) makes the rename fail with a sharing violation or a denied access
// until it lets go, so it is tried again for about a second, as CMake does with
// its own renames. A read-only `to` loses the attribute for the rename and gets
// it back when the rename fails.
bool renameWithRetry(const QString &from, const QString &to, FileError &error)
{
    const std::filesystem::path source = nativePath(from);
    const std::filesystem::path destination = nativePath(to);
    const DWORD attributes = GetFileAttributesW(destination.c_str());
    const bool readOnly
        = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
    if (readOnly
        && !SetFileAttributesW(destination.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)))
        return failWithLastError(error, "set the attributes of", to);
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING))
            return true;
        const DWORD code = GetLastError();
        const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED
            || code == ERROR_LOCK_VIOLATION;
        if (!held || attempt == renameAttempts)
            break;
        Sleep(renameRetryMilliseconds);
    }
    failWithLastError(error, "replace", to);
    if (readOnly)
        SetFileAttributesW(destination.c_str(), attributes);
    return false;
}

// Qt opens files by a Windows handle and gives none out, so the new file is
// opened once more to flush it.
bool flushToDisk(const QString &path, FileError &error)
{
    const QString nativeName = QDir::toNativeSeparators(path);
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(nativeName.utf16()),
        GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return failWithLastError(error, "sync", path);
    const bool flushed = FlushFileBuffers(handle);
    if (!flushed)
        failWithLastError(error, "sync", path);
    CloseHandle(handle);
    return flushed;
}

} // namespace

std::filesystem::path ReplyFilePlatform::nativePath(const QString &path)
{
    return std::filesystem::path(path.toStdWString());
}

QString ReplyFilePlatform::qtPath(const std::filesystem::path &path)
{
    return QString::fromStdWString(path.native());
}

qint64 largestReadableFile()
{
    static const qint64 largest = [] {
        MEMORYSTATUSEX status;
        status.dwLength = sizeof status;
        if (GlobalMemoryStatusEx(&status))
            return qint64(status.ullTotalPhys / 3);
        // Unknown memory: enough for any reply CMake writes.
        return qint64(1) << 31;
    }();
    return largest;
}

bool readRegularFile(
    const QString &path, FileContent &content, FileError &error, const ReadReservation &reserve)
{
    return readRegularFilePortable(path, content, error, reserve);
}

bool identityOf(const QString &path, FileIdentity &identity, FileError &error)
{
    return identityOfPortable(path, identity, error);
}

bool ReplyFilePlatform::startDurable(
    QFile &file, const QString &path, Durability how, FileError &error)
{
    Q_UNUSED(file);
    Q_UNUSED(how);
    return flushToDisk(path, error);
}

bool ReplyFilePlatform::waitsForWriteback(Durability how)
{
    Q_UNUSED(how);
    return false;
}

bool ReplyFilePlatform::finishDurable(
    QFile &file, const QString &path, Durability how, FileError &error)
{
    // startDurable() flushed it whole.
    Q_UNUSED(file);
    Q_UNUSED(path);
    Q_UNUSED(how);
    Q_UNUSED(error);
    return true;
}

bool waitUntilDurable(QFile &file, const QString &path, FileError &error, Durability how)
{
    if (!file.flush())
        return fail(error, "write", path, file.errorString());
    Q_UNUSED(how);
    return flushToDisk(path, error);
}

bool openWithoutFollowing(
    QFile &file, const QString &path, QIODevice::OpenMode mode, bool &created, FileError &error)
{
    if (isWindowsLink(path))
        return fail(error, "open", path, QStringLiteral("it is a symbolic link"));
    created = !QFileInfo::exists(path);
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered | mode)
        || fail(error, "open", path, file.errorString());
}

bool ReplyFilePlatform::isSymbolicLink(
    const QString &path, const std::filesystem::file_status &status)
{
    Q_UNUSED(status);
    return isWindowsLink(path);
}

bool ReplyFilePlatform::openNewFile(
    QFile &file, QIODevice::OpenMode mode, const std::filesystem::file_status &target)
{
    // With no permissions given it takes its directory's access rules.
    Q_UNUSED(target);
    return file.open(mode);
}

bool ReplyFilePlatform::writeNewFileContent(
    QFile &file, const QByteArray &content, const std::filesystem::file_status &target)
{
    Q_UNUSED(target);
    if (!writeAll(file, content))
        return false;
    // Closed first: the flush opens it again.
    file.close();
    return file.error() == QFileDevice::NoError;
}

bool putInPlace(const QString &newFile, const QString &target, FileError &error, Replacement how)
{
    Q_UNUSED(how);
    if (applyAttributes(target, newFile, error) && renameWithRetry(newFile, target, error))
        return true;
    // Writable again, as it came, so that it can be removed.
    const std::filesystem::path native = nativePath(newFile);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return false;
}

bool ReplyFilePlatform::describeEntry(const std::filesystem::directory_entry &entry,
    DirectoryEntry &described, bool &isLink, std::error_code &code, FileError &error)
{
    Q_UNUSED(code);
    described.name = QString::fromStdWString(entry.path().filename().native());
    // The C++ library of MinGW sees no link; one call gives the link and the
    // hidden attribute.
    const QString entryName = qtPath(entry.path());
    const DWORD attributes = GetFileAttributesW(
        reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(entryName).utf16()));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return failWithLastError(error, "examine", entryName);
    described.hidden = attributes & FILE_ATTRIBUTE_HIDDEN;
    isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && isWindowsLink(entryName);
    return true;
}

bool canonicalPathOf(const QString &path, QString &canonical, FileError &error)
{
    // Qt resolves symbolic links and junctions, which the C++ library of
    // MinGW does not see.
    canonical = QFileInfo(path).canonicalFilePath();
    return !canonical.isEmpty() || fail(error, "resolve", path, QStringLiteral("it leads nowhere"));
}

bool pathKindOf(const QString &path, PathKind &kind, FileError &error)
{
    if (isWindowsLink(path)) {
        kind = PathKind::SymbolicLink;
        return true;
    }
    return kindFromStatus(path, false, kind, error);
}

bool targetKindOf(const QString &path, PathKind &kind, FileError &error)
{
    // Qt follows symbolic links and junctions, which the C++ library of MinGW
    // does not see.
    Q_UNUSED(error);
    const QFileInfo target(path);
    kind = !target.exists() ? PathKind::Missing
        : target.isDir()    ? PathKind::Directory
        : target.isFile()   ? PathKind::RegularFile
                            : PathKind::Other;
    return true;
}

bool ReplyFilePlatform::removeSymbolicLink(const QString &path, FileError &error)
{
    // The link itself, also where it leads nowhere, which the C++ library of
    // MinGW takes for nothing to remove.
    const QString nativeName = QDir::toNativeSeparators(path);
    const auto native = reinterpret_cast<const wchar_t *>(nativeName.utf16());
    const DWORD attributes = GetFileAttributesW(native);
    const bool removed = attributes != INVALID_FILE_ATTRIBUTES
        && ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(native)
                                                    : DeleteFileW(native));
    return removed || failWithLastError(error, "remove", path);
}
