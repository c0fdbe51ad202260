#include "file_owner.h"
#include "posix_file.h"

#include <QFile>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString directoryOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

bool carryOwner(int newFd, const struct stat &old, const QString &path, FileError &error)
{
    struct stat own;
    if (::fstat(newFd, &own) != 0)
        return failWithErrno(error, "examine", path);
    if (own.st_uid == old.st_uid && own.st_gid == old.st_gid)
        return true;
    if (::fchown(newFd, old.st_uid, old.st_gid) == 0)
        return true;
    if (errno != EPERM || ::geteuid() == 0)
        return failWithErrno(error, "set the owner of", path);
    // Not root: the owner stays this user's, and the group is handed on where
    // it is one of the user's.
    if (own.st_gid == old.st_gid || ::fchown(newFd, static_cast<uid_t>(-1), old.st_gid) == 0
        || errno == EPERM)
        return true;
    return failWithErrno(error, "set the group of", path);
}

bool takeDirectoryOwner(int fd, const QString &path, FileError &error)
{
    const QString directory = directoryOf(path);
    struct stat info;
    if (::stat(QFile::encodeName(directory).constData(), &info) != 0)
        return failWithErrno(error, "examine", directory);
    return carryOwner(fd, info, path, error);
}

bool takeDirectoryOwner(QFile &created, const QString &path, FileError &error)
{
    return takeDirectoryOwner(created.handle(), path, error);
}
