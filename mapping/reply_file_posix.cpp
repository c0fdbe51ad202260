#include "directory_handle.h"
#include "file_owner.h"
#include "ordered_work.h"
#include "posix_file.h"
#include "reply_file.h"
#include "reply_file_platform.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <linux/openat2.h>

#include <sys/syscall.h>
#endif

// The file system on POSIX systems: every call is made relative to the handle
// of the directory it works in, opened with no link on the way (on Linux by
// openat2, elsewhere one openat per component), so that a directory swapped
// for a link while the run goes leads nowhere. Reads and identities come from
// the opened file, durability by fdatasync (on Linux a writeback wait with
// sync_file_range), and the replacement by renameat (on Linux an exchange of
// the two names).

using namespace ReplyFilePlatform;

namespace {

#ifdef Q_OS_DARWIN
const timespec &modifiedTime(const struct stat &info)
{
    return info.st_mtimespec;
}
#else
const timespec &modifiedTime(const struct stat &info)
{
    return info.st_mtim;
}
#endif

FileIdentity identityFromStat(const struct stat &info)
{
    const timespec &modified = modifiedTime(info);
    return { quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size),
        qint64(modified.tv_sec) * 1000000000 + modified.tv_nsec };
}

// The directory that holds a path, opened with no link on the way, and the
// last component of the path, to be used relative to it. A path without a
// directory is used relative to the working directory itself.
struct HeldDirectory
{
    FileDescriptor handle { -1 };
    QByteArray name;
    QString directory; // as given, ending in '/', or empty for the working directory

    int fd() const { return handle.get() >= 0 ? handle.get() : AT_FDCWD; }
    QString pathOf(const QString &entry) const { return directory + entry; }
};

// Opens only for use as a directory handle where the system has a way to.
#if defined(O_PATH)
constexpr int searchOnly = O_PATH;
#elif defined(O_SEARCH)
constexpr int searchOnly = O_SEARCH;
#else
constexpr int searchOnly = O_RDONLY;
#endif

std::atomic<DirectoryWalk> directoryWalk {
#ifdef Q_OS_LINUX
    DirectoryWalk::OneCall
#else
    DirectoryWalk::StepByStep
#endif
};

// Whether the failed open of `name` in `parent` met a link.
bool isLinkIn(int parent, const char *name)
{
    struct stat info;
    return ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Opens `directory` one component at a time, none of them followed when it is
// a link, from "/" or from the working directory.
bool walkToDirectory(const QByteArray &directory, const char *operation, const QString &path,
    FileDescriptor &handle, FileError &error)
{
    constexpr int flags = searchOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (directory.startsWith('/')) {
        handle.reset(::open("/", flags));
        if (handle.get() < 0)
            return failWithErrno(error, operation, path);
    }
    for (const QByteArray &component : directory.split('/')) {
        if (component.isEmpty() || component == ".")
            continue;
        const int parent = handle.get() >= 0 ? handle.get() : AT_FDCWD;
        const int next = ::openat(parent, component.constData(), flags);
        if (next < 0) {
            if ((errno == ELOOP || errno == ENOTDIR) && isLinkIn(parent, component.constData()))
                return fail(error, operation, path, linkOnTheWay());
            return failWithErrno(error, operation, path);
        }
        handle.reset(next);
    }
    // The working directory itself, named by ".": no handle needed.
    return true;
}

#ifdef Q_OS_LINUX
// Opens `directory` in one call that fails at any link; nothing where the
// system lacks the call (before Linux 5.6) or a filter forbids it.
std::optional<bool> resolveDirectory(const QByteArray &directory, const char *operation,
    const QString &path, FileDescriptor &handle, FileError &error)
{
    open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, directory.constData(), &how, sizeof how);
    if (fd >= 0) {
        handle.reset(int(fd));
        return true;
    }
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
        directoryWalk = DirectoryWalk::StepByStep;
        return std::nullopt;
    }
    if (errno == ELOOP)
        return fail(error, operation, path, linkOnTheWay());
    return failWithErrno(error, operation, path);
}
#else
std::optional<bool> resolveDirectory(
    const QByteArray &, const char *, const QString &, FileDescriptor &, FileError &)
{
    return std::nullopt;
}
#endif

// Opens the directory of `path` with no link on the way, as `held`; fails
// for `operation` on `path` otherwise.
bool openDirectoryOf(
    const QString &path, const char *operation, HeldDirectory &held, FileError &error)
{
    QByteArray native = QFile::encodeName(path);
    while (native.size() > 1 && native.endsWith('/'))
        native.chop(1);
    qsizetype slash = native.lastIndexOf('/');
    held.handle.reset(-1);
    held.name = native.mid(slash + 1);
    held.directory = path.left(path.lastIndexOf(u'/') + 1);
    // A directory named by "." or "..", as a listing names it, is its own
    // handle's ".".
    if (held.name == "." || held.name == "..") {
        slash = native.size();
        held.name = ".";
    }
    if (held.name.isEmpty())
        return fail(error, operation, path, QStringLiteral("not a file name"));
    if (slash < 0)
        return true;
    const QByteArray directory = slash == 0 ? QByteArray("/") : native.left(slash);
    if (directoryWalk == DirectoryWalk::OneCall) {
        if (const std::optional<bool> done
            = resolveDirectory(directory, operation, path, held.handle, error))
            return *done;
    }
    return walkToDirectory(directory, operation, path, held.handle, error);
}

// The status of the file at `path` itself, a link not followed, relative to the
// handle of its directory, opened as `held`; a link on the way fails
// `operation`.
bool examineWithoutFollowing(const QString &path, const char *operation, HeldDirectory &held,
    struct stat &info, FileError &error)
{
    return openDirectoryOf(path, operation, held, error)
        && (::fstatat(held.fd(), held.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
            || failWithErrno(error, "examine", path));
}

// Opens the existing file at `path` with `flags` (O_NOFOLLOW among them), with
// no link on the way to it nor at it, as `file`. On Linux one openat2 does it
// all; only where that meets a link does the directory walk tell which.
bool openExisting(
    const QString &path, int flags, const char *operation, FileDescriptor &file, FileError &error)
{
#ifdef Q_OS_LINUX
    if (directoryWalk == DirectoryWalk::OneCall) {
        open_how how {};
        how.flags = quint64(flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        const QByteArray native = QFile::encodeName(path);
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, native.constData(), &how, sizeof how);
        if (fd >= 0) {
            file.reset(int(fd));
            return true;
        }
        if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != E2BIG)
            return failWithErrno(error, operation, path);
    }
#endif
    HeldDirectory held;
    if (!openDirectoryOf(path, operation, held, error))
        return false;
    file.reset(::openat(held.fd(), held.name.constData(), flags));
    if (file.get() < 0 && errno == ELOOP)
        return fail(error, operation, path, QStringLiteral("it is a symbolic link"));
    return file.get() >= 0 || failWithErrno(error, operation, path);
}

// The data of the file, without the metadata that reading it back does not
// need, where the system can tell them apart.
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
bool syncData(int fd, const QString &path, FileError &error)
{
    return ::fdatasync(fd) == 0 || failWithErrno(error, "sync", path);
}
#else
bool syncData(int fd, const QString &path, FileError &error)
{
    return ::fsync(fd) == 0 || failWithErrno(error, "sync", path);
}
#endif

// The calls that only Linux has answer whether they did the work, or nothing
// where the system or the file system lacks them: the portable call does it.
using LinuxCall = std::optional<bool>;

#ifdef Q_OS_LINUX
constexpr bool hasWriteback = true;
constexpr unsigned int startWriteback = SYNC_FILE_RANGE_WRITE;
constexpr unsigned int waitForWriteback
    = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

LinuxCall writeback(int fd, unsigned int flags, const QString &path, FileError &error,
    qint64 from = 0, qint64 length = 0)
{
    if (::sync_file_range(fd, from, length, flags) == 0)
        return true;
    // No writeback to start (a file system without it): sync instead.
    if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE)
        return failWithErrno(error, "write back", path);
    return std::nullopt;
}

// Swaps the names `from` and `to` in the directory `directory` (the handle
// `fd`), then unlinks the old file.
LinuxCall exchange(
    int fd, const char *from, const char *to, const QString &target, FileError &error)
{
    const auto swap = [fd, from, to] { return renameat2(fd, from, fd, to, RENAME_EXCHANGE) == 0; };
    if (swap()) {
        // The old file is now under the new file's name. One that cannot
        // be unlinked (a directory put there since) is given its name back.
        if (::unlinkat(fd, from, 0) == 0)
            return true;
        failWithErrno(error, "replace", target);
        return !swap();
    }
    // A file system without the exchange, or a target gone since it was
    // read: the rename does what it does everywhere else.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOENT)
        return failWithErrno(error, "replace", target);
    return std::nullopt;
}
#else
constexpr bool hasWriteback = false;
constexpr unsigned int startWriteback = 0;
constexpr unsigned int waitForWriteback = 0;

LinuxCall writeback(int, unsigned int, const QString &, FileError &, qint64 = 0, qint64 = 0)
{
    return std::nullopt;
}

LinuxCall exchange(int, const char *, const char *, const QString &, FileError &)
{
    return std::nullopt;
}
#endif
} // namespace

std::filesystem::path ReplyFilePlatform::nativePath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString ReplyFilePlatform::qtPath(const std::filesystem::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

namespace {

// Unknown memory: enough for any reply CMake writes.
constexpr qint64 unknownMemoryLargest = qint64(1) << 31;

#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
qint64 thirdOfMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        return qint64(pages) * pageSize / 3;
    return unknownMemoryLargest;
}
#else
qint64 thirdOfMemory()
{
    return unknownMemoryLargest;
}
#endif

} // namespace

qint64 largestReadableFile()
{
    static const qint64 largest = thirdOfMemory();
    return largest;
}

bool readRegularFile(
    const QString &path, FileContent &content, FileError &error, const ReadReservation &reserve)
{
    FileDescriptor file(-1);
    if (!openExisting(
            path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, "open", file, error))
        return false;
    struct stat info;
    if (::fstat(file.get(), &info) != 0)
        return failWithErrno(error, "examine", path);
    if (!S_ISREG(info.st_mode))
        return fail(error, "read", path, QStringLiteral("not a regular file"));
    if (info.st_size > largestReadableFile())
        return failTooLarge(error, path, info.st_size);
    if (reserve)
        reserve(info.st_size);
    content.identity = identityFromStat(info);

    const qsizetype size = qsizetype(info.st_size);
    content.bytes = QByteArray(size, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < size) {
        const ssize_t got = ::read(file.get(), content.bytes.data() + done, size_t(size - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failWithErrno(error, "read", path);
        if (got == 0)
            break;
        done += got;
    }
    if (done != size)
        return fail(error, "read", path, QStringLiteral("the file changed while it was read"));
    if (!file.close())
        return failWithErrno(error, "close", path);
    return true;
}

bool openRegularFile(const QString &path, FileReader &reader, FileError &error)
{
    reader.close();
    FileDescriptor fd(-1);
    if (!openExisting(
            path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, "open", fd, error))
        return false;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        return failWithErrno(error, "examine", path);
    if (!S_ISREG(info.st_mode))
        return fail(error, "read", path, QStringLiteral("not a regular file"));
    auto file = std::make_unique<QFile>(path);
    if (!file->open(
            fd.get(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        return fail(error, "open", path, file->errorString());
    static_cast<void>(fd.release()); // the file closes it now
    reader.m_file = std::move(file);
    reader.m_path = path;
    reader.m_identity = identityFromStat(info);
    reader.m_done = 0;
    return true;
}

bool identityOf(const QString &path, FileIdentity &identity, FileError &error)
{
    HeldDirectory held;
    struct stat info;
    if (!examineWithoutFollowing(path, "examine", held, info, error))
        return false;
    identity = identityFromStat(info);
    return true;
}

bool ReplyFilePlatform::startWritebackOf(
    QFile &file, qint64 from, qint64 length, const QString &path, FileError &error)
{
    return writeback(file.handle(), startWriteback, path, error, from, length).value_or(true);
}

bool ReplyFilePlatform::startDurable(
    QFile &file, const QString &path, Durability how, FileError &error)
{
    if (how == Durability::WritebackWait) {
        if (const LinuxCall done = writeback(file.handle(), startWriteback, path, error))
            return *done;
    }
    return syncData(file.handle(), path, error);
}

bool ReplyFilePlatform::waitsForWriteback(Durability how)
{
    return how == Durability::WritebackWait && hasWriteback;
}

bool ReplyFilePlatform::finishDurable(
    QFile &file, const QString &path, Durability how, FileError &error)
{
    // Without a writeback to wait for, startDurable() synced already.
    if (how != Durability::WritebackWait || !hasWriteback)
        return true;
    if (const LinuxCall done = writeback(file.handle(), waitForWriteback, path, error))
        return *done;
    return syncData(file.handle(), path, error);
}

bool waitUntilDurable(QFile &file, const QString &path, FileError &error, Durability how)
{
    if (!file.flush())
        return fail(error, "write", path, file.errorString());
    if (how == Durability::WritebackWait && hasWriteback)
        return finishDurable(file, path, how, error);
    return startDurable(file, path, Durability::Sync, error);
}

bool openWithoutFollowing(
    QFile &file, const QString &path, QIODevice::OpenMode mode, bool &created, FileError &error)
{
    HeldDirectory held;
    if (!openDirectoryOf(path, "open", held, error))
        return false;
    const char *name = held.name.constData();
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    if (mode & QIODevice::Truncate)
        flags |= O_TRUNC;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    int fd = ::openat(held.fd(), name, flags);
    created = fd < 0 && errno == ENOENT;
    if (created) {
        FileDescriptor made;
        if (!DirectoryHandle::makeWithDirectoryOwner(
                held.fd(), held.name, flags, path, made, error))
            return false;
        // Made meanwhile by another: opened as it is.
        created = made.isValid();
        fd = created ? made.release() : ::openat(held.fd(), name, flags);
    }
    if (fd < 0 && errno == ELOOP)
        return fail(error, "open", path, QStringLiteral("it is a symbolic link"));
    if (fd < 0)
        return failWithErrno(error, "open", path);
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered | mode,
            QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(error, "open", path, file.errorString());
    }
    return true;
}

bool ReplyFilePlatform::openNewFileBeside(const QString &path, Links links, QFile &file,
    QString &newPath, QString &target, FileError &error)
{
    HeldDirectory held;
    struct stat info;
    if (!examineWithoutFollowing(path, "replace", held, info, error))
        return false;
    target = path;
    if (S_ISLNK(info.st_mode)) {
        if (links == Links::Refuse)
            return fail(error, "replace", path, QStringLiteral("it became a symbolic link"));
        // Resolved, its directories hold no link: one put there since fails.
        if (!canonicalPathOf(path, target, error)
            || !examineWithoutFollowing(target, "replace", held, info, error))
            return false;
    }

    // A new name beside the target, made with O_EXCL; a clash tries another.
    int fd = -1;
    QString name;
    for (int attempt = 0; fd < 0; ++attempt) {
        name = temporaryFileName();
        fd = ::openat(held.fd(), QFile::encodeName(name).constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && (errno != EEXIST || attempt == 16)) {
            const bool refused = errno == EACCES || errno == EPERM;
            failWithErrno(error, "make a new file beside", target);
            if (refused)
                error.details = whyNoNewFile(held.fd(), held.directory, &info);
            return false;
        }
    }
    newPath = held.pathOf(name);
    const QByteArray newName = QFile::encodeName(name);
    // Created under the umask: the permissions are set in full. A run as root
    // must not take a user's file from the user.
    if (::fchmod(fd, info.st_mode & 0777) != 0) {
        failWithErrno(error, "set the permissions of", newPath);
    } else if (carryOwner(fd, info, newPath, error)) {
        file.setFileName(newPath);
        if (file.open(
                fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
            return true;
        fail(error, "open", newPath, file.errorString());
    }
    ::close(fd);
    ::unlinkat(held.fd(), newName.constData(), 0);
    return false;
}

bool ReplyFilePlatform::finishNewFileContent(QFile &)
{
    return true;
}

bool ReplyFilePlatform::openForReading(QFile &file, const QString &path, FileError &error)
{
    FileDescriptor fd(-1);
    if (!openExisting(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, "open", fd, error))
        return false;
    if (file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        static_cast<void>(fd.release()); // the file closes it now
        return true;
    }
    return fail(error, "open", path, file.errorString());
}

bool ReplyFilePlatform::putInPlaceIfUnchanged(const QString &newFile, const QString &target,
    const FileIdentity *expected, FileError &error, Replacement how, BackgroundWork *release)
{
    HeldDirectory held;
    if (!openDirectoryOf(target, "replace", held, error))
        return false;
    const QByteArray to = held.name;
    // Beside its target, as every new file is: the same handle. Elsewhere it
    // needs its own.
    HeldDirectory source;
    const bool beside = newFile.left(newFile.lastIndexOf(u'/') + 1) == held.directory;
    if (beside)
        source.name = QFile::encodeName(newFile.mid(newFile.lastIndexOf(u'/') + 1));
    else if (!openDirectoryOf(newFile, "replace", source, error))
        return false;
    const int sourceFd = beside ? held.fd() : source.fd();
    // The old file, held so that its last handle closes in `release`: where
    // freed blocks are discarded, that close takes a quarter of a millisecond
    // for a file of a few hundred kilobytes.
    FileDescriptor old;
    if (release)
        old.reset(::openat(held.fd(), to.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (expected) {
        struct stat info;
        if ((old.isValid() ? ::fstat(old.get(), &info)
                           : ::fstatat(held.fd(), to.constData(), &info, AT_SYMLINK_NOFOLLOW))
            != 0)
            return failWithErrno(error, "examine", target);
        if (!(identityFromStat(info) == *expected))
            return fail(
                error, "replace", target, QStringLiteral("the file changed since it was read"));
    }
    LinuxCall done;
    if (how == Replacement::Exchange && beside)
        done = exchange(held.fd(), source.name.constData(), to.constData(), target, error);
    if (!done)
        done = ::renameat(sourceFd, source.name.constData(), held.fd(), to.constData()) == 0
            || failWithErrno(error, "replace", target);
    if (*done && old.isValid())
        release->post([fd = old.release()] { ::close(fd); });
    return *done;
}

bool listDirectory(const QString &path, QList<DirectoryEntry> &entries, FileError &error)
{
    HeldDirectory held;
    if (!openDirectoryOf(path, "list", held, error))
        return false;
    const int fd = ::openat(
        held.fd(), held.name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)
        && isLinkIn(held.fd(), held.name.constData()))
        return fail(error, "list", path, QStringLiteral("it is a symbolic link"));
    if (fd < 0)
        return failWithErrno(error, "list", path);
    DIR *directory = ::fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return failWithErrno(error, "list", path);
    }
    entries.clear();
    bool listed = true;
    for (;;) {
        errno = 0;
        const dirent *found = ::readdir(directory);
        if (!found) {
            listed = errno == 0 || failWithErrno(error, "list", path);
            break;
        }
        const QByteArray name(found->d_name);
        if (name == "." || name == "..")
            continue;
        DirectoryEntry entry;
        entry.nameIsUtf8 = QUtf8StringView(name).isValidUtf8();
        entry.name = QString::fromUtf8(name);
        // From the directory itself where the system says it (d_type): no
        // call per entry then.
        unsigned char type = found->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info;
            if (::fstatat(::dirfd(directory), found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                listed = failWithErrno(error, "examine", path + u'/' + entry.name);
                break;
            }
            type = S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_DIR;
        }
        entry.kind = type == DT_REG ? DirectoryEntry::RegularFile
            : type == DT_LNK        ? DirectoryEntry::SymbolicLink
                                    : DirectoryEntry::Other;
        entries.append(std::move(entry));
    }
    ::closedir(directory);
    return listed;
}

bool canonicalPathOf(const QString &path, QString &canonical, FileError &error)
{
    std::error_code code;
    const std::filesystem::path resolved = std::filesystem::canonical(nativePath(path), code);
    if (code)
        return fail(error, "resolve", path, code);
    canonical = qtPath(resolved);
    return true;
}

bool pathKindOf(const QString &path, PathKind &kind, FileError &error)
{
    return kindFromStatus(path, false, kind, error);
}

bool targetKindOf(const QString &path, PathKind &kind, FileError &error)
{
    return kindFromStatus(path, true, kind, error);
}

namespace {

// Removes everything in the open directory `fd` (at `path`), never following
// a link: each entry that is a directory is opened without following one.
bool removeContents(int fd, const QString &path, FileError &error)
{
    const int listing = ::dup(fd);
    DIR *directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0)
            ::close(listing);
        return failWithErrno(error, "list", path);
    }
    std::vector<std::pair<QByteArray, bool>> names; // and whether it is a directory
    for (;;) {
        errno = 0;
        const dirent *found = ::readdir(directory);
        if (!found)
            break;
        const QByteArray name(found->d_name);
        if (name == "." || name == "..")
            continue;
        bool isDirectory = found->d_type == DT_DIR;
        if (found->d_type == DT_UNKNOWN) {
            struct stat info;
            isDirectory = ::fstatat(fd, found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISDIR(info.st_mode);
        }
        names.emplace_back(name, isDirectory);
    }
    const int code = errno;
    ::closedir(directory);
    if (code != 0) {
        errno = code;
        return failWithErrno(error, "list", path);
    }
    for (const auto &[name, isDirectory] : names) {
        const QString entry = path + u'/' + QFile::decodeName(name);
        if (isDirectory) {
            FileDescriptor inner(
                ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Turned into a link or a file since it was listed: removed itself below.
            if (inner.get() >= 0) {
                if (!removeContents(inner.get(), entry, error))
                    return false;
                if (::unlinkat(fd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                    return failWithErrno(error, "remove", entry);
                continue;
            }
            if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT)
                return failWithErrno(error, "open", entry);
        }
        if (::unlinkat(fd, name.constData(), 0) != 0 && errno != ENOENT)
            return failWithErrno(error, "remove", entry);
    }
    return true;
}

} // namespace

bool removeDirectoryTree(const QString &path, FileError &error)
{
    HeldDirectory held;
    if (!openDirectoryOf(path, "remove", held, error))
        return false;
    const char *name = held.name.constData();
    struct stat info;
    if (::fstatat(held.fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || failWithErrno(error, "examine", path);
    // A link is removed itself; a file is left as it is.
    if (S_ISLNK(info.st_mode))
        return ::unlinkat(held.fd(), name, 0) == 0 || failWithErrno(error, "remove", path);
    if (!S_ISDIR(info.st_mode))
        return true;
    FileDescriptor directory(
        ::openat(held.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0)
        return failWithErrno(error, "open", path);
    if (!removeContents(directory.get(), path, error))
        return false;
    return ::unlinkat(held.fd(), name, AT_REMOVEDIR) == 0 || errno == ENOENT
        || failWithErrno(error, "remove", path);
}

bool removeFile(const QString &path, FileError &error)
{
    HeldDirectory held;
    if (!openDirectoryOf(path, "remove", held, error))
        return false;
    return ::unlinkat(held.fd(), held.name.constData(), 0) == 0 || errno == ENOENT
        || failWithErrno(error, "remove", path);
}

bool DirectoryHandle::makeWithDirectoryOwner(int directory, const QByteArray &name, int flags,
    const QString &path, FileDescriptor &fd, FileError &error)
{
    fd.reset(-1);
    struct stat owner;
    if (::fstatat(directory, ".", &owner, 0) != 0)
        return failWithErrno(error, "examine the directory of", path);
    constexpr int making = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    for (int attempt = 0;; ++attempt) {
        const QByteArray temporary = QFile::encodeName(temporaryFileName());
        FileDescriptor made(::openat(directory, temporary.constData(), flags | making, 0666));
        if (!made.isValid() && errno == EEXIST && attempt < 16)
            continue;
        if (!made.isValid()) {
            const int code = errno;
            failWithErrno(error, "make", path, code);
            if (code == EACCES || code == EPERM)
                error.details = whyNoNewFile(directory, path.left(path.lastIndexOf(u'/') + 1));
            return false;
        }
        if (!carryOwner(made.get(), owner, path, error)) {
            ::unlinkat(directory, temporary.constData(), 0);
            return false;
        }
        const int linked
            = ::linkat(directory, temporary.constData(), directory, name.constData(), 0);
        const int code = errno;
        ::unlinkat(directory, temporary.constData(), 0);
        if (linked == 0) {
            fd = std::move(made);
            return true;
        }
        // Removed by a run that took it for one a killed run left: again.
        if (code == ENOENT && attempt < 16)
            continue;
        if (code == EEXIST)
            return true;
        if (code != EPERM && code != EOPNOTSUPP && code != ENOTSUP && code != ENOSYS)
            return failWithErrno(error, "make", path, code);
        // No links here (FAT, some network and FUSE file systems).
        FileDescriptor direct(::openat(directory, name.constData(), flags | making, 0666));
        if (!direct.isValid())
            return errno == EEXIST || failWithErrno(error, "make", path);
        if (!carryOwner(direct.get(), owner, path, error))
            return false;
        fd = std::move(direct);
        return true;
    }
}

bool DirectoryHandle::openDirectoryOf(const QString &path, const char *operation,
    FileDescriptor &directory, QByteArray &name, FileError &error)
{
    HeldDirectory held;
    if (!::openDirectoryOf(path, operation, held, error))
        return false;
    name = held.name;
    directory = std::move(held.handle);
    return true;
}

void ReplyFilePlatform::setDirectoryWalk(DirectoryWalk how)
{
    directoryWalk = how;
}
