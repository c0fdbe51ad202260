#include "reply_file.h"

#include "byte_words.h"
#include "reply_file_platform.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

// The code that every system shares. Each system's own calls are in
// reply_file_posix.cpp and reply_file_win.cpp, chosen by the build.

using namespace ReplyFilePlatform;

bool ReplyFilePlatform::fail(
    FileError &error, const char *operation, const QString &path, const QString &reason)
{
    error = { QString::fromLatin1(operation), path, reason };
    return false;
}

bool ReplyFilePlatform::fail(
    FileError &error, const char *operation, const QString &path, const std::error_code &code)
{
    return fail(error, operation, path, QString::fromStdString(code.message()));
}

bool ReplyFilePlatform::writeAll(QFile &file, QByteArrayView data)
{
    return file.write(data.data(), data.size()) == data.size() && file.flush();
}

namespace {

// QByteArrayView::isValidUtf8(), asked of Qt only from the first byte beyond
// ASCII, as an ASCII byte is a whole character: most replies are ASCII, which
// a word at a time tells faster than Qt's check does.
bool isValidUtf8(QByteArrayView text)
{
    const qsizetype first = firstMarkedByte(
        text.data(), 0, text.size(), [](quint64 word) { return word & eachByte(0x80); });
    return first == text.size() || text.sliced(first).isValidUtf8();
}

// Appends `slice`, decoded and encoded again. It starts at the start of the
// text (`textStart`, where a byte-order mark is dropped) or at an ASCII byte,
// and ends at the end of the text or in front of an ASCII byte: no malformed
// sequence reaches across an ASCII byte, so such slices decode as their whole
// would. A long one is decoded in slices of the same kind.
void appendDecoded(QByteArrayView slice, bool textStart, QByteArray &out)
{
    if (isValidUtf8(slice)) {
        if (textStart && slice.startsWith("\xEF\xBB\xBF"))
            slice = slice.sliced(3);
        out += slice;
        return;
    }
    constexpr qsizetype sliceSize = 1 << 20;
    for (qsizetype start = 0; start < slice.size();) {
        qsizetype end = std::min(slice.size(), start + sliceSize);
        while (end < slice.size() && uchar(slice.at(end)) >= 0x80)
            ++end;
        // QString::fromUtf8() drops a byte-order mark at the slice's start,
        // which only the text's first slice can begin with.
        out += QString::fromUtf8(slice.sliced(start, end - start)).toUtf8();
        start = end;
    }
}

} // namespace

QByteArray normalizedReplyBytes(QByteArray raw)
{
    if (raw.contains('\r'))
        raw.removeIf([](char c) { return c == '\r'; });
    if (isValidUtf8(raw)) {
        if (raw.startsWith("\xEF\xBB\xBF"))
            raw.remove(0, 3);
        return raw;
    }
    QByteArray normalized;
    normalized.reserve(raw.size() + raw.size() / 2);
    ReplyNormalizer normalizer;
    normalizer.add(raw, normalized);
    normalizer.finish(normalized);
    return normalized;
}

void ReplyNormalizer::add(QByteArrayView raw, QByteArray &out)
{
    QByteArrayView text = raw;
    if (raw.contains('\r')) {
        m_withoutCr.resize(raw.size());
        char *end = std::remove_copy(raw.begin(), raw.end(), m_withoutCr.data(), '\r');
        text = QByteArrayView(m_withoutCr.constData(), end - m_withoutCr.constData());
    }
    qsizetype last = text.size(); // becomes the last ASCII byte
    while (last > 0 && uchar(text[last - 1]) >= 0x80)
        --last;
    if (last-- == 0) {
        m_held += text;
        return;
    }
    qsizetype first = 0; // the first ASCII byte
    while (uchar(text[first]) >= 0x80)
        ++first;
    // What is held ends in front of the first ASCII byte, and the run up to
    // the last one ends in front of that: the last ASCII byte is held, so that
    // every slice but the text's first starts with one.
    m_held += text.first(first);
    decode(m_held, out);
    decode(text.sliced(first, last - first), out);
    m_held.truncate(0);
    m_held += text.sliced(last);
}

void ReplyNormalizer::finish(QByteArray &out)
{
    decode(m_held, out);
    m_held.clear();
}

void ReplyNormalizer::decode(QByteArrayView slice, QByteArray &out)
{
    if (slice.isEmpty())
        return;
    appendDecoded(slice, m_atStart, out);
    m_atStart = false;
}

QByteArray withCrLfLineEnds(const QByteArray &text)
{
    // One pass into a buffer of the final size: QByteArray::replace moves the
    // tail again for every batch of line ends.
    const qsizetype lines = text.count('\n');
    if (lines == 0)
        return text;
    QByteArray out(text.size() + lines, Qt::Uninitialized);
    char *to = out.data();
    for (const char c : text) {
        if (c == '\n')
            *to++ = '\r';
        *to++ = c;
    }
    return out;
}

bool ReplyFilePlatform::failTooLarge(FileError &error, const QString &path, qint64 size)
{
    return fail(error, "read", path,
        QStringLiteral("it is too large to map (%1 bytes; a run reads files of up to %2 bytes)")
            .arg(size)
            .arg(largestReadableFile()));
}

QString ReplyFilePlatform::temporaryFileName()
{
    return u".korvane-" + QString::number(QRandomGenerator::global()->generate64(), 36) + u".tmp";
}

QString ReplyFilePlatform::linkOnTheWay()
{
    return QStringLiteral("a directory on the way is a symbolic link");
}

bool readRegularFilePortable(
    const QString &path, FileContent &content, FileError &error, const ReadReservation &reserve)
{
    // Taken before the read: a file put in its place meanwhile then fails the
    // identity check instead of being overwritten.
    if (!identityOfPortable(path, content.identity, error))
        return false;
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(nativePath(path), code);
    if (code)
        return fail(error, "examine", path, code);
    if (!std::filesystem::is_regular_file(status))
        return fail(error, "read", path, QStringLiteral("not a regular file"));
    if (content.identity.size > largestReadableFile())
        return failTooLarge(error, path, content.identity.size);
    if (reserve)
        reserve(content.identity.size);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, "open", path, file.errorString());
    const qint64 size = file.size();
    content.bytes = file.read(size);
    if (file.error() != QFileDevice::NoError)
        return fail(error, "read", path, file.errorString());
    if (content.bytes.size() != size || size != content.identity.size)
        return fail(error, "read", path, QStringLiteral("the file changed while it was read"));
    return true;
}

bool identityOfPortable(const QString &path, FileIdentity &identity, FileError &error)
{
    const std::filesystem::path native = nativePath(path);
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::symlink_status(native, code);
    if (code)
        return fail(error, "examine", path, code);
    if (!std::filesystem::is_regular_file(status))
        return fail(error, "examine", path, QStringLiteral("not a regular file"));
    const std::uintmax_t size = std::filesystem::file_size(native, code);
    if (code)
        return fail(error, "examine", path, code);
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(native, code);
    if (code)
        return fail(error, "examine", path, code);
    identity = { 0, 0, qint64(size), qint64(modified.time_since_epoch().count()) };
    return true;
}

bool isTemporaryFileName(QStringView name)
{
    const auto isRandom = [](QStringView text) {
        return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z');
        });
    };
    const QLatin1StringView prefix(".korvane-");
    const QLatin1StringView suffix(".tmp");
    if (name.startsWith(prefix) && name.endsWith(suffix))
        return isRandom(name.sliced(prefix.size(), name.size() - prefix.size() - suffix.size()));
    const QLatin1StringView oldMark(".korvane-");
    const qsizetype mark = name.lastIndexOf(oldMark);
    return name.startsWith(u'.') && mark > 0 && isRandom(name.sliced(mark + oldMark.size()));
}

NewFile::NewFile() = default;
NewFile::NewFile(NewFile &&other) noexcept
    : m_path(std::exchange(other.m_path, QString())), m_target(std::move(other.m_target)),
      m_durability(other.m_durability)
{ }

NewFile &NewFile::operator=(NewFile &&other) noexcept
{
    if (this != &other) {
        discard();
        m_path = std::exchange(other.m_path, QString());
        m_target = std::move(other.m_target);
        m_durability = other.m_durability;
    }
    return *this;
}

NewFile::~NewFile()
{
    discard();
}

void NewFile::discard()
{
    // One that cannot be removed now is a stale new file, which the next run
    // removes.
    FileError ignored;
    if (!m_path.isEmpty())
        static_cast<void>(removeFile(std::exchange(m_path, QString()), ignored));
}

NewFileWriter::NewFileWriter() = default;

NewFileWriter::~NewFileWriter()
{
    discard();
}

bool NewFileWriter::open(const QString &path, FileError &error, Links links, Durability how)
{
    discard();
    auto file = std::make_unique<QFile>();
    QString newPath;
    QString target;
    if (!openNewFileBeside(path, links, *file, newPath, target, error))
        return false;
    m_file = std::move(file);
    m_newFile.m_path = newPath;
    m_newFile.m_target = target;
    m_newFile.m_durability = how;
    m_size = 0;
    m_writebackFrom = 0;
    return true;
}

bool NewFileWriter::isOpen() const
{
    return m_file != nullptr;
}

bool NewFileWriter::write(QByteArrayView bytes, FileError &error)
{
    if (!writeAll(*m_file, bytes)) {
        fail(error, "write", m_newFile.path(), m_file->errorString());
        discard();
        return false;
    }
    m_size += bytes.size();
    // A large file's writeback starts as it is written, so that the wait for
    // its durability is for its last bytes alone.
    constexpr qint64 writebackBytes = 8 << 20;
    if (m_newFile.m_durability == Durability::WritebackWait
        && m_size - m_writebackFrom >= writebackBytes) {
        if (!startWritebackOf(
                *m_file, m_writebackFrom, m_size - m_writebackFrom, m_newFile.path(), error)) {
            discard();
            return false;
        }
        m_writebackFrom = m_size;
    }
    return true;
}

bool NewFileWriter::finish(NewFile &file, FileError &error)
{
    const QString &path = m_newFile.path();
    if (!finishNewFileContent(*m_file)) {
        fail(error, "write", path, m_file->errorString());
        discard();
        return false;
    }
    if (!startDurable(*m_file, path, m_newFile.m_durability, error)) {
        discard();
        return false;
    }
    // Closed while it waits its turn: a pass may hold thousands of them.
    m_file->close();
    if (m_file->error() != QFileDevice::NoError) {
        fail(error, "write", path, m_file->errorString());
        discard();
        return false;
    }
    m_file.reset();
    file = std::move(m_newFile);
    return true;
}

void NewFileWriter::discard()
{
    // Closed before it goes: Windows removes no file that is open.
    if (m_file)
        m_file->close();
    m_file.reset();
    m_newFile.discard();
    m_size = 0;
    m_writebackFrom = 0;
}

bool writeNewFileBeside(const QString &path, const QByteArray &content, NewFile &file,
    FileError &error, Links links, Durability how)
{
    file.discard();
    NewFileWriter writer;
    return writer.open(path, error, links, how) && writer.write(content, error)
        && writer.finish(file, error);
}

FileReader::FileReader() = default;
FileReader::~FileReader() = default;
FileReader::FileReader(FileReader &&other) noexcept = default;
FileReader &FileReader::operator=(FileReader &&other) noexcept = default;

bool FileReader::isOpen() const
{
    return m_file != nullptr;
}

bool FileReader::read(qsizetype most, QByteArray &piece, FileError &error)
{
    const qint64 left = m_identity.size - m_done;
    const qsizetype wanted = qsizetype(std::min<qint64>(left, most));
    // A piece still shared (handed on to be hashed or compared) is left to
    // its holders: resizing it would copy it first.
    if (piece.isDetached())
        piece.resize(wanted);
    else
        piece = QByteArray(wanted, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < wanted) {
        const qint64 now = m_file->read(piece.data() + got, wanted - got);
        if (now < 0)
            return fail(error, "read", m_path, m_file->errorString());
        if (now == 0)
            return fail(
                error, "read", m_path, QStringLiteral("the file changed while it was read"));
        got += qsizetype(now);
    }
    m_done += got;
    return true;
}

void FileReader::close()
{
    if (m_file)
        m_file->close();
    m_file.reset();
}

bool openRegularFilePortable(const QString &path, FileReader &reader, FileError &error)
{
    reader.close();
    FileIdentity identity;
    // Taken before the open: a file put in its place meanwhile then fails the
    // identity check instead of being overwritten.
    if (!identityOfPortable(path, identity, error))
        return false;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(error, "open", path, file->errorString());
    reader.m_file = std::move(file);
    reader.m_path = path;
    reader.m_identity = identity;
    reader.m_done = 0;
    return true;
}

bool putNewFileInPlace(
    NewFile &file, FileError &error, const FileIdentity *expected, BackgroundWork *release)
{
    // Opened again to wait for its writeback, which any open file may do.
    if (waitsForWriteback(file.m_durability)) {
        QFile written;
        if (!openForReading(written, file.m_path, error)) {
            file.discard();
            return false;
        }
        const bool durable = finishDurable(written, file.m_path, file.m_durability, error);
        written.close();
        if (!durable) {
            file.discard();
            return false;
        }
    }
    if (!putInPlaceIfUnchanged(
            file.m_path, file.m_target, expected, error, defaultReplacement, release)) {
        file.discard();
        return false;
    }
    file.m_path.clear();
    return true;
}

bool putInPlace(const QString &newFile, const QString &target, FileError &error, Replacement how)
{
    return putInPlaceIfUnchanged(newFile, target, nullptr, error, how);
}

bool replaceFileContent(const QString &path, const QByteArray &content, FileError &error,
    const FileIdentity *expected, Links links)
{
    NewFile file;
    return writeNewFileBeside(path, content, file, error, links)
        && putNewFileInPlace(file, error, expected);
}

bool isInsideDirectory(const QString &path, const QString &root)
{
    if (root.endsWith(u'/'))
        return path.startsWith(root);
    return path == root || (path.startsWith(root) && path.at(root.size()) == u'/');
}

bool ReplyFilePlatform::kindFromStatus(
    const QString &path, bool followLinks, PathKind &kind, FileError &error)
{
    std::error_code code;
    const std::filesystem::file_status status = followLinks
        ? std::filesystem::status(nativePath(path), code)
        : std::filesystem::symlink_status(nativePath(path), code);
    if (status.type() == std::filesystem::file_type::not_found
        || code == std::errc::too_many_symbolic_link_levels) {
        kind = PathKind::Missing;
        return true;
    }
    if (code)
        return fail(error, "examine", path, code);
    switch (status.type()) {
    case std::filesystem::file_type::regular:
        kind = PathKind::RegularFile;
        break;
    case std::filesystem::file_type::directory:
        kind = PathKind::Directory;
        break;
    case std::filesystem::file_type::symlink:
        kind = PathKind::SymbolicLink;
        break;
    default:
        kind = PathKind::Other;
        break;
    }
    return true;
}
