#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The bytes of a reply file as the mapping sees them: as read in text mode
// (every carriage return dropped) and decoded as UTF-8 (a leading byte-order
// mark dropped, each byte of a malformed sequence replaced by U+FFFD), then
// encoded again. Valid UTF-8 without carriage returns comes back as it is.
QByteArray normalizedReplyBytes(QByteArray raw);

// `text` with every LF written as CR LF.
QByteArray withCrLfLineEnds(const QByteArray &text);

// `text` with the line ends of a text file on this system: CR LF on Windows,
// LF elsewhere.
inline QByteArray withNativeLineEnds(QByteArray text)
{
#ifdef Q_OS_WIN
    return withCrLfLineEnds(text);
#else
    return text;
#endif
}

// Why a file operation failed: what was tried, on which path, and the
// system's own reason.
struct FileError
{
    QString operation; // a verb: "open", "read", "list", ...
    QString path;
    QString reason;

    // "cannot OPERATION PATH: REASON"
    QString text() const;
};

// What tells one file from another at the same path: a file put there by a
// rename has another identity, a file written in place another size or time.
// Where the system has no file numbers, `device` and `inode` stay 0.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modified = 0; // in the system's own units

    friend bool operator==(const FileIdentity &a, const FileIdentity &b)
    {
        return a.device == b.device && a.inode == b.inode && a.size == b.size
            && a.modified == b.modified;
    }
};

// A regular file read whole.
struct FileContent
{
    QByteArray bytes;
    FileIdentity identity;
    bool writable = false; // it could also be opened for writing
    QString whyNotWritable; // the system's reason, when it could not
};

// Reads the regular file at `path` whole. It is opened without blocking and
// checked on the opened file, so a FIFO or device fails instead of hanging,
// and no more than the file's size is read. With `tryWritable` it is first
// opened for reading and writing, and `writable` tells whether that worked.
// Uses POSIX calls where there are any, else readRegularFilePortable().
bool readRegularFile(
    const QString &path, FileContent &content, FileError &error, bool tryWritable = false);
bool readRegularFilePortable(
    const QString &path, FileContent &content, FileError &error, bool tryWritable = false);

// The identity of the file at `path` itself (a link is not followed), as
// readRegularFile() and readRegularFilePortable() give it respectively.
bool identityOf(const QString &path, FileIdentity &identity, FileError &error);
bool identityOfPortable(const QString &path, FileIdentity &identity, FileError &error);

// Gives the existing file at `path` the content `content`: written to a new
// file beside it that then takes its place in one step (putInPlace()), so a
// reader or a kill sees the old content or the new, never a part. A symbolic
// link stays and its target gets the content; permissions are kept (on Windows
// the read-only attribute, and the new file takes its directory's access rules
// as the old one did), and so are owner and group where this process may set
// them (keepOwner()). With `expected`, the file must still be the one that was
// read: a file put there or changed since is left alone and this fails. False,
// with the file unchanged and nothing left behind, when no new file can be made
// beside it, a write falls short or the rename fails. It does not ask whether
// the file may be written: a rename replaces a read-only file as well.
bool replaceFileContent(const QString &path, const QByteArray &content, FileError &error,
    const FileIdentity *expected = nullptr);

// How a new file takes the place of an old one. Either way the name holds the
// old content or the new, whole, at every moment, also across a kill, and the
// directory stays the same directory.
enum class Replacement
{
    // Rename the new file over the old one: every system.
    Rename,
    // Swap the two names, then unlink the old file: Linux only, and cheaper
    // there, as ext4 starts writeback of a file renamed over another. Where
    // the file system has no exchange, or the target is gone, it renames.
    Exchange,
};

#ifdef Q_OS_LINUX
inline constexpr Replacement defaultReplacement = Replacement::Exchange;
#else
inline constexpr Replacement defaultReplacement = Replacement::Rename;
#endif

// Puts the closed file `newFile` in the place of `target`, in the same
// directory: the step with which replaceFileContent() ends. False with the
// reason, and both files as they were, when that fails. On Windows `newFile`
// takes the read-only attribute of `target`, and a rename that another process
// holds up (a reader of `target`) is tried again for about a second first.
bool putInPlace(const QString &newFile, const QString &target, FileError &error,
    Replacement how = defaultReplacement);

// True for the names of the new files that replaceFileContent() makes, also
// those an older version made ("." NAME ".korvane-" RANDOM). A killed run can
// leave them; they are never reply files.
bool isTemporaryFileName(QStringView name);

// One entry of a directory listing.
struct DirectoryEntry
{
    enum Kind
    {
        RegularFile,
        SymbolicLink,
        Other // a directory, FIFO, socket, device, ...
    };

    QString name;
    Kind kind = Other;
    bool nameIsUtf8 = true; // false: `name` is only an approximation
    bool hidden = false; // Windows' hidden attribute
};

// Every entry of the directory `path`, in the system's order; false with the
// reason when it cannot be listed completely.
bool listDirectory(const QString &path, QList<DirectoryEntry> &entries, FileError &error);

// The canonical path of the file or directory that `path` leads to, with
// every link resolved; false with the reason when it leads nowhere.
bool canonicalPathOf(const QString &path, QString &canonical, FileError &error);

// True when the canonical path `path` is the canonical directory `root` or
// lies below it.
bool isInsideDirectory(const QString &path, const QString &root);

// What is at `path` itself, a link not followed.
enum class PathKind
{
    Missing,
    RegularFile,
    Directory,
    SymbolicLink,
    Other
};
bool pathKindOf(const QString &path, PathKind &kind, FileError &error);

// What a link at `path` leads to, every link followed; Missing also for a
// loop of links.
bool targetKindOf(const QString &path, PathKind &kind, FileError &error);

// Removes the directory `path` with everything in it, never following a link;
// a link at `path` is removed itself. Nothing there, or a file, is left as it
// is and counts as done.
bool removeDirectoryTree(const QString &path, FileError &error);

// Removes the file at `path`; nothing there counts as done.
bool removeFile(const QString &path, FileError &error);
