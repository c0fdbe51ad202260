#include "directory_handle.h"
#include "file_owner.h"
#include "posix_file.h"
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

// Opens the file `name` in the directory `directory` (a handle), at `path`,
// as `fd`, making it when missing if `make`, never through a link and without
// blocking on a FIFO; a new one is its directory owner's before it has its
// name, so that a run killed meanwhile leaves none that the owner cannot
// open. `fd` holds none when it is missing and not to be made.
bool openLockFile(const QString &path, int directory, const QByteArray &name, bool make,
    FileDescriptor &fd, FileError &error)
{
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (;;) {
        // A link there, even one leading nowhere, counts as existing.
        if (make) {
            if (!DirectoryHandle::makeWithDirectoryOwner(directory, name, flags, path, fd, error))
                return false;
            if (fd.isValid())
                return true;
        }
        fd.reset(::openat(directory, name.constData(), flags));
        if (fd.isValid())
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
        failWithErrno(error, "open", path);
        error.details = foreignOwnerAdvice(path, true);
        return false;
    }
}

// What a file of the mode `mode` is, for a message.
QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

} // namespace

bool RunLock::tryLock(const QString &path, bool make, qintptr &handle, bool &busy, FileError &error)
{
    // Its directory with no link on the way, so that the file is never made
    // outside the build directory.
    FileDescriptor held;
    QByteArray name;
    if (!DirectoryHandle::openDirectoryOf(path, "lock", held, name, error))
        return false;
    const int directory = held.isValid() ? held.get() : AT_FDCWD;
    // A file removed or replaced after it was opened (by hand, or by an older
    // version, which removed its lock) locks nothing: open the one there now.
    for (int attempt = 0;; ++attempt) {
        FileDescriptor fd;
        if (!openLockFile(path, directory, name, make, fd, error))
            return false;
        if (!fd.isValid()) {
            busy = false;
            return true;
        }
        struct stat opened;
        if (::fstat(fd.get(), &opened) != 0)
            return failWithErrno(error, "examine", path);
        if (!S_ISREG(opened.st_mode)) {
            error = { QStringLiteral("lock"), path,
                u"it is " + kindOf(opened.st_mode)
                    + u", where the lock file belongs: remove it, then run again" };
            return false;
        }
        int locked;
        do
            locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            busy = errno == EWOULDBLOCK;
            return busy || failWithErrno(error, "lock", path);
        }
        struct stat current;
        const bool same = ::fstatat(directory, name.constData(), &current, AT_SYMLINK_NOFOLLOW) == 0
            && current.st_dev == opened.st_dev && current.st_ino == opened.st_ino;
        if (same) {
            handle = fd.release();
            busy = false;
            return true;
        }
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
