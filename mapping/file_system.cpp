/*
 * Provides the disk-backed implementation of the file-system interface. Each method passes its
 * arguments on to a free function, or to the writer's own open(), and returns that answer
 * unchanged, with results and errors going straight into the caller's objects. Callers reach it
 * through real(), which hands out one shared object.
 */
#include "file_system.h"

#include "file_owner.h"

namespace {

// Holds no state: each call is the function of reply_file.h, which any
// thread may call.
class RealFileSystem final : public FileSystem
{
public:
    // The :: in this and the other forwarding calls is essential: without it the name would find
    // the method itself, which would then call itself without end.
    bool readRegularFile(const QString &path, FileContent &content, FileError &error,
        const ReadReservation &reserve) override
    {
        return ::readRegularFile(path, content, error, reserve);
    }
    bool openRegularFile(const QString &path, FileReader &reader, FileError &error) override
    {
        return ::openRegularFile(path, reader, error);
    }
    bool listDirectory(
        const QString &path, QList<DirectoryEntry> &entries, FileError &error) override
    {
        return ::listDirectory(path, entries, error);
    }
    bool pathKindOf(const QString &path, PathKind &kind, FileError &error) override
    {
        return ::pathKindOf(path, kind, error);
    }
    bool targetKindOf(const QString &path, PathKind &kind, FileError &error) override
    {
        return ::targetKindOf(path, kind, error);
    }
    bool canonicalPathOf(const QString &path, QString &canonical, FileError &error) override
    {
        return ::canonicalPathOf(path, canonical, error);
    }
    bool writeNewFileBeside(const QString &path, const QByteArray &content, NewFile &file,
        FileError &error, Links links) override
    {
        return ::writeNewFileBeside(path, content, file, error, links);
    }
    // Has no free function behind it: the caller's writer opens itself and is the object to go on
    // using afterwards.
    bool openNewFileBeside(
        const QString &path, NewFileWriter &writer, FileError &error, Links links) override
    {
        return writer.open(path, error, links);
    }
    // Both pointers are handed on as they come, null included, so their meaning is settled by the
    // function called.
    bool putNewFileInPlace(NewFile &file, FileError &error, const FileIdentity *expected,
        BackgroundWork *release) override
    {
        return ::putNewFileInPlace(file, error, expected, release);
    }
    bool openWithoutFollowing(QFile &file, const QString &path, QIODevice::OpenMode mode,
        bool &created, FileError &error) override
    {
        return ::openWithoutFollowing(file, path, mode, created, error);
    }
    bool waitUntilDurable(QFile &file, const QString &path, FileError &error) override
    {
        return ::waitUntilDurable(file, path, error);
    }
    bool removeFile(const QString &path, FileError &error) override
    {
        return ::removeFile(path, error);
    }
    bool removeDirectoryTree(const QString &path, FileError &error) override
    {
        return ::removeDirectoryTree(path, error);
    }
    // The free function has an overload for a file descriptor outside Windows; the QFile argument
    // picks the one for an open file.
    bool takeDirectoryOwner(QFile &created, const QString &path, FileError &error) override
    {
        return ::takeDirectoryOwner(created, path, error);
    }
};

} // namespace

FileSystem &FileSystem::real()
{
    // Made on the first call, which C++ guarantees happens once even when several threads arrive
    // together. Callers get a reference to an object they do not own and must not delete; it lasts
    // until static objects are destroyed at exit.
    static RealFileSystem fileSystem;
    return fileSystem;
}
