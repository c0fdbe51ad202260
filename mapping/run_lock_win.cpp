#include "directory_handle.h"
#include "run_lock.h"

#include <QDir>
#include <qt_windows.h>

namespace {

bool failWithLastError(FileError &error, const char *operation, const QString &path)
{
    error = { QString::fromLatin1(operation), path, qt_error_string(int(GetLastError())) };
    return false;
}

QString directoryAtLockPath()
{
    return QStringLiteral(
        "it is a directory, where the lock file belongs: remove it, then run again");
}

bool tryLockHeld(const QString &path, bool make, qintptr &handle, bool &busy, FileError &error)
{
    // Read access is enough for a lock; a link is opened itself, not followed.
    // The file stays open to others, who only lock it too.
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        make ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr);
    if (file == INVALID_HANDLE_VALUE && !make && GetLastError() == ERROR_FILE_NOT_FOUND) {
        busy = false;
        return true;
    }
    if (file == INVALID_HANDLE_VALUE) {
        // A directory opens only with backup semantics: without them the
        // system says "Access denied", which would send the user the wrong way.
        const DWORD code = GetLastError();
        const DWORD attributes
            = GetFileAttributesW(reinterpret_cast<const wchar_t *>(native.utf16()));
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY)
            && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            error = { QStringLiteral("open"), path, directoryAtLockPath() };
            return false;
        }
        SetLastError(code);
        return failWithLastError(error, "open", path);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        failWithLastError(error, "examine", path);
        CloseHandle(file);
        return false;
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(file);
        error = { QStringLiteral("open"), path,
            info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT
                ? QStringLiteral("it is a link, which is not followed")
                : directoryAtLockPath() };
        return false;
    }
    // One byte, which may lie past the end: the lock belongs to this handle,
    // and the system drops it when the process ends. No owner to carry on
    // Windows: a new file takes its directory's access rules.
    OVERLAPPED whole {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        handle = reinterpret_cast<qintptr>(file);
        busy = false;
        return true;
    }
    const DWORD code = GetLastError();
    CloseHandle(file);
    busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    if (busy)
        return true;
    SetLastError(code);
    return failWithLastError(error, "lock", path);
}

} // namespace

bool RunLock::tryLock(const QString &path, bool make, qintptr &handle, bool &busy, FileError &error)
{
    // Its directories held, so that the file is never made outside the build
    // directory.
    return DirectoryHandle::withDirectoriesHeld(
        path, "lock", error, [&] { return tryLockHeld(path, make, handle, busy, error); });
}

void RunLock::unlock(qintptr handle)
{
    const auto file = reinterpret_cast<HANDLE>(handle);
    OVERLAPPED whole {};
    UnlockFileEx(file, 0, 1, 0, &whole);
    CloseHandle(file);
}
