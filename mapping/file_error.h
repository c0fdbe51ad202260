#pragma once

#include <QString>
#include <QtGlobal>

// The values that every module on the file system shares: what a failure
// says, and what tells one file from another.

// Why a file operation failed: what was tried, on which path, and the
// system's own reason.
struct FileError
{
    QString operation; // a verb: "open", "read", "list", ...
    QString path;
    QString reason;
    // More, for the user who asks, where the reason alone does not say how
    // it came about (whose directory refused a new file); often empty.
    QString details = {};

    // "cannot OPERATION PATH: REASON"
    QString text() const { return u"cannot " + operation + u' ' + path + u": " + reason; }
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
