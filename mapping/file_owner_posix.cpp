/*
 * Hands the owner and group of a directory or a replaced file on to an open file, and words the
 * advice for a user whom another owner's file or directory stops. Both forms of
 * takeDirectoryOwner() end in carryOwner(), which makes the only calls that change anything; the
 * advice functions just examine and return text, empty where they have nothing to say.
 */
#include "file_owner.h"
#include "posix_file.h"

#include <QFile>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/b/a" gives "/b".
QString directoryOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// A user's name, or its number where the system knows no name.
QString userName(uid_t uid)
{
    // The name found points into this buffer, so it is copied into a QString before the buffer
    // goes. A failed lookup, or one that succeeds but finds no entry, falls back to the number, as
    // in "user 1000".
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return u"user " + QString::number(uid);
}

// "dev (uid 1000)"
QString describeUser(uid_t uid)
{
    return userName(uid) + u" (uid " + QString::number(uid) + u')';
}

} // namespace

QString whyNoNewFile(int directoryFd, const QString &directory, const struct stat *file)
{
    struct stat info;
    if (::fstatat(directoryFd, ".", &info, 0) != 0)
        return QString();
    QString shown = directory.isEmpty() ? QStringLiteral(".") : directory;
    // A lone "/" keeps its slash, as the root directory would otherwise be shown as nothing.
    if (shown.size() > 1 && shown.endsWith(u'/'))
        shown.chop(1);
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 040755 is
    // shown as 755.
    const QString mode = QString::number(info.st_mode & 07777, 8);
    if (info.st_uid == ::geteuid())
        return u"the directory " + shown + u" is this user's, with mode " + mode;
    const QString owner = userName(info.st_uid);
    // The file's owner is named only where it differs from the directory's.
    const QString owners = !file || file->st_uid == info.st_uid
        ? QString(u"the directory " + shown + u" belongs to " + owner)
        : QString(u"the file belongs to " + userName(file->st_uid) + u", the directory " + shown
            + u" to " + owner);
    return owners + u", mode " + mode + u", not to " + userName(::geteuid())
        + u": configure as this user (a container with --user \"$(id -u):$(id -g)\"), or run "
          u"korvane as "
        + owner;
}

QString foreignOwnerAdvice(const QString &path, bool removable)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    const uid_t self = ::geteuid();
    // The order matters: st_uid may be read only once lstat() has filled the structure. AT_EACCESS
    // asks for the effective user, the one that opening a file goes by, so another user's file
    // that is open to this one through its group yields no advice.
    if (self == 0 || ::lstat(native.constData(), &info) != 0 || info.st_uid == self
        || ::faccessat(AT_FDCWD, native.constData(), R_OK | W_OK, AT_EACCESS) == 0)
        return {};
    const QString advice = removable ? QStringLiteral("remove it, then run again")
                                     : u"give it to " + userName(self) + u" (as root: chown "
            + QString::number(self) + u' ' + path + u"), then run again";
    return u"it belongs to " + describeUser(info.st_uid) + u", not to " + describeUser(self) + u": "
        + advice;
}

bool carryOwner(int newFd, const struct stat &old, const QString &path, FileError &error)
{
    struct stat own;
    if (::fstat(newFd, &own) != 0)
        return failWithErrno(error, "examine", path);
    if (own.st_uid == old.st_uid && own.st_gid == old.st_gid)
        return true;
    if (::fchown(newFd, old.st_uid, old.st_gid) == 0)
        return true;
    // Only a refusal for lack of privilege, met by a process other than root, goes on to the
    // group; root meeting the same error fails.
    if (errno != EPERM || ::geteuid() == 0)
        return failWithErrno(error, "set the owner of", path);
    // Not root: the owner stays this user's, and the group is handed on where
    // it is one of the user's.
    if (own.st_gid == old.st_gid || ::fchown(newFd, static_cast<uid_t>(-1), old.st_gid) == 0
        || errno == EPERM)
        return true;
    // Reached when setting the group failed for a reason other than EPERM. A user 1000 outside
    // group 100 who is to hand on 0:100 gets EPERM twice and still succeeds, with the file left as
    // it was.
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

// The file must be open: handle() is -1 for a closed one, and fstat() then fails.
bool takeDirectoryOwner(QFile &created, const QString &path, FileError &error)
{
    return takeDirectoryOwner(created.handle(), path, error);
}
