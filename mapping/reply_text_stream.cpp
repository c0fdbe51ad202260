#include "reply_text_stream.h"

#include "byte_words.h"
#include "command_line.h"
#include "rewrite_rules.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// Whether the slash at `slash` ends "/opt/cross/", its inner slashes each
// maybe written "\/": the rules see the text with every such escape undone.
// It looks at no byte in front of `text`.
bool endsCrossPrefix(const char *text, qsizetype slash)
{
    qsizetype pos = slash;
    const auto after = [&](std::string_view expected) {
        const auto size = qsizetype(expected.size());
        if (pos < size || std::memcmp(text + pos - size, expected.data(), expected.size()) != 0)
            return false;
        pos -= size;
        return true;
    };
    const auto maybeEscaped = [&] {
        if (pos > 0 && text[pos - 1] == '\\')
            --pos;
    };
    maybeEscaped();
    if (!after("cross") || !after("/"))
        return false;
    maybeEscaped();
    return after("opt") && after("/");
}

// Outside strings, with no command line's name in front, only these bytes
// change what the cutter knows: the rest (white space, colons, numbers,
// brackets) leave it as it is.
quint64 markedOutsideStrings(quint64 word)
{
    return zeroBytes(word ^ eachByte('"')) | zeroBytes(word ^ eachByte('\n'))
        | zeroBytes(word ^ eachByte(',')) | zeroBytes(word ^ eachByte('/'));
}

} // namespace

ReplyTextCutter::ReplyTextCutter(const MappingPaths &paths)
{
    for (const PathMapping &mapping : paths.userMappings) {
        m_cutAtComma = m_cutAtComma && !mapping.from.contains(u',');
        m_cutAtNewline = m_cutAtNewline && !mapping.from.contains(u'\n');
    }
}

qsizetype ReplyTextCutter::lastSafeCut(QByteArrayView text)
{
    const char *data = text.data();
    const qsizetype size = text.size();
    qsizetype pos = m_scanned;
    while (pos < size) {
        if (m_inString) {
            // As commandLineStrings() ends a string: at the next quote behind
            // an even run of backslashes.
            const auto *quote
                = static_cast<const char *>(std::memchr(data + pos, '"', std::size_t(size - pos)));
            if (!quote) {
                pos = size;
                break;
            }
            const qsizetype end = quote - data;
            qsizetype backslashes = 0;
            while (end - backslashes > m_stringStart && data[end - backslashes - 1] == '\\')
                ++backslashes;
            pos = end + 1;
            if (backslashes % 2 != 0)
                continue;
            m_inString = false;
            const qsizetype length = end - m_stringStart;
            m_before = length < 64 && namesCommandLine(text.sliced(m_stringStart, length))
                ? Before::CommandLineName
                : Before::Other;
            continue;
        }
        if (m_before == Before::Other) {
            pos = firstMarkedByte(data, pos, size, markedOutsideStrings);
            if (pos == size)
                break;
        }
        const char c = data[pos++];
        switch (c) {
        case '"':
            m_inString = true;
            m_stringStart = pos;
            m_afterCrossPrefix = false;
            break;
        case ' ':
        case '\t':
        case '\r':
            break;
        case '\n':
            if (m_cutAtNewline && m_before == Before::Other && !m_afterCrossPrefix)
                m_lastCut = pos;
            break;
        case ':':
            m_before = m_before == Before::CommandLineName ? Before::NameAndColon : Before::Other;
            break;
        case ',':
            m_before = Before::Other;
            if (m_cutAtComma && !m_afterCrossPrefix)
                m_lastCut = pos;
            break;
        case '/':
            m_before = Before::Other;
            m_afterCrossPrefix = endsCrossPrefix(data, pos - 1);
            break;
        default:
            m_before = Before::Other;
            break;
        }
    }
    m_scanned = pos;
    return m_lastCut;
}

void ReplyTextCutter::take(qsizetype cut)
{
    m_scanned -= cut;
    m_lastCut -= cut;
    m_stringStart -= cut;
}

std::vector<qsizetype> replyTextCuts(
    const MappingPaths &paths, QByteArrayView text, qsizetype spacing)
{
    ReplyTextCutter cutter(paths);
    std::vector<qsizetype> cuts;
    qsizetype base = 0; // the last cut taken
    qsizetype end = std::min(text.size(), spacing);
    while (base < text.size()) {
        const qsizetype cut = cutter.lastSafeCut(text.sliced(base, end - base));
        if (cut > 0) {
            cutter.take(cut);
            base += cut;
            if (base < text.size())
                cuts.push_back(base);
            end = std::min(text.size(), base + spacing);
        } else if (end == text.size()) {
            break;
        } else {
            end = std::min(text.size(), end + spacing);
        }
    }
    return cuts;
}

ReplyTextStream::ReplyTextStream(const MappingPaths &paths, qsizetype window, int threads)
    : m_paths(paths), m_window(window), m_cutter(paths), m_guessing(m_cutter.cutsAtLineEnds()),
      m_work(threads, threads + 2)
{ }

ReplyTextStream::~ReplyTextStream() = default;

void ReplyTextStream::add(QByteArrayView raw, QByteArrayList &out)
{
    m_normalizer.add(raw, m_text);
    if (m_text.size() < m_window)
        return;
    if (m_guessing) {
        const qsizetype cut = guessedCut();
        if (cut > 0)
            mapPart(cutText(cut), true, out);
        m_guessedUpTo = m_text.size();
        // Lines that do not end as CMake's do: the text is read for its cuts.
        constexpr qsizetype mostWindowsWithoutGuess = 4;
        if (!m_wrongGuess && (cut > 0 || m_text.size() <= mostWindowsWithoutGuess * m_window))
            return;
        stopGuessing(out);
    }
    const qsizetype cut = m_cutter.lastSafeCut(m_text);
    if (cut == 0)
        return;
    mapPart(cutText(cut), false, out);
    m_cutter.take(cut);
}

void ReplyTextStream::finish(QByteArrayList &out)
{
    m_normalizer.finish(m_text);
    // The end of the text ends the last part: no cut to check.
    mapPart(std::exchange(m_text, {}), false, out);
    m_work.finish([this, &out](MappedPart &&part) { take(std::move(part), out); });
    if (!m_wrongGuess)
        return;
    stopGuessing(out);
    mapPart(std::exchange(m_text, {}), false, out);
    m_work.finish([this, &out](MappedPart &&part) { take(std::move(part), out); });
}

qsizetype ReplyTextStream::guessedCut()
{
    const std::string_view text(m_text.constData(), std::size_t(m_text.size()));
    // Only the line ends that came since the last look.
    const std::string_view fresh = text.substr(std::size_t(m_guessedUpTo));
    for (std::size_t end = fresh.size(); end > 0;) {
        const std::size_t newline = fresh.rfind('\n', end - 1);
        if (newline == std::string_view::npos)
            return 0;
        std::size_t before = std::size_t(m_guessedUpTo) + newline;
        while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
            --before;
        if (before > 0
            && std::string_view(",[]{}").find(text[before - 1]) != std::string_view::npos)
            return m_guessedUpTo + qsizetype(newline) + 1;
        end = newline;
    }
    return 0;
}

QByteArray ReplyTextStream::cutText(qsizetype cut)
{
    QByteArray rest = m_text.sliced(cut);
    m_text.truncate(cut);
    return std::exchange(m_text, std::move(rest));
}

void ReplyTextStream::mapPart(QByteArray text, bool guessed, QByteArrayList &out)
{
    if (m_guessing)
        m_unchecked.push_back(text);
    // Each part between safe cuts maps on its own as it does in the whole.
    // Every part starts at one, so a cutter from its start tells whether a
    // guessed end is one.
    m_work.add(
        [paths = &m_paths, text = std::move(text), guessed]() mutable {
            if (guessed && ReplyTextCutter(*paths).lastSafeCut(text) != text.size())
                return MappedPart { {}, false };
            mapReplyUtf8(*paths, text);
            return MappedPart { withNativeLineEnds(std::move(text)), true };
        },
        [this, &out](MappedPart &&part) { take(std::move(part), out); });
}

void ReplyTextStream::take(MappedPart &&part, QByteArrayList &out)
{
    if (m_wrongGuess)
        return; // its text is read again
    if (!part.endsAtSafeCut) {
        m_wrongGuess = true;
        return;
    }
    if (m_guessing)
        m_unchecked.pop_front();
    if (!part.mapped.isEmpty())
        out.append(std::move(part.mapped));
}

void ReplyTextStream::stopGuessing(QByteArrayList &out)
{
    m_work.finish([this, &out](MappedPart &&part) { take(std::move(part), out); });
    // From the first wrong guess on, if any, the text is read again.
    QByteArray text;
    for (const QByteArray &part : m_unchecked)
        text += part;
    text += m_text;
    m_text = std::move(text);
    m_unchecked.clear();
    m_guessing = false;
    m_wrongGuess = false;
}
