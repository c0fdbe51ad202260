#include "reply_text_stream.h"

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
    : m_paths(paths), m_window(window), m_cutter(paths), m_work(threads, threads + 2)
{ }

ReplyTextStream::~ReplyTextStream() = default;

void ReplyTextStream::add(QByteArrayView raw, QByteArray &out)
{
    m_normalizer.add(raw, m_text);
    if (m_text.size() < m_window)
        return;
    const qsizetype cut = m_cutter.lastSafeCut(m_text);
    if (cut == 0)
        return;
    QByteArray rest = m_text.sliced(cut);
    m_text.truncate(cut);
    mapPart(std::exchange(m_text, std::move(rest)), out);
    m_cutter.take(cut);
}

void ReplyTextStream::finish(QByteArray &out)
{
    m_normalizer.finish(m_text);
    mapPart(std::exchange(m_text, {}), out);
    m_work.finish([&out](QByteArray &&mapped) { append(std::move(mapped), out); });
}

void ReplyTextStream::mapPart(QByteArray text, QByteArray &out)
{
    // Each part between safe cuts maps on its own as it does in the whole.
    m_work.add(
        [paths = &m_paths, text = std::move(text)]() mutable {
            mapReplyUtf8(*paths, text);
            return withNativeLineEnds(std::move(text));
        },
        [&out](QByteArray &&mapped) { append(std::move(mapped), out); });
}

void ReplyTextStream::append(QByteArray mapped, QByteArray &out)
{
    if (out.isEmpty())
        out = std::move(mapped);
    else
        out += mapped;
}
