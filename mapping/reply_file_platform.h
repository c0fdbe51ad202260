#pragma once

// The pieces that reply_file.cpp shares with the file of each system
// (reply_file_posix.cpp, reply_file_win.cpp): the portable code calls the
// system's edges through these, so that no #ifdef splits a function.

#include "reply_file.h"

#include <QByteArray>
#include <QFileDevice>
#include <QIODevice>
#include <QString>

#include <filesystem>
#include <functional>
#include <system_error>

class QFile;

namespace ReplyFilePlatform {

// Portable, in reply_file.cpp.

// Sets `error` and returns false.
bool fail(FileError &error, const char *operation, const QString &path, const QString &reason);
bool fail(
    FileError &error, const char *operation, const QString &path, const std::error_code &code);

// The failure of a read of a file of `size` bytes, larger than
// largestReadableFile().
bool failTooLarge(FileError &error, const QString &path, qint64 size);

// Writes all of `data` and flushes it to the system.
[[nodiscard]] bool writeAll(QFile &file, QByteArrayView data);

// A short new name, fixed in form whatever the name of the file it replaces:
// a long name has no room for a suffix.
QString temporaryFileName();

// What is at `path` as the C++ library sees it, a link followed or not.
[[nodiscard]] bool kindFromStatus(
    const QString &path, bool followLinks, PathKind &kind, FileError &error);

// One file per system.

// `path` as the system spells it, and back.
std::filesystem::path nativePath(const QString &path);
QString qtPath(const std::filesystem::path &path);

// Opens `file` for writing only, a new file with a name from
// temporaryFileName() beside `target` (the file at `path`, or for a link the
// file it leads to, which Links::Refuse fails), with no link on the way to it
// and with the permissions of `target` (on Windows with the access rules its
// directory hands down) and, where this process may set them, its owner and
// group (carryOwner(), file_owner.h). `newPath` learns its path, `target` the path of the
// file it is to replace. False with the reason, and nothing left behind, when
// no new file can be made.
[[nodiscard]] bool openNewFileBeside(const QString &path, Links links, QFile &file,
    QString &newPath, QString &target, FileError &error);

// Ends the writes to the new file opened by openNewFileBeside(), before
// startDurable(); false with the reason in the file's error. On Windows it is
// closed then, as the flush opens it again.
[[nodiscard]] bool finishNewFileContent(QFile &file);

// Opens the existing file at `path` for reading only, never through a link at
// it or on the way to it.
[[nodiscard]] bool openForReading(QFile &file, const QString &path, FileError &error);

// putInPlace(), which with `expected` first checks, on the same directory
// handle, that the file at `target` is still that file. With `release`, the
// old file is held open across its removal and closed there (on POSIX
// systems).
[[nodiscard]] bool putInPlaceIfUnchanged(const QString &newFile, const QString &target,
    const FileIdentity *expected, FileError &error, Replacement how = defaultReplacement,
    BackgroundWork *release = nullptr);

// Sends the `length` bytes at `from` of a new file still being written on
// their way to the disk, where the system can start that alone (Linux), so
// that the disk works while the rest is made; elsewhere nothing.
[[nodiscard]] bool startWritebackOf(
    QFile &file, qint64 from, qint64 length, const QString &path, FileError &error);

// Sends what was written to `file` (at `path`) on its way to the disk: the
// first half of a writeback wait, or the whole sync.
[[nodiscard]] bool startDurable(QFile &file, const QString &path, Durability how, FileError &error);
// The second half: waits until the data sent by startDurable() is written.
[[nodiscard]] bool finishDurable(
    QFile &file, const QString &path, Durability how, FileError &error);
// True when finishDurable() has anything to wait for.
bool waitsForWriteback(Durability how);

// The reason of a failure to use a path that has a link on the way.
QString linkOnTheWay();

// How the directories on the way to a path are opened on POSIX systems: in one
// call that refuses every link (openat2 on Linux), used while the system has
// it, or one component at a time, each opened without following a link (every
// system). Windows has only the one way, and this changes nothing there.
enum class DirectoryWalk
{
    OneCall,
    StepByStep,
};
void setDirectoryWalk(DirectoryWalk how);
} // namespace ReplyFilePlatform
