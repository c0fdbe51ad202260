#pragma once

#include "file_system.h"
#include "mapping_paths.h"
#include "reply_file.h"

#include <QByteArrayView>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// Size and 64-bit digest of a file's content: what tells a reply file that
// was already mapped from one CMake wrote afresh under the same name.
struct ContentFingerprint
{
    qint64 size = -1;
    quint64 digest = 0;

    friend bool operator==(const ContentFingerprint &a, const ContentFingerprint &b)
    {
        return a.size == b.size && a.digest == b.digest;
    }
};

// A fixed, platform-independent digest, so that a record stays readable by
// any build of the tool.
ContentFingerprint fingerprintOf(QByteArrayView content);

// fingerprintOf() of content given a piece at a time, whose size is known
// before the first: `size` bytes in all, split anywhere. Content of another
// size has no fingerprint (result()'s size is -1).
class FingerprintStream
{
public:
    explicit FingerprintStream(qint64 size);
    void add(QByteArrayView bytes);
    ContentFingerprint result() const;

private:
    qint64 m_size;
    quint64 m_lanes[4];
    qint64 m_blocksEnd = 0; // bytes taken in whole blocks
    char m_block[32];
    qsizetype m_held = 0; // bytes in m_block
    bool m_overflow = false;
};

// What a mapping depends on, as the record keeps it: the sysroot, the
// workspace, then FROM and TO of each user mapping in the order given.
QStringList runArguments(const MappingPaths &paths);

// Whether runs with the arguments `a` and `b` (runArguments()) map alike: the
// same host paths and the same user mappings in any order, as the longest FROM
// wins whatever the order (a FROM is given once).
bool mapAlike(const QStringList &a, const QStringList &b);

// The record of the reply files that have been mapped, by name and the
// fingerprint of the content they were given. It lives in the build directory
// beside the reply directory, which CMake empties of unknown files.
//
// Entries are appended before their files are replaced: a crash in between
// leaves entries that match no content, never a mapped file without an entry.
// A record that flush() or rewrite() makes is its directory owner's before it
// has its name, one they replace keeps its owner (file_owner.h); one that
// cannot be opened because it belongs to another user says so, and what to do.
class MappedRecord
{
public:
    // Every file-system call goes through `fileSystem`, which must outlive it.
    explicit MappedRecord(FileSystem &fileSystem = FileSystem::real())
        : m_fileSystem(fileSystem) { }

    // Reads the record at `path`. A record that does not exist is empty; one
    // that exists but cannot be read fails. Content that is not a record, and
    // lines that are cut short or damaged, hold no entries.
    [[nodiscard]] bool load(const QString &path, FileError &error);

    // The arguments of the run that writes the record (runArguments()), which
    // it keeps; and those of the runs that wrote it, where it names them. A
    // record without them (no version has written one) cannot tell what its
    // files were mapped with. One written with arguments that do not map
    // alike, or without them, starts afresh on its first flush.
    void setArguments(const QStringList &arguments)
    {
        m_arguments = arguments;
        if (!m_recordedArguments || !mapAlike(*m_recordedArguments, arguments))
            m_startAfresh = true;
    }
    const std::optional<QStringList> &recordedArguments() const { return m_recordedArguments; }

    // True when load() found a record at its path (not when nothing, or a file
    // that is no record, was there).
    bool wasFound() const { return m_found; }

    // True when the file `name` holds the content it was given when mapped.
    bool holds(const QString &name, const ContentFingerprint &fingerprint) const;
    bool knows(const QString &name) const { return m_entries.contains(name); }
    // The fingerprint last recorded for `name`, which it must know.
    ContentFingerprint latestOf(const QString &name) const { return m_entries.value(name); }

    // Records that `name` is to be given content with `fingerprint`; flush()
    // writes what was added, and must succeed before the files change.
    void add(const QString &name, const ContentFingerprint &fingerprint);
    [[nodiscard]] bool flush(FileError &error);

    // Rewrites the record to hold exactly `current`, the reply as it now is;
    // a record that already holds exactly that is not written.
    [[nodiscard]] bool rewrite(const QMap<QString, ContentFingerprint> &current, FileError &error);

private:
    FileSystem &m_fileSystem;
    QString m_path;
    QMultiHash<QString, ContentFingerprint> m_entries;
    QFile m_appendFile; // open from the first flush on
    QByteArray m_unwritten;
    bool m_startAfresh = true; // missing, or not a record: replaced on the first add
    bool m_endsInNewline = true;
    bool m_found = false;
    QByteArray m_text; // as it was loaded
    QStringList m_arguments;
    std::optional<QStringList> m_recordedArguments;
};
