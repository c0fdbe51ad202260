#pragma once

#include <QByteArray>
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

// Gives the existing file at `path` the content `content`: written to a new
// file beside it that then replaces it in one rename, so a reader or a crash
// sees the old content or the new, never a part. A symbolic link stays and its
// target gets the content; permissions are kept. Where the directory takes no
// new file the file is overwritten in place, and on failure given its old bytes
// back. False, with the file unchanged and nothing left behind, when a write
// falls short or the rename fails. It does not ask whether the file may be
// written: a rename replaces a read-only file as well.
bool replaceFileContent(const QString &path, const QByteArray &content);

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
// directory. False, with both files as they were, when that fails.
bool putInPlace(
    const QString &newFile, const QString &target, Replacement how = defaultReplacement);
