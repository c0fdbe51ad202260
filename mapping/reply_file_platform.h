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
bool writeAll(QFile &file, const QByteArray &data);

// What is at `path` as the C++ library sees it, a link followed or not.
bool kindFromStatus(const QString &path, bool followLinks, PathKind &kind, FileError &error);

// One file per system.

// `path` as the system spells it, and back.
std::filesystem::path nativePath(const QString &path);
QString qtPath(const std::filesystem::path &path);

// Whether `path`, whose own status (a link not followed) is `status`, is a
// symbolic link (on Windows also a junction).
bool isSymbolicLink(const QString &path, const std::filesystem::file_status &status);

// Opens `file`, a new name beside the file whose status is `target`, with
// `mode`: with that file's permissions on POSIX; on Windows with the access
// rules its directory hands down.
bool openNewFile(QFile &file, QIODevice::OpenMode mode, const std::filesystem::file_status &target);

// Writes `content` to the new file opened by openNewFile() and gives it what
// it is to carry from `target`; false with the reason in the file's error.
// On Windows it is closed then, as the flush opens it again.
bool writeNewFileContent(
    QFile &file, const QByteArray &content, const std::filesystem::file_status &target);

// Sends what was written to `file` (at `path`) on its way to the disk: the
// first half of a writeback wait, or the whole sync.
bool startDurable(QFile &file, const QString &path, Durability how, FileError &error);
// The second half: waits until the data sent by startDurable() is written.
bool finishDurable(QFile &file, const QString &path, Durability how, FileError &error);
// True when finishDurable() has anything to wait for.
bool waitsForWriteback(Durability how);

// The name, its validity and the hidden attribute of the listed `entry`, and
// whether it is a link. False with `error` where the system cannot tell; a
// failure of the C++ library lands in `code` instead.
bool describeEntry(const std::filesystem::directory_entry &entry, DirectoryEntry &described,
    bool &isLink, std::error_code &code, FileError &error);

// Removes the symbolic link at `path` itself, also one that leads nowhere.
bool removeSymbolicLink(const QString &path, FileError &error);

} // namespace ReplyFilePlatform
