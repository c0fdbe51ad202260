#pragma once

#include "reply_file.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>

class QFile;

// The file-system calls of the pass and the record, each reporting FileError,
// behind one interface, so that tests can fail any of them on demand. Each
// does what the function of the same name in reply_file.h does, which real()
// calls. An implementation must be safe to call from several threads at once:
// the pass reads and writes on a pool.
class FileSystem
{
public:
    // The one that touches the disk.
    static FileSystem &real();

    virtual ~FileSystem() = default;

    virtual bool readRegularFile(
        const QString &path, FileContent &content, FileError &error, const ReadReservation &reserve)
        = 0;
    virtual bool listDirectory(
        const QString &path, QList<DirectoryEntry> &entries, FileError &error)
        = 0;
    virtual bool pathKindOf(const QString &path, PathKind &kind, FileError &error) = 0;
    virtual bool targetKindOf(const QString &path, PathKind &kind, FileError &error) = 0;
    virtual bool canonicalPathOf(const QString &path, QString &canonical, FileError &error) = 0;
    virtual bool writeNewFileBeside(const QString &path, const QByteArray &content, NewFile &file,
        FileError &error, Links links)
        = 0;
    // On failure `file` is removed, as putNewFileInPlace() does.
    virtual bool putNewFileInPlace(NewFile &file, FileError &error, const FileIdentity *expected)
        = 0;
    virtual bool openWithoutFollowing(
        QFile &file, const QString &path, QIODevice::OpenMode mode, bool &created, FileError &error)
        = 0;
    virtual bool waitUntilDurable(QFile &file, const QString &path, FileError &error) = 0;
    virtual bool removeFile(const QString &path, FileError &error) = 0;
    virtual bool removeDirectoryTree(const QString &path, FileError &error) = 0;
    // takeDirectoryOwner() of file_owner.h.
    virtual bool takeDirectoryOwner(QFile &created, const QString &path, FileError &error) = 0;
};
