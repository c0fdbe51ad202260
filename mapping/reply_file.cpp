#include "reply_file.h"

#include "file_owner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool writeAll(QFile &file, const QByteArray &data)
{
    return file.write(data) == data.size() && file.flush();
}

std::filesystem::path nativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

QString qtPath(const std::filesystem::path &path)
{
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

bool fail(FileError &error, const char *operation, const QString &path, const QString &reason)
{
    error = { QString::fromLatin1(operation), path, reason };
    return false;
}

bool fail(FileError &error, const char *operation, const QString &path, const std::error_code &code)
{
    return fail(error, operation, path, QString::fromStdString(code.message()));
}

#ifdef Q_OS_UNIX
bool failWithErrno(FileError &error, const char *operation, const QString &path)
{
    return fail(error, operation, path, QString::fromLocal8Bit(std::strerror(errno)));
}

FileIdentity identityFromStat(const struct stat &info)
{
#ifdef Q_OS_DARWIN
    const timespec &modified = info.st_mtimespec;
#else
    const timespec &modified = info.st_mtim;
#endif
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
#endif

#ifndef Q_OS_WIN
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

QString FileError::text() const
{
    return u"cannot " + operation + u' ' + path + u": " + reason;
}

namespace {

bool failTooLarge(FileError &error, const QString &path, qint64 size)
{
    return fail(error, "read", path,
        QStringLiteral("it is too large to map (%1 bytes; a run reads files of up to %2 bytes)")
            .arg(size)
            .arg(largestReadableFile()));
}

} // namespace

qint64 largestReadableFile()
{
    static const qint64 largest = [] {
#if defined(Q_OS_WIN)
        MEMORYSTATUSEX status;
        status.dwLength = sizeof status;
        if (GlobalMemoryStatusEx(&status))
            return qint64(status.ullTotalPhys / 3);
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0)
            return qint64(pages) * pageSize / 3;
#endif
        // Unknown memory: enough for any reply CMake writes.
        return qint64(1) << 31;
    }();
    return largest;
}

#ifdef Q_OS_UNIX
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
#else
bool readRegularFile(
    const QString &path, FileContent &content, FileError &error, const ReadReservation &reserve)
{
    return readRegularFilePortable(path, content, error, reserve);
}

bool identityOf(const QString &path, FileIdentity &identity, FileError &error)
{
    return identityOfPortable(path, identity, error);
}
#endif

bool readRegularFilePortable(
    const QString &path, FileContent &content, FileError &error, const ReadReservation &reserve)
{
    // Taken before the read: a file put in its place meanwhile then fails the
    // identity check instead of being overwritten.
    if (!identityOfPortable(path, content.identity, error))
        return false;
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(nativePath(path), code);
    if (code)
        return fail(error, "examine", path, code);
    if (!std::filesystem::is_regular_file(status))
        return fail(error, "read", path, QStringLiteral("not a regular file"));
    if (content.identity.size > largestReadableFile())
        return failTooLarge(error, path, content.identity.size);
    if (reserve)
        reserve(content.identity.size);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, "open", path, file.errorString());
    const qint64 size = file.size();
    content.bytes = file.read(size);
    if (file.error() != QFileDevice::NoError)
        return fail(error, "read", path, file.errorString());
    if (content.bytes.size() != size || size != content.identity.size)
        return fail(error, "read", path, QStringLiteral("the file changed while it was read"));
    return true;
}

bool identityOfPortable(const QString &path, FileIdentity &identity, FileError &error)
{
    const std::filesystem::path native = nativePath(path);
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::symlink_status(native, code);
    if (code)
        return fail(error, "examine", path, code);
    if (!std::filesystem::is_regular_file(status))
        return fail(error, "examine", path, QStringLiteral("not a regular file"));
    const std::uintmax_t size = std::filesystem::file_size(native, code);
    if (code)
        return fail(error, "examine", path, code);
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(native, code);
    if (code)
        return fail(error, "examine", path, code);
    identity = { 0, 0, qint64(size), qint64(modified.time_since_epoch().count()) };
    return true;
}

namespace {

// Short and fixed in form, whatever the name of the file it replaces: a long
// name has no room for a suffix.
QString temporaryFileName()
{
    return u".korvane-" + QString::number(QRandomGenerator::global()->generate64(), 36) + u".tmp";
}

#ifdef Q_OS_WIN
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
#endif

} // namespace

bool putInPlace(const QString &newFile, const QString &target, FileError &error, Replacement how)
{
#ifdef Q_OS_LINUX
    if (how == Replacement::Exchange) {
        const QByteArray from = QFile::encodeName(newFile);
        const QByteArray to = QFile::encodeName(target);
        const auto exchange = [&from, &to] {
            return renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE)
                == 0;
        };
        if (exchange()) {
            // The old file is now under the new file's name. One that cannot
            // be unlinked (a directory put there since) is given its name back.
            if (::unlink(from.constData()) == 0)
                return true;
            failWithErrno(error, "replace", target);
            return !exchange();
        }
        // A file system without the exchange, or a target gone since it was
        // read: the rename does what it does everywhere else.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOENT)
            return failWithErrno(error, "replace", target);
    }
#else
    Q_UNUSED(how);
#endif
#ifdef Q_OS_WIN
    if (applyAttributes(target, newFile, error) && renameWithRetry(newFile, target, error))
        return true;
    // Writable again, as it came, so that it can be removed.
    const std::filesystem::path native = nativePath(newFile);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return false;
#else
    std::error_code code;
    std::filesystem::rename(nativePath(newFile), nativePath(target), code);
    return !code || fail(error, "replace", target, code);
#endif
}

bool isTemporaryFileName(QStringView name)
{
    const auto isRandom = [](QStringView text) {
        return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z');
        });
    };
    const QLatin1StringView prefix(".korvane-");
    const QLatin1StringView suffix(".tmp");
    if (name.startsWith(prefix) && name.endsWith(suffix))
        return isRandom(name.sliced(prefix.size(), name.size() - prefix.size() - suffix.size()));
    const QLatin1StringView oldMark(".korvane-");
    const qsizetype mark = name.lastIndexOf(oldMark);
    return name.startsWith(u'.') && mark > 0 && isRandom(name.sliced(mark + oldMark.size()));
}

namespace {

#ifdef Q_OS_WIN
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
#else
bool syncData(int fd, const QString &path, FileError &error)
{
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    const int synced = ::fdatasync(fd);
#else
    const int synced = ::fsync(fd);
#endif
    return synced == 0 || failWithErrno(error, "sync", path);
}
#endif

// Sends what was written to `file` on its way to the disk: the first half of
// a writeback wait, or the whole sync.
bool startDurable(QFile &file, const QString &path, Durability how, FileError &error)
{
#ifdef Q_OS_WIN
    Q_UNUSED(file);
    Q_UNUSED(how);
    return flushToDisk(path, error);
#else
#ifdef Q_OS_LINUX
    if (how == Durability::WritebackWait) {
        if (::sync_file_range(file.handle(), 0, 0, SYNC_FILE_RANGE_WRITE) == 0)
            return true;
        // No writeback to start (a file system without it): sync instead.
        if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE)
            return failWithErrno(error, "write back", path);
    }
#else
    Q_UNUSED(how);
#endif
    return syncData(file.handle(), path, error);
#endif
}

// The second half: waits until the data sent by startDurable() is written.
bool finishDurable(QFile &file, const QString &path, Durability how, FileError &error)
{
#ifdef Q_OS_LINUX
    if (how == Durability::WritebackWait) {
        constexpr unsigned int waitAll
            = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        if (::sync_file_range(file.handle(), 0, 0, waitAll) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE)
            return failWithErrno(error, "write back", path);
        return syncData(file.handle(), path, error);
    }
#endif
    Q_UNUSED(file);
    Q_UNUSED(path);
    Q_UNUSED(how);
    Q_UNUSED(error);
    return true;
}

} // namespace

bool waitUntilDurable(QFile &file, const QString &path, FileError &error, Durability how)
{
    if (!file.flush())
        return fail(error, "write", path, file.errorString());
#ifdef Q_OS_LINUX
    if (how == Durability::WritebackWait)
        return finishDurable(file, path, how, error);
#else
    Q_UNUSED(how);
#endif
    return startDurable(file, path, Durability::Sync, error);
}

bool openWithoutFollowing(
    QFile &file, const QString &path, QIODevice::OpenMode mode, bool &created, FileError &error)
{
#ifdef Q_OS_WIN
    if (isWindowsLink(path))
        return fail(error, "open", path, QStringLiteral("it is a symbolic link"));
    created = !QFileInfo::exists(path);
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered | mode)
        || fail(error, "open", path, file.errorString());
#else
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
#endif
}

NewFile::NewFile() = default;
NewFile::NewFile(NewFile &&other) noexcept = default;

NewFile &NewFile::operator=(NewFile &&other) noexcept
{
    if (this != &other) {
        discard();
        m_file = std::move(other.m_file);
        m_target = std::move(other.m_target);
        m_durability = other.m_durability;
    }
    return *this;
}

NewFile::~NewFile()
{
    discard();
}

QString NewFile::path() const
{
    return m_file ? m_file->fileName() : QString();
}

void NewFile::discard()
{
    if (!m_file)
        return;
    m_file->close();
    m_file->remove();
    m_file.reset();
}

bool writeNewFileBeside(const QString &path, const QByteArray &content, NewFile &file,
    FileError &error, Links links, Durability how)
{
    file.discard();
    // One lstat gives the mode; only a link pays for resolving its target.
    const std::filesystem::path native = nativePath(path);
    std::error_code code;
    std::filesystem::file_status status = std::filesystem::symlink_status(native, code);
    if (code)
        return fail(error, "examine", path, code);
    QString target = path;
#ifdef Q_OS_WIN
    const bool isLink = isWindowsLink(path);
#else
    const bool isLink = std::filesystem::is_symlink(status);
#endif
    if (isLink && links == Links::Refuse)
        return fail(error, "replace", path, QStringLiteral("it became a symbolic link"));
    if (isLink) {
        if (!canonicalPathOf(path, target, error))
            return false;
        status = std::filesystem::status(nativePath(target), code);
        if (code)
            return fail(error, "examine", target, code);
    }
#ifndef Q_OS_WIN
    const QFileDevice::Permissions permissions = qtPermissions(status.permissions());
#endif

    // A new name beside the target, made with O_EXCL; a clash tries another.
    const QString directory = target.left(target.lastIndexOf(u'/') + 1);
    auto replacement = std::make_unique<QFile>();
    constexpr QIODevice::OpenMode newFile
        = QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered;
    for (int attempt = 0;; ++attempt) {
        replacement->setFileName(directory + temporaryFileName());
#ifdef Q_OS_WIN
        // With no permissions given it takes its directory's access rules.
        if (replacement->open(newFile))
#else
        if (replacement->open(newFile, permissions))
#endif
            break;
        if (attempt == 16 || !QFileInfo::exists(replacement->fileName()))
            return fail(error, "make a new file beside", target, replacement->errorString());
    }
    file.m_file = std::move(replacement);
    file.m_target = target;
    file.m_durability = how;
    QFile &written = *file.m_file;
    // A run as root must not take a user's file from the user.
    if (!keepOwner(target, written, error)) {
        file.discard();
        return false;
    }
#ifdef Q_OS_WIN
    if (!writeAll(written, content)) {
#else
    // Created under the umask: the permissions are set again in full.
    if (!writeAll(written, content) || !written.setPermissions(permissions)) {
#endif
        fail(error, "write", written.fileName(), written.errorString());
        file.discard();
        return false;
    }
#ifdef Q_OS_WIN
    // Closed first: the flush opens it again.
    written.close();
    if (written.error() != QFileDevice::NoError) {
        fail(error, "write", written.fileName(), written.errorString());
        file.discard();
        return false;
    }
#endif
    if (!startDurable(written, written.fileName(), how, error)) {
        file.discard();
        return false;
    }
    return true;
}

bool putNewFileInPlace(NewFile &file, FileError &error, const FileIdentity *expected)
{
    QFile &written = *file.m_file;
    if (!finishDurable(written, written.fileName(), file.m_durability, error)) {
        file.discard();
        return false;
    }
    written.close();
    if (written.error() != QFileDevice::NoError) {
        fail(error, "write", written.fileName(), written.errorString());
        file.discard();
        return false;
    }
    if (expected) {
        FileIdentity current;
        if (!identityOf(file.m_target, current, error)) {
            file.discard();
            return false;
        }
        if (!(current == *expected)) {
            fail(error, "replace", file.m_target,
                QStringLiteral("the file changed since it was read"));
            file.discard();
            return false;
        }
    }
    if (!putInPlace(written.fileName(), file.m_target, error)) {
        file.discard();
        return false;
    }
    file.m_file.reset();
    return true;
}

bool replaceFileContent(const QString &path, const QByteArray &content, FileError &error,
    const FileIdentity *expected, Links links)
{
    NewFile file;
    return writeNewFileBeside(path, content, file, error, links)
        && putNewFileInPlace(file, error, expected);
}

bool listDirectory(const QString &path, QList<DirectoryEntry> &entries, FileError &error)
{
    std::error_code code;
    std::filesystem::directory_iterator it(nativePath(path), code);
    if (code)
        return fail(error, "list", path, code);
    entries.clear();
    for (const std::filesystem::directory_iterator end; it != end; it.increment(code)) {
        if (code)
            return fail(error, "list", path, code);
        const std::filesystem::path &entryPath = it->path();
        DirectoryEntry entry;
#ifdef Q_OS_WIN
        entry.name = QString::fromStdWString(entryPath.filename().native());
        // The C++ library of MinGW sees no link; one call gives the link and
        // the hidden attribute.
        const QString entryName = qtPath(entryPath);
        const DWORD attributes = GetFileAttributesW(
            reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(entryName).utf16()));
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return failWithLastError(error, "examine", entryName);
        entry.hidden = attributes & FILE_ATTRIBUTE_HIDDEN;
        const bool windowsLink
            = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && isWindowsLink(entryName);
#else
        const QByteArray name = QByteArray::fromStdString(entryPath.filename().native());
        entry.nameIsUtf8 = QUtf8StringView(name).isValidUtf8();
        entry.name = QString::fromUtf8(name);
#endif
        // From the directory itself where the system says it (d_type): no
        // call per entry then.
#ifdef Q_OS_WIN
        const bool isLink = windowsLink;
#else
        const bool isLink = it->is_symlink(code);
#endif
        const bool isFile = !code && !isLink && it->is_regular_file(code);
        if (code)
            return fail(error, "examine", qtPath(entryPath), code);
        entry.kind = isLink ? DirectoryEntry::SymbolicLink
            : isFile        ? DirectoryEntry::RegularFile
                            : DirectoryEntry::Other;
        entries.append(std::move(entry));
    }
    if (code)
        return fail(error, "list", path, code);
    return true;
}

bool canonicalPathOf(const QString &path, QString &canonical, FileError &error)
{
#ifdef Q_OS_WIN
    // Qt resolves symbolic links and junctions, which the C++ library of
    // MinGW does not see.
    canonical = QFileInfo(path).canonicalFilePath();
    return !canonical.isEmpty() || fail(error, "resolve", path, QStringLiteral("it leads nowhere"));
#else
    std::error_code code;
    const std::filesystem::path resolved = std::filesystem::canonical(nativePath(path), code);
    if (code)
        return fail(error, "resolve", path, code);
    canonical = qtPath(resolved);
    return true;
#endif
}

bool isInsideDirectory(const QString &path, const QString &root)
{
    if (root.endsWith(u'/'))
        return path.startsWith(root);
    return path == root || (path.startsWith(root) && path.at(root.size()) == u'/');
}

namespace {

bool kindOf(const QString &path, bool followLinks, PathKind &kind, FileError &error)
{
#ifdef Q_OS_WIN
    if (!followLinks && isWindowsLink(path)) {
        kind = PathKind::SymbolicLink;
        return true;
    }
#endif
    std::error_code code;
    const std::filesystem::file_status status = followLinks
        ? std::filesystem::status(nativePath(path), code)
        : std::filesystem::symlink_status(nativePath(path), code);
    if (status.type() == std::filesystem::file_type::not_found
        || code == std::errc::too_many_symbolic_link_levels) {
        kind = PathKind::Missing;
        return true;
    }
    if (code)
        return fail(error, "examine", path, code);
    switch (status.type()) {
    case std::filesystem::file_type::regular:
        kind = PathKind::RegularFile;
        break;
    case std::filesystem::file_type::directory:
        kind = PathKind::Directory;
        break;
    case std::filesystem::file_type::symlink:
        kind = PathKind::SymbolicLink;
        break;
    default:
        kind = PathKind::Other;
        break;
    }
    return true;
}

} // namespace

bool pathKindOf(const QString &path, PathKind &kind, FileError &error)
{
    return kindOf(path, false, kind, error);
}

bool targetKindOf(const QString &path, PathKind &kind, FileError &error)
{
#ifdef Q_OS_WIN
    // Qt follows symbolic links and junctions, which the C++ library of MinGW
    // does not see.
    Q_UNUSED(error);
    const QFileInfo target(path);
    kind = !target.exists() ? PathKind::Missing
        : target.isDir()    ? PathKind::Directory
        : target.isFile()   ? PathKind::RegularFile
                            : PathKind::Other;
    return true;
#else
    return kindOf(path, true, kind, error);
#endif
}

bool removeDirectoryTree(const QString &path, FileError &error)
{
    PathKind kind = PathKind::Missing;
    if (!pathKindOf(path, kind, error))
        return false;
    std::error_code code;
    if (kind == PathKind::SymbolicLink) {
#ifdef Q_OS_WIN
        // The link itself, also where it leads nowhere, which the C++ library
        // of MinGW takes for nothing to remove.
        const QString nativeName = QDir::toNativeSeparators(path);
        const auto native = reinterpret_cast<const wchar_t *>(nativeName.utf16());
        const DWORD attributes = GetFileAttributesW(native);
        const bool removed = attributes != INVALID_FILE_ATTRIBUTES
            && ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(native)
                                                        : DeleteFileW(native));
        return removed || failWithLastError(error, "remove", path);
#else
        std::filesystem::remove(nativePath(path), code);
        return !code || fail(error, "remove", path, code);
#endif
    }
    if (kind != PathKind::Directory)
        return true;
    // Walked here, not by std::filesystem::remove_all, which follows links
    // where the C++ library cannot see them (MinGW).
    QStringList entries;
    for (std::filesystem::directory_iterator it(nativePath(path), code), end; !code && it != end;
         it.increment(code))
        entries.append(qtPath(it->path()));
    if (code)
        return fail(error, "list", path, code);
    for (const QString &entry : std::as_const(entries)) {
        PathKind entryKind = PathKind::Missing;
        if (!pathKindOf(entry, entryKind, error))
            return false;
        if (entryKind == PathKind::Directory || entryKind == PathKind::SymbolicLink) {
            if (!removeDirectoryTree(entry, error))
                return false;
        } else if (!removeFile(entry, error)) {
            return false;
        }
    }
    std::filesystem::remove(nativePath(path), code);
    return !code || fail(error, "remove", path, code);
}

bool removeFile(const QString &path, FileError &error)
{
    std::error_code code;
    std::filesystem::remove(nativePath(path), code);
    return !code || fail(error, "remove", path, code);
}
