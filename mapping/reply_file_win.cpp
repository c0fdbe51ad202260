#include "directory_handle.h"
#include "reply_file.h"
#include "reply_file_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <qt_windows.h>

#include <filesystem>
#include <system_error>
#include <vector>

// The file system on Windows: the portable reads, durability by
// FlushFileBuffers, the replacement by MoveFileEx (tried again while another
// process holds the file, carrying the read-only attribute), and links and
// junctions found by their reparse tag, which the C++ library of MinGW does
// not see. Every call that reads, writes, makes or removes first opens each
// directory on the way, refuses one that is a link or a junction, and holds
// them all without FILE_SHARE_DELETE until it is done, so that none of them
// can be renamed or replaced meanwhile.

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

// The directories on the way to a path, each opened without following a
// reparse point and held, so that none can be renamed or replaced, until this
// is destroyed.
class HeldDirectories
{
public:
    HeldDirectories() = default;
    HeldDirectories(const HeldDirectories &) = delete;
    HeldDirectories &operator=(const HeldDirectories &) = delete;
    ~HeldDirectories()
    {
        for (const HANDLE handle : m_handles)
            CloseHandle(handle);
    }

    // Opens and holds each directory on the way to `path` (with `itself`, also
    // `path`), from the first one below its root, or below the working
    // directory for a relative path. Fails for `operation` on `path` at a link,
    // a junction or a directory that cannot be opened.
    bool hold(const QString &path, const char *operation, FileError &error, bool itself = false)
    {
        const QString clean = QDir::fromNativeSeparators(path);
        qsizetype start = 0; // where the first component below the root begins
        if (clean.startsWith(u"//")) {
            const qsizetype server = clean.indexOf(u'/', 2);
            const qsizetype share = server < 0 ? -1 : clean.indexOf(u'/', server + 1);
            start = share < 0 ? clean.size() : share + 1;
        } else if (clean.size() >= 2 && clean.at(1) == u':') {
            start = clean.size() > 2 && clean.at(2) == u'/' ? 3 : 2;
        } else if (clean.startsWith(u'/')) {
            start = 1;
        }
        const qsizetype end = itself ? clean.size() : clean.lastIndexOf(u'/');
        for (qsizetype at = start; at <= end && at < clean.size() + 1; ++at) {
            if (at != end && clean.at(at) != u'/')
                continue;
            const QString directory = clean.left(at);
            const QStringView last = QStringView(directory).sliced(directory.lastIndexOf(u'/') + 1);
            if (directory.size() <= start || last.isEmpty() || last == u".")
                continue;
            if (!holdOne(directory, path, operation, error))
                return false;
        }
        return true;
    }

private:
    bool holdOne(
        const QString &directory, const QString &path, const char *operation, FileError &error)
    {
        const QString nativeName = QDir::toNativeSeparators(directory);
        const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(nativeName.utf16()),
            FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return failWithLastError(error, operation, path);
        m_handles.push_back(handle);
        FILE_ATTRIBUTE_TAG_INFO info {};
        if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
            return failWithLastError(error, operation, path);
        // Links and junctions lead elsewhere; other reparse points (cloud
        // files, deduplication) hold their data in place.
        if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            && IsReparseTagNameSurrogate(info.ReparseTag))
            return fail(error, operation, path, linkOnTheWay());
        if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return fail(
                error, operation, path, QStringLiteral("a file on the way is no directory"));
        return true;
    }

    std::vector<HANDLE> m_handles;
};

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
    HeldDirectories held;
    return held.hold(path, "open", error) && readRegularFilePortable(path, content, error, reserve);
}

bool openRegularFile(const QString &path, FileReader &reader, FileError &error)
{
    // Once open, the file is read through its handle: only the way to it
    // needs holding.
    HeldDirectories held;
    return held.hold(path, "open", error) && openRegularFilePortable(path, reader, error);
}

bool identityOf(const QString &path, FileIdentity &identity, FileError &error)
{
    HeldDirectories held;
    return held.hold(path, "examine", error) && identityOfPortable(path, identity, error);
}

bool ReplyFilePlatform::startWritebackOf(
    QFile &file, qint64 from, qint64 length, const QString &path, FileError &error)
{
    Q_UNUSED(file);
    Q_UNUSED(from);
    Q_UNUSED(length);
    Q_UNUSED(path);
    Q_UNUSED(error);
    return true;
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
    HeldDirectories held;
    if (!held.hold(path, "open", error))
        return false;
    if (isWindowsLink(path))
        return fail(error, "open", path, QStringLiteral("it is a symbolic link"));
    created = !QFileInfo::exists(path);
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered | mode)
        || fail(error, "open", path, file.errorString());
}

bool ReplyFilePlatform::openNewFileBeside(const QString &path, Links links, QFile &file,
    QString &newPath, QString &target, FileError &error)
{
    HeldDirectories held;
    if (!held.hold(path, "replace", error))
        return false;
    target = path;
    if (isWindowsLink(path)) {
        if (links == Links::Refuse)
            return fail(error, "replace", path, QStringLiteral("it became a symbolic link"));
        if (!canonicalPathOf(path, target, error))
            return false;
    }
    HeldDirectories heldTarget;
    if (target != path && !heldTarget.hold(target, "replace", error))
        return false;
    // A new name beside the target, made new only; a clash tries another. With
    // no permissions given it takes its directory's access rules.
    const QString directory = target.left(target.lastIndexOf(u'/') + 1);
    constexpr QIODevice::OpenMode newFile
        = QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered;
    for (int attempt = 0;; ++attempt) {
        file.setFileName(directory + temporaryFileName());
        if (file.open(newFile))
            break;
        if (attempt == 16 || !QFileInfo::exists(file.fileName()))
            return fail(error, "make a new file beside", target, file.errorString());
    }
    newPath = file.fileName();
    return true;
}

bool ReplyFilePlatform::finishNewFileContent(QFile &file)
{
    // Closed first: the flush opens it again.
    file.close();
    return file.error() == QFileDevice::NoError;
}

bool ReplyFilePlatform::openForReading(QFile &file, const QString &path, FileError &error)
{
    HeldDirectories held;
    if (!held.hold(path, "open", error))
        return false;
    if (isWindowsLink(path))
        return fail(error, "open", path, QStringLiteral("it is a symbolic link"));
    file.setFileName(path);
    return file.open(QIODevice::ReadOnly) || fail(error, "open", path, file.errorString());
}

bool ReplyFilePlatform::putInPlaceIfUnchanged(const QString &newFile, const QString &target,
    const FileIdentity *expected, FileError &error, Replacement how, BackgroundWork *release)
{
    Q_UNUSED(how);
    Q_UNUSED(release); // the replacement removes the old file itself
    HeldDirectories held;
    HeldDirectories heldSource;
    const bool beside
        = newFile.left(newFile.lastIndexOf(u'/')) == target.left(target.lastIndexOf(u'/'));
    if (!held.hold(target, "replace", error)
        || (!beside && !heldSource.hold(newFile, "replace", error)))
        return false;
    if (expected) {
        FileIdentity current;
        if (!identityOfPortable(target, current, error))
            return false;
        if (!(current == *expected))
            return fail(
                error, "replace", target, QStringLiteral("the file changed since it was read"));
    }
    if (applyAttributes(target, newFile, error) && renameWithRetry(newFile, target, error))
        return true;
    // Writable again, as it came, so that it can be removed.
    const std::filesystem::path native = nativePath(newFile);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return false;
}

namespace {

// The name, its validity and the hidden attribute of the listed `entry`, and
// whether it is a link. False with `error` where the system cannot tell.
bool describeEntry(const std::filesystem::directory_entry &entry, DirectoryEntry &described,
    bool &isLink, std::error_code &code, FileError &error)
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

} // namespace

bool listDirectory(const QString &path, QList<DirectoryEntry> &entries, FileError &error)
{
    HeldDirectories held;
    if (!held.hold(path, "list", error, true))
        return false;
    std::error_code code;
    std::filesystem::directory_iterator it(nativePath(path), code);
    if (code)
        return fail(error, "list", path, code);
    entries.clear();
    for (const std::filesystem::directory_iterator end; it != end; it.increment(code)) {
        if (code)
            return fail(error, "list", path, code);
        DirectoryEntry entry;
        bool isLink = false;
        if (!describeEntry(*it, entry, isLink, code, error))
            return false;
        const bool isFile = !code && !isLink && it->is_regular_file(code);
        if (code)
            return fail(error, "examine", qtPath(it->path()), code);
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

namespace {

// Removes the link or junction at `path` itself, also one that leads nowhere,
// which the C++ library of MinGW takes for nothing to remove.
bool removeSymbolicLink(const QString &path, FileError &error)
{
    const QString nativeName = QDir::toNativeSeparators(path);
    const auto native = reinterpret_cast<const wchar_t *>(nativeName.utf16());
    const DWORD attributes = GetFileAttributesW(native);
    const bool removed = attributes != INVALID_FILE_ATTRIBUTES
        && ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(native)
                                                    : DeleteFileW(native));
    return removed || failWithLastError(error, "remove", path);
}

} // namespace

bool removeDirectoryTree(const QString &path, FileError &error)
{
    HeldDirectories held;
    if (!held.hold(path, "remove", error))
        return false;
    PathKind kind = PathKind::Missing;
    if (!pathKindOf(path, kind, error))
        return false;
    if (kind == PathKind::SymbolicLink)
        return removeSymbolicLink(path, error);
    if (kind != PathKind::Directory)
        return true;
    // Walked here, not by std::filesystem::remove_all, which follows links
    // where the C++ library cannot see them (MinGW). Each entry's removal
    // holds this directory as one on its way.
    std::error_code code;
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
    HeldDirectories held;
    if (!held.hold(path, "remove", error))
        return false;
    std::error_code code;
    std::filesystem::remove(nativePath(path), code);
    return !code || fail(error, "remove", path, code);
}

bool DirectoryHandle::withDirectoriesHeld(
    const QString &path, const char *operation, FileError &error, const std::function<bool()> &call)
{
    HeldDirectories held;
    return held.hold(path, operation, error) && call();
}

void ReplyFilePlatform::setDirectoryWalk(DirectoryWalk how)
{
    Q_UNUSED(how);
}
