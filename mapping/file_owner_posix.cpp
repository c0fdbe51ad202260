#include "file_owner.h"

#include <QFile>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool fail(FileError &error, const char *operation, const QString &path, int code)
{
    error = { QString::fromLatin1(operation), path, qt_error_string(code) };
    return false;
}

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
        return fail(error, "examine", path, errno);
    if (own.st_uid == old.st_uid && own.st_gid == old.st_gid)
        return true;
    if (::fchown(newFd, old.st_uid, old.st_gid) == 0)
        return true;
    if (errno != EPERM || ::geteuid() == 0)
        return fail(error, "set the owner of", path, errno);
    // Not root: the owner stays this user's, and the group is handed on where
    // it is one of the user's.
    if (own.st_gid == old.st_gid || ::fchown(newFd, static_cast<uid_t>(-1), old.st_gid) == 0
        || errno == EPERM)
        return true;
    return fail(error, "set the group of", path, errno);
}

bool takeDirectoryOwner(int fd, const QString &path, FileError &error)
{
    const QString directory = directoryOf(path);
    struct stat info;
    if (::stat(QFile::encodeName(directory).constData(), &info) != 0)
        return fail(error, "examine", directory, errno);
    return carryOwner(fd, info, path, error);
}

bool takeDirectoryOwner(QFile &created, const QString &path, FileError &error)
{
    return takeDirectoryOwner(created.handle(), path, error);
}
