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

    [[nodiscard]] virtual bool readRegularFile(
        const QString &path, FileContent &content, FileError &error, const ReadReservation &reserve)
        = 0;
    [[nodiscard]] virtual bool openRegularFile(
        const QString &path, FileReader &reader, FileError &error)
        = 0;
    [[nodiscard]] virtual bool listDirectory(
        const QString &path, QList<DirectoryEntry> &entries, FileError &error)
        = 0;
    [[nodiscard]] virtual bool pathKindOf(const QString &path, PathKind &kind, FileError &error)
        = 0;
    [[nodiscard]] virtual bool targetKindOf(const QString &path, PathKind &kind, FileError &error)
        = 0;
    [[nodiscard]] virtual bool canonicalPathOf(
        const QString &path, QString &canonical, FileError &error)
        = 0;
    [[nodiscard]] virtual bool writeNewFileBeside(const QString &path, const QByteArray &content,
        NewFile &file, FileError &error, Links links)
        = 0;
    // NewFileWriter::open().
    [[nodiscard]] virtual bool openNewFileBeside(
        const QString &path, NewFileWriter &writer, FileError &error, Links links)
        = 0;
    // On failure `file` is removed, as putNewFileInPlace() does.
    [[nodiscard]] virtual bool putNewFileInPlace(
        NewFile &file, FileError &error, const FileIdentity *expected, BackgroundWork *release)
        = 0;
    [[nodiscard]] virtual bool openWithoutFollowing(
        QFile &file, const QString &path, QIODevice::OpenMode mode, bool &created, FileError &error)
        = 0;
    [[nodiscard]] virtual bool waitUntilDurable(QFile &file, const QString &path, FileError &error)
        = 0;
    [[nodiscard]] virtual bool removeFile(const QString &path, FileError &error) = 0;
    [[nodiscard]] virtual bool removeDirectoryTree(const QString &path, FileError &error) = 0;
    // takeDirectoryOwner() of file_owner.h.
    [[nodiscard]] virtual bool takeDirectoryOwner(
        QFile &created, const QString &path, FileError &error)
        = 0;
};
