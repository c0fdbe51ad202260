#include "reply_file.h"
#include "reply_file_platform.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The file system on POSIX systems: reads and identities from the opened file,
// durability by fdatasync (on Linux a writeback wait with sync_file_range), and
// the replacement by rename (on Linux an exchange of the two names).

using namespace ReplyFilePlatform;

namespace {

bool failWithErrno(FileError &error, const char *operation, const QString &path)
{
    return fail(error, operation, path, QString::fromLocal8Bit(std::strerror(errno)));
}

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

// Closes on every way out of a read.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) { }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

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

LinuxCall writeback(int fd, unsigned int flags, const QString &path, FileError &error)
{
    if (::sync_file_range(fd, 0, 0, flags) == 0)
        return true;
    // No writeback to start (a file system without it): sync instead.
    if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE)
        return failWithErrno(error, "write back", path);
    return std::nullopt;
}

LinuxCall exchange(const QString &newFile, const QString &target, FileError &error)
{
    const QByteArray from = QFile::encodeName(newFile);
    const QByteArray to = QFile::encodeName(target);
    const auto swap = [&from, &to] {
        return renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE)
            == 0;
    };
    if (swap()) {
        // The old file is now under the new file's name. One that cannot
        // be unlinked (a directory put there since) is given its name back.
        if (::unlink(from.constData()) == 0)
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

LinuxCall writeback(int, unsigned int, const QString &, FileError &)
{
    return std::nullopt;
}

LinuxCall exchange(const QString &, const QString &, FileError &)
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
    const QByteArray name = QFile::encodeName(path);
    const int fd
        = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP)
        return fail(error, "open", path, QStringLiteral("it is a symbolic link"));
    if (fd < 0)
        return failWithErrno(error, "open", path);
    FileDescriptor file(fd);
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

bool identityOf(const QString &path, FileIdentity &identity, FileError &error)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return failWithErrno(error, "examine", path);
    identity = identityFromStat(info);
    return true;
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
    const QByteArray name = QFile::encodeName(path);
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    if (mode & QIODevice::Truncate)
        flags |= O_TRUNC;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    int fd = ::open(name.constData(), flags);
    created = fd < 0 && errno == ENOENT;
    if (created)
        fd = ::open(name.constData(), flags | O_CREAT | O_EXCL, 0666);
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

bool ReplyFilePlatform::isSymbolicLink(
    const QString &path, const std::filesystem::file_status &status)
{
    Q_UNUSED(path);
    return std::filesystem::is_symlink(status);
}

bool ReplyFilePlatform::openNewFile(
    QFile &file, QIODevice::OpenMode mode, const std::filesystem::file_status &target)
{
    return file.open(mode, qtPermissions(target.permissions()));
}

bool ReplyFilePlatform::writeNewFileContent(
    QFile &file, const QByteArray &content, const std::filesystem::file_status &target)
{
    // Created under the umask: the permissions are set again in full.
    return writeAll(file, content) && file.setPermissions(qtPermissions(target.permissions()));
}

bool putInPlace(const QString &newFile, const QString &target, FileError &error, Replacement how)
{
    if (how == Replacement::Exchange) {
        if (const LinuxCall done = exchange(newFile, target, error))
            return *done;
    }
    std::error_code code;
    std::filesystem::rename(nativePath(newFile), nativePath(target), code);
    return !code || fail(error, "replace", target, code);
}

bool ReplyFilePlatform::describeEntry(const std::filesystem::directory_entry &entry,
    DirectoryEntry &described, bool &isLink, std::error_code &code, FileError &error)
{
    Q_UNUSED(error);
    const QByteArray name = QByteArray::fromStdString(entry.path().filename().native());
    described.nameIsUtf8 = QUtf8StringView(name).isValidUtf8();
    described.name = QString::fromUtf8(name);
    isLink = entry.is_symlink(code);
    return true;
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

bool ReplyFilePlatform::removeSymbolicLink(const QString &path, FileError &error)
{
    std::error_code code;
    std::filesystem::remove(nativePath(path), code);
    return !code || fail(error, "remove", path, code);
}
