#include "rewrite_rules.h"

#include "command_line.h"
#include "json_text.h"
#include "text_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Every text that a rule looks for is ASCII, and no code unit of a character
// outside ASCII is a slash or a word character in either UTF-8 or UTF-16. So
// one scanner over code units serves bytes and QStrings alike.

namespace {

enum class SysrootRule
{
    Include,
    ReplyLib,
    CacheLib,
    Share
};

const char *units(const QByteArray &text)
{
    return text.constData();
}

const char16_t *units(const QString &text)
{
    return reinterpret_cast<const char16_t *>(text.constData());
}

char *mutableUnits(QByteArray &text)
{
    return text.data();
}

char16_t *mutableUnits(QString &text)
{
    return reinterpret_cast<char16_t *>(text.data());
}

// The rewritten text, filled through a pointer: the runs between matches are
// short, and QByteArray::append costs more than copying them.
template<typename String, typename Char> class Output
{
public:
    // Room for growth costs nothing until it is touched.
    void reserve(qsizetype capacity) { m_text.resize(capacity); }
    void append(const Char *data, qsizetype size)
    {
        if (size == 0)
            return;
        if (m_size + size > m_text.size())
            m_text.resize(std::max(2 * m_text.size(), m_size + size));
        std::memcpy(mutableUnits(m_text) + m_size, data, std::size_t(size) * sizeof(Char));
        m_size += size;
    }
    String take()
    {
        m_text.resize(m_size);
        return std::move(m_text);
    }

private:
    String m_text;
    qsizetype m_size = 0;
};

template<typename Char> bool isAsciiWordChar(Char c)
{
    return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'))
        || (c >= Char('0') && c <= Char('9')) || c == Char('_');
}

template<typename Char>
bool hasAt(const Char *text, qsizetype size, qsizetype pos, std::string_view literal)
{
    if (pos < 0 || size - pos < qsizetype(literal.size()))
        return false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (text[pos + qsizetype(i)] != Char(literal[i]))
            return false;
    }
    return true;
}

// Length of `directory` at `pos` when a word boundary follows it, else 0.
template<typename Char>
qsizetype directoryLength(
    const Char *text, qsizetype size, qsizetype pos, std::string_view directory)
{
    const qsizetype end = pos + qsizetype(directory.size());
    if (!hasAt(text, size, pos, directory) || (end < size && isAsciiWordChar(text[end])))
        return 0;
    return end - pos;
}

// Length of the system directory that `rule` matches at `pos`, or 0. The longer
// form is tried first, as the patterns' optional groups are.
template<typename Char>
qsizetype systemDirectoryAt(SysrootRule rule, const Char *text, qsizetype size, qsizetype pos)
{
    switch (rule) {
    case SysrootRule::Include:
        if (const qsizetype length = directoryLength(text, size, pos, "/usr/local/include"))
            return length;
        return directoryLength(text, size, pos, "/usr/include");
    case SysrootRule::ReplyLib:
        if (const qsizetype length = directoryLength(text, size, pos, "/usr/lib64"))
            return length;
        return directoryLength(text, size, pos, "/usr/lib");
    case SysrootRule::CacheLib:
        return directoryLength(text, size, pos, "/usr/lib");
    case SysrootRule::Share:
        return directoryLength(text, size, pos, "/usr/share");
    }
    return 0;
}

// Start of a prefix "/opt/cross/NAME/sys-root" (NAME one path component) that
// ends right at `directoryStart` and begins no earlier than `from`, else
// `directoryStart`. In JSON text NAME holds no double quote, so a match never
// reaches across the end of a string. The backward scan stops at the first
// slash, so over a whole text the scans do not overlap.
template<typename Char>
qsizetype crossPrefixStart(
    const Char *text, qsizetype size, qsizetype directoryStart, qsizetype from, bool jsonText)
{
    constexpr std::string_view sysRoot = "/sys-root";
    constexpr std::string_view cross = "/opt/cross/";
    const qsizetype rootStart = directoryStart - qsizetype(sysRoot.size());
    if (!hasAt(text, size, rootStart, sysRoot))
        return directoryStart;
    qsizetype slash = rootStart - 1;
    for (; slash >= from && text[slash] != Char('/'); --slash) {
        if (jsonText && text[slash] == Char('"'))
            return directoryStart;
    }
    const qsizetype start = slash + 1 - qsizetype(cross.size());
    if (slash == rootStart - 1 || start < from || !hasAt(text, size, start, cross))
        return directoryStart;
    return start;
}

template<typename Char> bool precededBySpecs(const Char *text, qsizetype size, qsizetype pos)
{
    return hasAt(text, size, pos - 7, "-specs=");
}

// Next start of `needle` (at least two units long) at or after `from`, or -1.
qsizetype findText(const char *text, qsizetype size, qsizetype from, std::string_view needle)
{
    return findBytes(text, size, from, needle);
}

qsizetype findText(const char16_t *text, qsizetype size, qsizetype from, std::string_view needle)
{
    return QStringView(text, size)
        .indexOf(QLatin1StringView(needle.data(), qsizetype(needle.size())), from);
}

// Which rules one scan applies. Every system directory begins with "/usr/", so
// one search serves all sysroot rules at once.
struct ScanRules
{
    bool include = false;
    bool lib = false;
    bool share = false;
    bool workspace = false;
    SysrootRule libRule = SysrootRule::ReplyLib;
    bool jsonText = false; // the reply-file set, over raw JSON
};

// Length of the system directory that one of the scan's rules matches at `pos`,
// or 0; `rule` tells which. The directories differ in their sixth unit.
template<typename Char>
qsizetype scannedDirectoryAt(
    const ScanRules &rules, const Char *text, qsizetype size, qsizetype pos, SysrootRule &rule)
{
    const Char next = pos + 5 < size ? text[pos + 5] : Char(0);
    if (rules.include && (next == Char('i') || next == Char('l'))) {
        rule = SysrootRule::Include;
        if (const qsizetype length = systemDirectoryAt(rule, text, size, pos))
            return length;
    }
    if (rules.lib && next == Char('l')) {
        rule = rules.libRule;
        return systemDirectoryAt(rule, text, size, pos);
    }
    if (rules.share && next == Char('s')) {
        rule = SysrootRule::Share;
        return systemDirectoryAt(rule, text, size, pos);
    }
    return 0;
}

// The scan's rules in one left-to-right pass: every sysroot match, leftmost
// first and without overlap, becomes `insert` followed by the system directory
// it matched, the prefix dropped, and every "/workspace" outside a match
// becomes `workspace`. This is the rules' result only where they cannot see one
// another's output; see insertIsInert().
template<typename String>
void scan(const ScanRules &rules, const String &insert, const String &workspace, String &text)
{
    constexpr std::string_view usr = "/usr/";
    constexpr std::string_view workspaceText = "/workspace";
    constexpr qsizetype workspaceSize = qsizetype(workspaceText.size());
    const auto *data = units(text);
    const qsizetype size = text.size();
    const bool sysroot = rules.include || rules.lib || rules.share;

    Output<String, std::remove_const_t<std::remove_pointer_t<decltype(data)>>> out;
    bool changed = false;
    qsizetype copied = 0; // everything before it is in `out` (once changed)
    qsizetype from = 0; // end of the last sysroot match
    qsizetype nextWorkspace = rules.workspace ? findText(data, size, 0, workspaceText) : -1;
    const auto startOutput = [&] {
        if (!changed) {
            // Room for growth costs nothing until it is touched.
            out.reserve(size + size / 4 + 4 * (insert.size() + workspace.size()));
            out.append(data, copied);
            changed = true;
        }
    };
    // Takes the text up to `end`, with each "/workspace" that ends by it
    // replaced; one inside a dropped prefix was skipped with it.
    const auto copyUpTo = [&](qsizetype end) {
        while (nextWorkspace >= 0 && nextWorkspace + workspaceSize <= end) {
            if (nextWorkspace >= copied) {
                startOutput();
                out.append(data + copied, nextWorkspace - copied);
                out.append(units(workspace), workspace.size());
                copied = nextWorkspace + workspaceSize;
            }
            nextWorkspace
                = findText(data, size, std::max(copied, nextWorkspace + 1), workspaceText);
        }
        if (changed)
            out.append(data + copied, end - copied);
        copied = end;
    };

    for (qsizetype hit = sysroot ? findText(data, size, 0, usr) : -1; hit >= 0;) {
        SysrootRule rule = SysrootRule::Include;
        const qsizetype directory = scannedDirectoryAt(rules, data, size, hit, rule);
        qsizetype matchStart
            = directory ? crossPrefixStart(data, size, hit, from, rules.jsonText) : 0;
        // The reply lib rule refuses a match right behind "-specs="; refused with
        // the prefix, the directory may still match alone.
        if (directory && rule == SysrootRule::ReplyLib && precededBySpecs(data, size, matchStart))
            matchStart = matchStart == hit || precededBySpecs(data, size, hit) ? -1 : hit;
        if (!directory || matchStart < 0) {
            hit = findText(data, size, hit + 1, usr);
            continue;
        }
        copyUpTo(matchStart);
        startOutput();
        out.append(units(insert), insert.size());
        out.append(data + hit, directory);
        from = copied = hit + directory;
        hit = findText(data, size, from, usr);
    }
    copyUpTo(size);
    if (changed)
        text = out.take();
}

template<typename String> bool containsText(const String &text, std::string_view needle)
{
    return findText(units(text), text.size(), 0, needle) >= 0;
}

template<typename String> bool startsWithText(const String &text, std::string_view needle)
{
    return hasAt(units(text), text.size(), 0, needle);
}

// Whether one pass gives what the rules give one after the other: whether no
// later rule can match in or across an inserted sysroot. Every match starts
// with a slash and ends with its system directory, which a slash starts. An
// insert that is empty or starts with a slash therefore leaves every word
// boundary, "-specs=" and prefix that a rule looks at as it was; one that also
// holds no later rule's text and does not start with "/lib" or "/share" (what
// completes a "/usr" in front of it) makes no new match. The workspace
// replacement comes last and is not searched again.
template<typename String> bool insertIsInert(const String &insert)
{
    if (insert.isEmpty())
        return true;
    return startsWithText(insert, "/") && !startsWithText(insert, "/lib")
        && !startsWithText(insert, "/share") && !containsText(insert, "/usr/lib")
        && !containsText(insert, "/usr/share") && !containsText(insert, "/workspace");
}

// The rules of `rules` in their order, each over the output of the one before.
template<typename String>
void applyRules(const ScanRules &rules, const String &insert, const String &workspace, String &text)
{
    if (insertIsInert(insert)) {
        scan(rules, insert, workspace, text);
        return;
    }
    const String none;
    for (const auto only : { &ScanRules::include, &ScanRules::lib, &ScanRules::share }) {
        if (rules.*only) {
            ScanRules single;
            single.libRule = rules.libRule;
            single.jsonText = rules.jsonText;
            single.*only = true;
            scan(single, insert, none, text);
        }
    }
    ScanRules last;
    last.workspace = rules.workspace;
    scan(last, none, workspace, text);
}

template<typename Char> bool separatesPaths(Char c)
{
    switch (c) {
    case Char('"'):
    case Char(';'):
    case Char(','):
    case Char('='):
    case Char(' '):
    case Char('\t'):
    case Char('\n'):
    case Char('\v'):
    case Char('\f'):
    case Char('\r'):
        return true;
    default:
        return false;
    }
}

// Whether a path may start at `pos`: see the user mappings in rewrite_rules.h.
template<typename Char> bool startsPath(const Char *text, qsizetype size, qsizetype pos)
{
    if (pos == 0 || separatesPaths(text[pos - 1]))
        return true;
    for (const std::string_view flag :
        { "-isystem", "-iquote", "-idirafter", "-isysroot", "-I", "-L", "-F", "-B" }) {
        const qsizetype flagStart = pos - qsizetype(flag.size());
        if (hasAt(text, size, flagStart, flag)
            && (flagStart == 0 || separatesPaths(text[flagStart - 1])))
            return true;
    }
    return false;
}

// Whether the path ends at `pos` in a cache value: at the end of the value, at
// a separator, or at a backslash that escapes one (as in -DP=\"/opt/x\").
bool valuePathEndsAt(const char16_t *text, qsizetype size, qsizetype pos)
{
    return pos == size || separatesPaths(text[pos])
        || (text[pos] == u'\\' && pos + 1 < size && separatesPaths(text[pos + 1]));
}

// A path that a user mapping maps: its FROM at [start, fromEnd), the rest of
// the path up to `end`. No path has a negative start.
struct MappedPath
{
    qsizetype start = -1;
    qsizetype fromEnd = 0;
    qsizetype end = 0;
    std::size_t mapping = 0;
};

// The FROMs that take part (starting with a slash, valid UTF-16), longest first,
// and of equal ones the first given.
std::vector<const PathMapping *> takingPart(const MappingPaths &paths)
{
    std::vector<const PathMapping *> mappings;
    for (const PathMapping &mapping : paths.userMappings) {
        if (mapping.from.startsWith(u'/') && mapping.from.isValidUtf16())
            mappings.push_back(&mapping);
    }
    std::stable_sort(mappings.begin(), mappings.end(),
        [](const PathMapping *a, const PathMapping *b) { return a->from.size() > b->from.size(); });
    return mappings;
}

// Finds, left to right, the paths in a cache value that the mappings map.
class ValuePathFinder
{
public:
    ValuePathFinder(const std::vector<const PathMapping *> &mappings, const QString &text)
        : m_mappings(mappings), m_text(units(text)), m_size(text.size())
    {
        for (const PathMapping *mapping : mappings)
            m_next.push_back(find(mapping->from, 0));
    }

    MappedPath next()
    {
        for (;;) {
            const auto first = std::min_element(m_next.cbegin(), m_next.cend(),
                [](qsizetype a, qsizetype b) { return b < 0 || (a >= 0 && a < b); });
            const qsizetype pos = first == m_next.cend() ? -1 : *first;
            if (pos < 0)
                return {};
            MappedPath path;
            if (startsPath(m_text, m_size, pos)) {
                for (std::size_t i = 0; i < m_mappings.size() && path.start < 0; ++i) {
                    const qsizetype fromEnd = pos + m_mappings[i]->from.size();
                    if (m_next[i] == pos
                        && (hasAt(m_text, m_size, fromEnd, "/")
                            || valuePathEndsAt(m_text, m_size, fromEnd)))
                        path = { pos, fromEnd, fromEnd, i };
                }
            }
            while (path.start >= 0 && !valuePathEndsAt(m_text, m_size, path.end))
                ++path.end;
            const qsizetype searchFrom = path.start >= 0 ? path.end : pos + 1;
            for (std::size_t i = 0; i < m_mappings.size(); ++i) {
                if (m_next[i] >= 0 && m_next[i] < searchFrom)
                    m_next[i] = find(m_mappings[i]->from, searchFrom);
            }
            if (path.start >= 0)
                return path;
        }
    }

private:
    qsizetype find(const QString &needle, qsizetype from) const
    {
        return QStringView(m_text, m_size).indexOf(needle, from);
    }

    const std::vector<const PathMapping *> &m_mappings;
    const char16_t *m_text;
    qsizetype m_size;
    std::vector<qsizetype> m_next; // next start of each FROM, or -1
};

bool separatesJsonPaths(char32_t c)
{
    return c < 0x80 && separatesPaths(char(c));
}

// One character of a FROM and how JSON text may hold it unescaped.
struct FromCharacter
{
    char32_t code;
    std::array<char, 4> utf8;
    qsizetype length; // of utf8; 0 where JSON must escape it
};

FromCharacter fromCharacter(char32_t code)
{
    FromCharacter c { code, {}, 0 };
    if (code < 0x20 || code == U'"' || code == U'\\')
        return c;
    const auto put = [&](char32_t byte) { c.utf8[std::size_t(c.length++)] = char(byte); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | (code >> 6));
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | (code >> 12));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | (code >> 18));
        put(0x80 | ((code >> 12) & 0x3F));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    }
    return c;
}

// Finds, left to right, the paths in JSON text that the mappings map, judging
// every character by what it stands for: a FROM matches however the text
// spells its characters, and the boundaries of a path are decided on the
// decoded text (see rewrite_rules.h). Every backslash is visited in order, so
// that each escape is known as one token.
class JsonPathFinder
{
public:
    JsonPathFinder(const std::vector<const PathMapping *> &mappings, const QByteArray &text)
        : m_text(text.constData()), m_size(text.size())
    {
        for (const PathMapping *mapping : mappings) {
            std::vector<FromCharacter> characters;
            characters.reserve(std::size_t(mapping->from.size()));
            const QString &from = mapping->from; // valid UTF-16
            for (qsizetype i = 0; i < from.size(); ++i) {
                const char32_t code = from[i].isHighSurrogate()
                    ? QChar::surrogateToUcs4(from[i], from[i + 1])
                    : from[i].unicode();
                i += code > 0xFFFF;
                characters.push_back(fromCharacter(code));
            }
            // What may follow the leading slash: the start of an escape, or the
            // second character unescaped.
            if (characters.size() < 2) {
                m_secondByte.fill(true);
            } else {
                m_secondByte['\\'] = true;
                if (characters[1].length > 0)
                    m_secondByte[uchar(characters[1].utf8.front())] = true;
            }
            m_froms.push_back(std::move(characters));
        }
        for (std::size_t byte = 0; !mappings.empty() && byte < m_secondByte.size(); ++byte) {
            if (m_secondByte[byte] && byte != '\\')
                m_secondBytes.push_back(char(byte));
        }
    }

    MappedPath next()
    {
        while (!m_froms.empty() && m_pos < m_size) {
            const qsizetype pos = findCandidate(m_pos);
            if (pos < 0)
                break;
            const JsonToken token = m_text[pos] == '\\' ? jsonTokenAt(m_text, m_size, pos)
                                                        : JsonToken { 1, U'/', false };
            if (m_text[pos] == '\\')
                remember(pos, token);
            m_pos = pos + token.length;
            if (token.character != U'/' || !secondFits(m_pos))
                continue;
            for (std::size_t i = 0; i < m_froms.size(); ++i) {
                const qsizetype fromEnd = this->fromEnd(pos, m_froms[i]);
                if (fromEnd < 0 || !endsAfterFrom(fromEnd))
                    continue;
                if (!startsPath(pos))
                    break;
                qsizetype end = fromEnd;
                while (!pathEndsAt(end))
                    end += jsonTokenAt(m_text, m_size, end).length;
                m_pos = end;
                return { pos, fromEnd, end, i };
            }
        }
        m_pos = m_size;
        return {};
    }

private:
    bool secondFits(qsizetype pos) const
    {
        return pos >= m_size || m_secondByte[uchar(m_text[pos])];
    }

    // Next backslash, or slash that a FROM may start at, at or after `from`; -1
    // if none. Every backslash is one, so that no escape is missed. Over bytes
    // the search filters 16 positions at a time on the slash and the byte after
    // it, where the FROMs' second characters take few values.
    qsizetype findCandidate(qsizetype from) const
    {
        qsizetype pos = from;
#ifdef __SSE2__
        if (!m_secondBytes.empty() && m_secondBytes.size() <= 3) {
            const __m128i slash = _mm_set1_epi8('/');
            const __m128i backslash = _mm_set1_epi8('\\');
            __m128i seconds[3];
            for (std::size_t i = 0; i < 3; ++i)
                seconds[i] = _mm_set1_epi8(m_secondBytes[std::min(i, m_secondBytes.size() - 1)]);
            for (; pos + 17 <= m_size; pos += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_text + pos));
                const __m128i b
                    = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_text + pos + 1));
                const __m128i second = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(b, backslash), _mm_cmpeq_epi8(b, seconds[0])),
                    _mm_or_si128(_mm_cmpeq_epi8(b, seconds[1]), _mm_cmpeq_epi8(b, seconds[2])));
                const auto mask
                    = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, backslash),
                        _mm_and_si128(_mm_cmpeq_epi8(a, slash), second))));
                if (mask)
                    return pos + __builtin_ctz(mask);
            }
        }
#endif
        for (; pos < m_size; ++pos) {
            if (m_text[pos] == '\\' || (m_text[pos] == '/' && secondFits(pos + 1)))
                return pos;
        }
        return -1;
    }

    struct Escape
    {
        qsizetype start;
        qsizetype end;
        char32_t character;
    };

    void remember(qsizetype pos, const JsonToken &token)
    {
        m_escapes[m_newest = (m_newest + 1) % m_escapes.size()]
            = { pos, pos + token.length, token.character };
        m_remembered = std::min(m_remembered + 1, m_escapes.size());
    }

    // The token that ends at `pos` (a token boundary after the text's start),
    // as its start and what it stands for. Only the tokens that a path's start
    // looks back over are asked for, and those hold no more escapes than are
    // remembered.
    std::pair<qsizetype, char32_t> tokenBefore(qsizetype pos) const
    {
        for (std::size_t i = 0; i < m_remembered; ++i) {
            const Escape &escape = m_escapes[(m_newest + m_escapes.size() - i) % m_escapes.size()];
            if (escape.start < pos) {
                if (escape.end == pos)
                    return { escape.start, escape.character };
                break;
            }
        }
        const auto byte = uchar(m_text[pos - 1]);
        return { pos - 1, byte < 0x80 ? char32_t(byte) : char32_t(0x80) };
    }

    bool separatorOrStartBefore(qsizetype pos) const
    {
        return pos == 0 || separatesJsonPaths(tokenBefore(pos).second);
    }

    // See the user mappings in rewrite_rules.h.
    bool startsPath(qsizetype pos) const
    {
        if (separatorOrStartBefore(pos))
            return true;
        for (const std::string_view flag :
            { "-isystem", "-iquote", "-idirafter", "-isysroot", "-I", "-L", "-F", "-B" }) {
            qsizetype start = pos;
            std::size_t matched = 0;
            for (; matched < flag.size() && start > 0; ++matched) {
                const auto [before, character] = tokenBefore(start);
                if (character != char32_t(flag[flag.size() - 1 - matched]))
                    break;
                start = before;
            }
            if (matched == flag.size() && separatorOrStartBefore(start))
                return true;
        }
        return false;
    }

    // End of `from` spelt at `pos`, or -1.
    qsizetype fromEnd(qsizetype pos, const std::vector<FromCharacter> &from) const
    {
        for (const FromCharacter &c : from) {
            if (pos >= m_size)
                return -1;
            if (m_text[pos] != '\\') {
                if (c.length == 0 || m_size - pos < c.length)
                    return -1;
                for (qsizetype i = 0; i < c.length; ++i) {
                    if (m_text[pos + i] != c.utf8[std::size_t(i)])
                        return -1;
                }
                pos += c.length;
                continue;
            }
            // Beyond the BMP, the escapes of a surrogate pair.
            const bool pair = c.code > 0xFFFF;
            const char32_t units[]
                = { pair ? QChar::highSurrogate(c.code) : c.code, QChar::lowSurrogate(c.code) };
            for (int i = 0; i < (pair ? 2 : 1); ++i) {
                const JsonToken token
                    = pos < m_size ? jsonTokenAt(m_text, m_size, pos) : JsonToken { 0, 0, false };
                if (!token.escape || token.character != units[i])
                    return -1;
                pos += token.length;
            }
        }
        return pos;
    }

    bool endsAfterFrom(qsizetype pos) const
    {
        return pos == m_size || jsonTokenAt(m_text, m_size, pos).character == U'/'
            || pathEndsAt(pos);
    }

    // At the end, at a separator, or at a backslash that escapes one. A quote
    // that is no escape ends a string, its value's end, where a backslash
    // escapes nothing, as at the end of a cache value.
    bool pathEndsAt(qsizetype pos) const
    {
        if (pos == m_size)
            return true;
        const JsonToken token = jsonTokenAt(m_text, m_size, pos);
        if (separatesJsonPaths(token.character))
            return true;
        const qsizetype next = pos + token.length;
        if (token.character != U'\\' || next == m_size)
            return false;
        const JsonToken after = jsonTokenAt(m_text, m_size, next);
        return separatesJsonPaths(after.character) && (after.escape || after.character != U'"');
    }

    const char *m_text;
    qsizetype m_size;
    std::vector<std::vector<FromCharacter>> m_froms;
    std::array<bool, 256> m_secondByte {}; // what may follow a FROM's leading slash
    std::vector<char> m_secondBytes; // the same but backslash, in a list
    qsizetype m_pos = 0; // every backslash before it has been remembered
    // The latest escapes (and lone backslashes), enough for the longest flag
    // and the separator in front of it.
    std::array<Escape, 16> m_escapes {};
    std::size_t m_newest = 0;
    std::size_t m_remembered = 0;
};

// The paths that `finder` gives become their mapping's `to` followed by the
// rest of the path, and the rules of `rules` run on each part of the text
// between them.
template<typename String, typename Finder>
void applyAllRules(const ScanRules &rules, const String &insert, const String &workspace,
    Finder finder, const std::vector<String> &tos, String &text)
{
    MappedPath path = finder.next();
    if (path.start < 0) {
        applyRules(rules, insert, workspace, text);
        return;
    }
    String out;
    out.reserve(text.size() + text.size() / 4);
    qsizetype copied = 0; // end of the last mapped path
    const auto takeRulesUpTo = [&](qsizetype end) {
        String part = text.mid(copied, end - copied);
        applyRules(rules, insert, workspace, part);
        out += part;
    };
    for (; path.start >= 0; path = finder.next()) {
        takeRulesUpTo(path.start);
        out += tos[path.mapping];
        out += text.mid(path.fromEnd, path.end - path.fromEnd);
        copied = path.end;
    }
    takeRulesUpTo(text.size());
    text = std::move(out);
}

// Every `\/` whose backslash starts an escape, as the `/` it stands for.
void unescapeSlashes(QByteArray &text)
{
    if (findText(text.constData(), text.size(), 0, "\\/") < 0)
        return;
    QByteArray out;
    out.reserve(text.size());
    bool inEscape = false; // the last byte was a backslash that starts one
    for (const char c : std::as_const(text)) {
        if (inEscape) {
            if (c != '/')
                out += '\\';
            out += c;
            inEscape = false;
        } else if (c == '\\') {
            inEscape = true;
        } else {
            out += c;
        }
    }
    if (inEscape)
        out += '\\';
    text = std::move(out);
}

} // namespace

void mapReplyUtf8(const MappingPaths &paths, QByteArray &text)
{
    unescapeSlashes(text);
    const std::vector<const PathMapping *> mappings = takingPart(paths);
    std::vector<QByteArray> tos;
    for (const PathMapping *mapping : mappings)
        tos.push_back(jsonEscaped(mapping->to).toUtf8());
    const QByteArray sysroot = jsonEscaped(paths.sysrootPath).toUtf8();
    const QByteArray workspace = jsonEscaped(paths.workspacePath).toUtf8();
    const auto map = [&](QByteArray &piece) {
        applyAllRules(ScanRules { true, true, true, true, SysrootRule::ReplyLib, true }, sysroot,
            workspace, JsonPathFinder(mappings, piece), tos, piece);
        return true;
    };
    if (mapsCommandLinesByArgument(paths))
        mapQuotingArguments(text, map);
    else
        map(text);
}

CacheRuleSwitches cacheRuleSwitches(const QString &name)
{
    CacheRuleSwitches on;
    on.include = name != u"INCLUDE_INSTALL_DIR";
    on.lib = name != u"LIB_INSTALL_DIR" && name != u"CMAKE_CXX_FLAGS"
        && name != u"CMAKE_EXE_LINKER_FLAGS" && name != u"CMAKE_MODULE_LINKER_FLAGS"
        && name != u"CMAKE_SHARED_LINKER_FLAGS";
    on.share = name != u"SHARE_INSTALL_PREFIX";
    return on;
}

void mapCacheValue(const MappingPaths &paths, const QString &name, QString &value)
{
    const CacheRuleSwitches on = cacheRuleSwitches(name);
    const std::vector<const PathMapping *> mappings = takingPart(paths);
    std::vector<QString> tos;
    for (const PathMapping *mapping : mappings)
        tos.push_back(mapping->to);
    applyAllRules(ScanRules { on.include, on.lib, on.share, true, SysrootRule::CacheLib },
        paths.sysrootPath, paths.workspacePath, ValuePathFinder(mappings, value), tos, value);
}

void mapOutputBytes(const MappingPaths &paths, QByteArray &text)
{
    // Each byte as the Latin-1 character of its value: every rule looks only
    // at ASCII, so the UTF-16 scanner sees the bytes one for one, and any
    // byte, UTF-8 or not, comes back as it was.
    const auto asBytes = [](const QString &utf16) { return QString::fromLatin1(utf16.toUtf8()); };
    MappingPaths bytePaths { asBytes(paths.sysrootPath), asBytes(paths.workspacePath), {} };
    for (const PathMapping &mapping : paths.userMappings) {
        // A FROM that is not valid UTF-16 takes no part, as in the other sets.
        if (mapping.from.isValidUtf16())
            bytePaths.userMappings.append({ asBytes(mapping.from), asBytes(mapping.to) });
    }
    const std::vector<const PathMapping *> mappings = takingPart(bytePaths);
    std::vector<QString> tos;
    for (const PathMapping *mapping : mappings)
        tos.push_back(mapping->to);
    QString value = QString::fromLatin1(text);
    applyAllRules(ScanRules { true, true, true, true, SysrootRule::ReplyLib },
        bytePaths.sysrootPath, bytePaths.workspacePath, ValuePathFinder(mappings, value), tos,
        value);
    text = value.toLatin1();
}
