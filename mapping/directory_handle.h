#pragma once

// The directory that holds a path, opened with no link on the way, for the
// modules that open files in the build directory outside reply_file (the
// lock): the same refusal of a directory swapped for a link that every call of
// reply_file makes. Implemented beside those calls, in reply_file_posix.cpp
// and reply_file_win.cpp.

#include "file_error.h"

#include <QByteArray>
#include <QString>

#include <functional>

#ifndef Q_OS_WIN
#include "posix_file.h"
#endif

namespace DirectoryHandle {

#ifndef Q_OS_WIN
// Opens the directory that holds `path` with no link on the way to it, for
// calls relative to it: `directory` holds its handle (none for a path without
// a directory, which is relative to the working directory, AT_FDCWD) and
// `name` the last component of `path`. Fails for `operation` on `path`.
[[nodiscard]] bool openDirectoryOf(const QString &path, const char *operation,
    FileDescriptor &directory, QByteArray &name, FileError &error);

// Makes the file `name` in the directory `directory` (a handle, or AT_FDCWD),
// at `path`, and opens it with `flags` as `fd`, so that it never stands under
// its name with another owner than its directory's: it is made under a
// temporary name (one a run removes when a kill left it), given the owner and
// group of the directory where this process may set them (carryOwner(),
// file_owner.h), then linked to its name. Where the file system has no links
// it is made under its name and given them then. True with `fd` holding none
// when a file is at `name` already; false with the reason when it cannot be
// made.
[[nodiscard]] bool makeWithDirectoryOwner(int directory, const QByteArray &name, int flags,
    const QString &path, FileDescriptor &fd, FileError &error);
#else
// Opens and holds every directory on the way to `path` (none may be a link or
// a junction) while `call` runs, so that none of them can be renamed or
// replaced meanwhile. Fails for `operation` on `path` where a directory cannot
// be held; else what `call` answers.
[[nodiscard]] bool withDirectoriesHeld(const QString &path, const char *operation, FileError &error,
    const std::function<bool()> &call);
#endif

} // namespace DirectoryHandle
