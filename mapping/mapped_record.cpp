#include "mapped_record.h"

#include "file_owner.h"
#include "json_text.h"
#include "reply_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

const QByteArray &header()
{
    static const QByteArray text = QByteArrayLiteral("korvane mapped files 1\n");
    return text;
}

constexpr quint64 rotateLeft(quint64 value, int bits)
{
    return (value << bits) | (value >> (64 - bits));
}

// The finaliser of splitmix64: every input bit reaches every output bit.
constexpr quint64 avalanche(quint64 value)
{
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// A JSON array on one line, written by hand: serialising a QJsonDocument for
// every mapped file costs more than writing the file's entry.
QByteArray entryLine(const QString &name, const ContentFingerprint &fingerprint)
{
    return "[\"" + jsonEscaped(name).toUtf8() + "\",\"" + QByteArray::number(fingerprint.size)
        + "\",\"" + QByteArray::number(fingerprint.digest, 16) + "\"]\n";
}

// The line that names the run's arguments: its first string, "/arguments", is
// the name of no file.
const QString &argumentsTag()
{
    static const QString tag = QStringLiteral("/arguments");
    return tag;
}

QByteArray argumentsLine(const QStringList &arguments)
{
    QByteArray line = "[\"" + jsonEscaped(argumentsTag()).toUtf8() + '"';
    for (const QString &argument : arguments)
        line += ",\"" + jsonEscaped(argument).toUtf8() + '"';
    return line + "]\n";
}

// Fails with `error`, told what to do where the record belongs to another user.
bool withOwnerAdvice(FileError &error)
{
    if (error.details.isEmpty())
        error.details = foreignOwnerAdvice(error.path, false);
    return false;
}

} // namespace

QStringList runArguments(const MappingPaths &paths)
{
    QStringList arguments { paths.sysrootPath, paths.workspacePath };
    for (const PathMapping &mapping : paths.userMappings)
        arguments << mapping.from << mapping.to;
    return arguments;
}

bool mapAlike(const QStringList &a, const QStringList &b)
{
    const auto mappings = [](const QStringList &arguments) {
        QList<std::pair<QString, QString>> pairs;
        for (qsizetype i = 2; i + 1 < arguments.size(); i += 2)
            pairs.append({ arguments.at(i), arguments.at(i + 1) });
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    };
    return a == b
        || (a.size() == b.size() && a.size() % 2 == 0 && a.mid(0, 2) == b.mid(0, 2)
            && mappings(a) == mappings(b));
}

namespace {

constexpr quint64 fingerprintMultiplier = 0x9e3779b97f4a7c15ULL;

quint64 fingerprintStep(quint64 state, quint64 word)
{
    constexpr quint64 mixer = 0xc2b2ae3d27d4eb4fULL;
    return rotateLeft(state ^ (word * fingerprintMultiplier), 29) * mixer;
}

} // namespace

FingerprintStream::FingerprintStream(qint64 size) : m_size(size)
{
    for (quint64 i = 0; i < 4; ++i)
        m_lanes[i] = avalanche(quint64(size) + fingerprintMultiplier * (i + 1));
}

void FingerprintStream::add(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    // Four lanes over 32-byte blocks, so that their multiplications overlap;
    // the bytes after the last whole block are the tail that result() takes.
    const auto takeBlock = [this](const char *block) {
        for (int i = 0; i < 4; ++i)
            m_lanes[i] = fingerprintStep(m_lanes[i], qFromLittleEndian<quint64>(block + 8 * i));
        m_blocksEnd += 32;
    };
    if (m_held > 0) {
        const qsizetype taken = std::min<qsizetype>(left, 32 - m_held);
        std::memcpy(m_block + m_held, data, size_t(taken));
        m_held += taken;
        data += taken;
        left -= taken;
        if (m_held < 32)
            return;
        if (m_blocksEnd + 32 > m_size)
            return; // more than the size promised: result() tells it
        takeBlock(m_block);
        m_held = 0;
    }
    for (; left >= 32 && m_blocksEnd + 32 <= m_size; data += 32, left -= 32)
        takeBlock(data);
    const qsizetype kept = std::min<qsizetype>(left, 32);
    std::memcpy(m_block, data, size_t(kept));
    m_held = kept;
    m_overflow = m_overflow || left > kept;
}

ContentFingerprint FingerprintStream::result() const
{
    // Given other than `size` bytes: no digest of any content of that size.
    if (m_overflow || m_blocksEnd + m_held != m_size)
        return {};
    quint64 lane0 = m_lanes[0];
    qsizetype pos = 0;
    for (; pos + 8 <= m_held; pos += 8)
        lane0 = fingerprintStep(lane0, qFromLittleEndian<quint64>(m_block + pos));
    quint64 tail = 0;
    for (qsizetype i = m_held - 1; i >= pos; --i)
        tail = (tail << 8) | uchar(m_block[i]);
    quint64 state = fingerprintStep(lane0, tail);
    for (int i = 1; i < 4; ++i)
        state = fingerprintStep(state, avalanche(m_lanes[i]));
    return { m_size, avalanche(state) };
}

ContentFingerprint fingerprintOf(QByteArrayView content)
{
    FingerprintStream stream(content.size());
    stream.add(content);
    return stream.result();
}

bool MappedRecord::load(const QString &path, FileError &error)
{
    m_path = path;
    m_entries.clear();
    m_startAfresh = true;
    m_endsInNewline = true;
    m_text.clear();
    m_recordedArguments.reset();
    m_found = false;
    PathKind kind;
    if (!m_fileSystem.pathKindOf(m_path, kind, error))
        return false;
    if (kind == PathKind::Missing)
        return true;
    FileContent content;
    if (!m_fileSystem.readRegularFile(m_path, content, error, {}))
        return withOwnerAdvice(error);
    m_text = std::move(content.bytes);
    const QByteArray &text = m_text;
    if (!text.startsWith(header()))
        return true;
    m_startAfresh = false;
    m_found = true;
    m_endsInNewline = text.endsWith('\n');
    // A line cut short by a crash fails to parse and is passed over.
    const QList<QByteArray> lines = text.sliced(header().size()).split('\n');
    for (const QByteArray &line : lines) {
        const QJsonArray entry = QJsonDocument::fromJson(line).array();
        if (!entry.isEmpty() && entry.at(0).toString() == argumentsTag()) {
            QStringList arguments;
            for (qsizetype i = 1; i < entry.size(); ++i)
                arguments.append(entry.at(i).toString());
            m_recordedArguments = arguments;
            continue;
        }
        bool sizeOk = false;
        bool digestOk = false;
        const ContentFingerprint fingerprint { entry.at(1).toString().toLongLong(&sizeOk),
            entry.at(2).toString().toULongLong(&digestOk, 16) };
        if (entry.size() == 3 && entry.at(0).isString() && sizeOk && digestOk)
            m_entries.insert(entry.at(0).toString(), fingerprint);
    }
    return true;
}

bool MappedRecord::holds(const QString &name, const ContentFingerprint &fingerprint) const
{
    for (auto it = m_entries.constFind(name); it != m_entries.cend() && it.key() == name; ++it) {
        if (it.value() == fingerprint)
            return true;
    }
    return false;
}

void MappedRecord::add(const QString &name, const ContentFingerprint &fingerprint)
{
    m_unwritten += entryLine(name, fingerprint);
    m_entries.insert(name, fingerprint);
}

bool MappedRecord::flush(FileError &error)
{
    if (!m_appendFile.isOpen()) {
        // Never through a link put there since the record was read.
        const QIODevice::OpenMode mode = m_startAfresh ? QIODevice::Truncate : QIODevice::Append;
        bool created = false;
        if (!m_fileSystem.openWithoutFollowing(m_appendFile, m_path, mode, created, error))
            return withOwnerAdvice(error);
        if (created && !m_fileSystem.takeDirectoryOwner(m_appendFile, m_path, error))
            return false;
        // A line cut short by a crash must not swallow the next one.
        m_unwritten.prepend(m_startAfresh ? header() + argumentsLine(m_arguments)
                : m_endsInNewline         ? QByteArray()
                                          : "\n");
    }
    const QByteArray lines = std::exchange(m_unwritten, {});
    if (m_appendFile.write(lines) != lines.size()) {
        error = { QStringLiteral("write"), m_path, m_appendFile.errorString() };
        return false;
    }
    // On the disk before the files it describes change, so that after a power
    // cut no changed file lacks its entry.
    return m_fileSystem.waitUntilDurable(m_appendFile, m_path, error);
}

bool MappedRecord::rewrite(const QMap<QString, ContentFingerprint> &current, FileError &error)
{
    const bool appended = m_appendFile.isOpen();
    m_appendFile.close();
    QByteArray text = header() + argumentsLine(m_arguments);
    for (auto it = current.cbegin(); it != current.cend(); ++it)
        text += entryLine(it.key(), it.value());
    // A run that changed nothing writes nothing: file watchers see no event.
    if (!appended && text == m_text)
        return true;
    PathKind kind;
    if (!m_fileSystem.pathKindOf(m_path, kind, error))
        return false;
    if (kind != PathKind::Missing) {
        NewFile replacement;
        return m_fileSystem.writeNewFileBeside(m_path, text, replacement, error, Links::Refuse)
            && m_fileSystem.putNewFileInPlace(replacement, error, nullptr, nullptr);
    }
    if (current.isEmpty())
        return true;
    // Made afresh, never through a link put there or on the way since.
    QFile file;
    bool created = false;
    if (!m_fileSystem.openWithoutFollowing(file, m_path, QIODevice::Truncate, created, error))
        return false;
    if (created && !m_fileSystem.takeDirectoryOwner(file, m_path, error))
        return false;
    if (file.write(text) != text.size()) {
        error = { QStringLiteral("write"), m_path, file.errorString() };
        return false;
    }
    return m_fileSystem.waitUntilDurable(file, m_path, error);
}
