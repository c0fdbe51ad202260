#pragma once

#include "file_error.h"

#include <QString>

class QFile;

// Owners of the files a run replaces or makes, so that a run as root in a
// user's build directory leaves the user files the user can write again.
// Windows has no owner to carry: a new file takes its directory's access rules
// there, and these do nothing.

// Gives `created`, an open file at `path` that this run has just made, the
// owner and group of the directory it is in. See carryOwner().
[[nodiscard]] bool takeDirectoryOwner(QFile &created, const QString &path, FileError &error);

// What a user who may not open the file at `path` must do, where it belongs to
// another user (a run as root killed before it handed on a file): empty where
// it does not, or where this process is root or may open it after all.
// "it belongs to root (uid 0), not to dev (uid 1000): " and then, where
// `removable` (the file holds nothing to keep), "remove it, then run again",
// else "give it to dev (as root: chown 1000 PATH), then run again".
QString foreignOwnerAdvice(const QString &path, bool removable);

#ifndef Q_OS_WIN
struct stat;

// Gives the open file `newFd` (at `path`, named in the error) the owner and
// group in `old`: those of the file it is to replace (as `sed -i` does), or of
// the directory it was made in. Where this process may not set them, a process
// other than root (a user's run on a file of another owner) keeps what it may,
// the group where it is one of the user's, and that is no failure; any other
// failure is one. Nothing to do costs no call that changes anything.
[[nodiscard]] bool carryOwner(
    int newFd, const struct stat &old, const QString &path, FileError &error);

// takeDirectoryOwner() for an open file descriptor `fd` of the file at `path`.
[[nodiscard]] bool takeDirectoryOwner(int fd, const QString &path, FileError &error);

// For a user who asks why the directory `directoryFd` (at `directory`, empty
// for the working directory, a trailing slash allowed) refused this process a new file: its owner
// and this process's user, where they differ (a build directory that a container run as root
// configured), with `file`'s owner where it is given; else its mode. Empty where the directory
// cannot be examined.
QString whyNoNewFile(int directoryFd, const QString &directory, const struct stat *file = nullptr);
#endif
