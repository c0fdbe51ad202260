#pragma once

#include "file_error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class BackgroundWork; // ordered_work.h
class QFile;

// The bytes of a reply file as the mapping sees them: as read in text mode
// (every carriage return dropped) and decoded as UTF-8 (a leading byte-order
// mark dropped, each byte of a malformed sequence replaced by U+FFFD), then
// encoded again. Valid UTF-8 without carriage returns comes back as it is.
QByteArray normalizedReplyBytes(QByteArray raw);

// normalizedReplyBytes() for a file read piece by piece: the pieces given to
// add(), split anywhere, and then finish() append to `out` exactly what
// normalizedReplyBytes() gives for their whole, and each append is valid UTF-8
// on its own. It holds back only a trailing run of bytes beyond ASCII (which
// the next ASCII byte or the end completes) and the ASCII byte in front of it.
class ReplyNormalizer
{
public:
    void add(QByteArrayView raw, QByteArray &out);
    void finish(QByteArray &out); // once, after the last add()
    qsizetype held() const { return m_held.size(); }

private:
    void decode(QByteArrayView slice, QByteArray &out);

    QByteArray m_held; // an ASCII byte, then bytes beyond ASCII; no carriage return
    QByteArray m_withoutCr; // reused for a piece that holds carriage returns
    bool m_atStart = true; // nothing decoded yet: a byte-order mark is dropped here
};

// `text` with every LF written as CR LF.
QByteArray withCrLfLineEnds(const QByteArray &text);

// `text` with the line ends of a text file on this system: CR LF on Windows,
// LF elsewhere.
#ifdef Q_OS_WIN
inline QByteArray withNativeLineEnds(QByteArray text)
{
    return withCrLfLineEnds(text);
}
#else
inline QByteArray withNativeLineEnds(QByteArray text)
{
    return text;
}
#endif

// Every call below that reads, writes, makes or removes (reads, identities,
// new files, replacements, listings, removals) refuses a path with a symbolic
// link (on Windows also a junction) among the directories on the way to it:
// it checks the directories it opened and works relative to them (on Windows
// holds them, so that none can be renamed), so a directory swapped for a link
// while it runs fails it, with the reason "a directory on the way is a
// symbolic link", instead of leading it elsewhere. Give them canonical paths
// (canonicalPathOf()) or relative ones without a link. The queries of what a
// path is or leads to (canonicalPathOf(), pathKindOf(), targetKindOf()) follow
// links on the way, as they must to resolve them.

// A regular file read whole.
struct FileContent
{
    QByteArray bytes;
    FileIdentity identity;
};

// The largest file that a run reads whole: a third of the machine's memory, as
// mapping holds a file and its new content at once. Larger files fail the read.
qint64 largestReadableFile();

// Reads the regular file at `path` whole, opened for reading only. It is
// opened without blocking and checked on the opened file, so a FIFO or device
// fails instead of hanging, and no more than the file's size is read; a file
// larger than largestReadableFile() fails before anything is read. Uses POSIX
// calls where there are any, else readRegularFilePortable(). A link at `path`
// itself is not followed: it fails. `reserve`, when
// given, learns the size once the file is open and before its bytes are
// allocated, so that a caller can wait for the memory.
using ReadReservation = std::function<void(qint64 size)>;
[[nodiscard]] bool readRegularFile(const QString &path, FileContent &content, FileError &error,
    const ReadReservation &reserve = {});
[[nodiscard]] bool readRegularFilePortable(const QString &path, FileContent &content,
    FileError &error, const ReadReservation &reserve = {});

// A regular file read a piece at a time, so that a file of any size is read
// in bounded memory. It is opened as readRegularFile() opens a file (without
// blocking, checked on the opened file, a link at `path` failing), but has no
// size limit.
class FileReader
{
public:
    FileReader();
    ~FileReader();
    FileReader(FileReader &&other) noexcept;
    FileReader &operator=(FileReader &&other) noexcept;

    bool isOpen() const;
    const QString &path() const { return m_path; }
    // As the opened file was when it was opened.
    const FileIdentity &identity() const { return m_identity; }
    // The next piece of at most `most` bytes into `piece`, which is empty at
    // the end. A file that ends before its size when it was opened fails, as
    // it changed while it was read; no more than that size is read.
    [[nodiscard]] bool read(qsizetype most, QByteArray &piece, FileError &error);
    void close();

private:
    friend bool openRegularFile(const QString &, FileReader &, FileError &);
    friend bool openRegularFilePortable(const QString &, FileReader &, FileError &);

    std::unique_ptr<QFile> m_file;
    QString m_path;
    FileIdentity m_identity;
    qint64 m_done = 0;
};

// Opens the regular file at `path` for reading a piece at a time. Uses POSIX
// calls where there are any, else openRegularFilePortable().
[[nodiscard]] bool openRegularFile(const QString &path, FileReader &reader, FileError &error);
[[nodiscard]] bool openRegularFilePortable(
    const QString &path, FileReader &reader, FileError &error);

// The identity of the file at `path` itself (a link is not followed), as
// readRegularFile() and readRegularFilePortable() give it respectively.
[[nodiscard]] bool identityOf(const QString &path, FileIdentity &identity, FileError &error);
[[nodiscard]] bool identityOfPortable(
    const QString &path, FileIdentity &identity, FileError &error);

// How a new file's data reaches the disk before its name replaces the old one,
// so that after a power cut the name holds the old content or the new, whole.
enum class Durability
{
    // Sync the new file's data where it is written (fdatasync,
    // FlushFileBuffers): every system.
    Sync,
    // Start its writeback where it is written and wait for it just before the
    // replacement (sync_file_range): Linux only, where many files' writeback
    // then overlaps. Falls back to Sync where the file system has no writeback.
    WritebackWait,
};

#ifdef Q_OS_LINUX
inline constexpr Durability defaultDurability = Durability::WritebackWait;
#else
inline constexpr Durability defaultDurability = Durability::Sync;
#endif

// Waits until what was written to the open `file`, at `path`, is on the disk.
[[nodiscard]] bool waitUntilDurable(
    QFile &file, const QString &path, FileError &error, Durability how = defaultDurability);

// Opens the file at `path` for writing as `mode` says (QIODevice::Append or
// QIODevice::Truncate), made when missing (`created` tells), but never
// through a link there: a link put at `path` fails instead of leading the
// writes elsewhere. A file it makes has the owner and group of its directory
// before it appears under its name, so that a run as root killed meanwhile
// leaves no root's file in a user's directory (on POSIX systems; Windows has
// no owner to carry).
[[nodiscard]] bool openWithoutFollowing(
    QFile &file, const QString &path, QIODevice::OpenMode mode, bool &created, FileError &error);

// What a replacement does with a link at the path it is given.
enum class Links
{
    Follow, // the link stays, and the file it leads to gets the content
    Refuse, // the path was resolved before: a link there now fails
};

// A new file written beside the file it is to replace, its data on its way to
// the disk. Removed when destroyed unless put in place.
class NewFile
{
public:
    NewFile();
    ~NewFile();
    NewFile(NewFile &&other) noexcept;
    NewFile &operator=(NewFile &&other) noexcept;

    bool isValid() const { return !m_path.isEmpty(); }
    // The file it replaces (for a link, the file the link leads to).
    const QString &target() const { return m_target; }
    // Closed while it waits: only its name is held.
    const QString &path() const { return m_path; }
    // Removes it; nothing happens to its target.
    void discard();

private:
    friend class NewFileWriter;
    friend bool putNewFileInPlace(NewFile &, FileError &, const FileIdentity *, BackgroundWork *);

    QString m_path;
    QString m_target;
    Durability m_durability = defaultDurability;
};

// A new file beside the file it is to replace, written a piece at a time:
// writeNewFileBeside() for content too large to hold. Removed when destroyed
// unless finished.
class NewFileWriter
{
public:
    NewFileWriter();
    ~NewFileWriter();
    NewFileWriter(const NewFileWriter &) = delete;
    NewFileWriter &operator=(const NewFileWriter &) = delete;

    // Makes the new file, as writeNewFileBeside() makes it.
    [[nodiscard]] bool open(const QString &path, FileError &error, Links links = Links::Follow,
        Durability how = defaultDurability);
    bool isOpen() const;
    [[nodiscard]] bool write(QByteArrayView bytes, FileError &error);
    // What has been written.
    qint64 size() const { return m_size; }
    // Sends its data on its way to the disk and closes it, then hands it to
    // `file`, to be put in place. On failure it is removed.
    [[nodiscard]] bool finish(NewFile &file, FileError &error);
    // Removes it.
    void discard();

private:
    std::unique_ptr<QFile> m_file;
    NewFile m_newFile;
    qint64 m_size = 0;
    qint64 m_writebackFrom = 0; // the writeback of the bytes in front has started
};

// Writes `content` to a new file beside the existing file at `path` (for a
// link, beside the file it leads to, or with Links::Refuse a failure) with
// that file's permissions, and sends
// its data on its way to the disk as `how` says. False with the reason, and
// nothing left behind, when no new file can be made there or a write fails.
[[nodiscard]] bool writeNewFileBeside(const QString &path, const QByteArray &content, NewFile &file,
    FileError &error, Links links = Links::Follow, Durability how = defaultDurability);

// Waits until the data of `file` is on the disk, then puts it in the place of
// its target (putInPlace()). With `expected`, the target must still be the file
// that was read: a file put there or changed since is left alone and this fails.
// On failure `file` is removed and the target is unchanged. With `release`, the
// old file's last handle is closed there, where a POSIX system gives its space
// back (on a file system that discards freed blocks, the longest part of a
// replacement), while the caller goes on.
[[nodiscard]] bool putNewFileInPlace(NewFile &file, FileError &error,
    const FileIdentity *expected = nullptr, BackgroundWork *release = nullptr);

// Gives the existing file at `path` the content `content`: written to a new
// file beside it that then takes its place in one step (putInPlace()), so a
// reader or a kill sees the old content or the new, never a part. A symbolic
// link stays and its target gets the content; permissions are kept (on Windows
// the read-only attribute, and the new file takes its directory's access rules
// as the old one did), and so are owner and group where this process may set
// them (carryOwner(), file_owner.h). With `expected`, the file must still be
// the one that was read: a file put there or changed since is left alone and
// this fails. False, with the file unchanged and nothing left behind, when no
// new file can be made beside it, a write falls short or the rename fails. It
// does not ask whether the file may be written: a rename replaces a read-only
// file as well. The new content is on the disk before it takes the old one's
// place.
[[nodiscard]] bool replaceFileContent(const QString &path, const QByteArray &content,
    FileError &error, const FileIdentity *expected = nullptr, Links links = Links::Follow);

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
[[nodiscard]] bool putInPlace(const QString &newFile, const QString &target, FileError &error,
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
// reason when it cannot be listed completely, also when `path` itself is a
// link.
[[nodiscard]] bool listDirectory(
    const QString &path, QList<DirectoryEntry> &entries, FileError &error);

// The canonical path of the file or directory that `path` leads to, with
// every link resolved; false with the reason when it leads nowhere.
[[nodiscard]] bool canonicalPathOf(const QString &path, QString &canonical, FileError &error);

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
[[nodiscard]] bool pathKindOf(const QString &path, PathKind &kind, FileError &error);

// What a link at `path` leads to, every link followed; Missing also for a
// loop of links.
[[nodiscard]] bool targetKindOf(const QString &path, PathKind &kind, FileError &error);

// Removes the directory `path` with everything in it, never following a link;
// a link at `path` is removed itself. Nothing there, or a file, is left as it
// is and counts as done.
[[nodiscard]] bool removeDirectoryTree(const QString &path, FileError &error);

// Removes the file at `path`; nothing there counts as done.
[[nodiscard]] bool removeFile(const QString &path, FileError &error);
