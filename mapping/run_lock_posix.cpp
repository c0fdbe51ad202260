#include "file_owner.h"
#include "reply_file_platform.h"
#include "run_lock.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// flock(2) rather than an open-file-description fcntl lock: every POSIX system
// has it (F_OFD_SETLK is Linux and recent FreeBSD only), and both belong to the
// open file, so a second open waits also within one process.

namespace {

bool fail(FileError &error, const char *operation, const QString &path, int code)
{
    error = { QString::fromLatin1(operation), path, qt_error_string(code) };
    return false;
}

// Opens the file `name` in the directory `directory` (a handle), at `path`,
// as `fd`, making it when missing if `make`, never through a link and without
// blocking on a FIFO; a new one gets the owner of its directory. `fd` is -1
// when it is missing and not to be made.
bool openLockFile(const QString &path, int directory, const QByteArray &name, bool make, int &fd,
    FileError &error)
{
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (;;) {
        if (make) {
            // O_EXCL tells who made it; a link there, even one leading
            // nowhere, counts as existing.
            fd = ::openat(directory, name.constData(), flags | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                if (takeDirectoryOwner(fd, path, error))
                    return true;
                ::close(fd);
                return false;
            }
            if (errno != EEXIST) {
                const int code = errno;
                fail(error, "make", path, code);
                if (code == EACCES || code == EPERM)
                    error.details = whyNoNewFile(directory, path.left(path.lastIndexOf(u'/') + 1));
                return false;
            }
        }
        fd = ::openat(directory, name.constData(), flags);
        if (fd >= 0)
            return true;
        // Removed since: make it again.
        if (errno == ENOENT && make)
            continue;
        if (errno == ENOENT)
            return true;
        if (errno == ELOOP) {
            error = { QStringLiteral("open"), path,
                QStringLiteral("it is a symbolic link, which is not followed") };
            return false;
        }
        return fail(error, "open", path, errno);
    }
}

} // namespace

bool RunLock::tryLock(const QString &path, bool make, qintptr &handle, bool &busy, FileError &error)
{
    // Its directory with no link on the way, so that the file is never made
    // outside the build directory.
    int directory = AT_FDCWD;
    QByteArray name;
    if (!ReplyFilePlatform::openDirectoryOf(path, "lock", directory, name, error))
        return false;
    const struct DirectoryCloser
    {
        int fd;
        ~DirectoryCloser()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closer { directory };
    // A file removed or replaced after it was opened (by hand, or by an older
    // version, which removed its lock) locks nothing: open the one there now.
    for (int attempt = 0;; ++attempt) {
        int fd = -1;
        if (!openLockFile(path, directory, name, make, fd, error))
            return false;
        if (fd < 0) {
            busy = false;
            return true;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0) {
            fail(error, "examine", path, errno);
            ::close(fd);
            return false;
        }
        if (!S_ISREG(opened.st_mode)) {
            ::close(fd);
            error = { QStringLiteral("lock"), path, QStringLiteral("not a regular file") };
            return false;
        }
        int locked;
        do
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int code = errno;
            ::close(fd);
            busy = code == EWOULDBLOCK;
            return busy || fail(error, "lock", path, code);
        }
        struct stat current;
        const bool same = ::fstatat(directory, name.constData(), &current, AT_SYMLINK_NOFOLLOW) == 0
            && current.st_dev == opened.st_dev && current.st_ino == opened.st_ino;
        if (same) {
            handle = fd;
            busy = false;
            return true;
        }
        ::close(fd);
        if (attempt == 16) {
            error = { QStringLiteral("lock"), path, QStringLiteral("it keeps being replaced") };
            return false;
        }
    }
}

void RunLock::unlock(qintptr handle)
{
    // Closing the only descriptor drops the lock.
    ::close(int(handle));
}
