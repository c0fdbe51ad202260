#include "rewrite_rules.h"

#include <algorithm>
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
// Over bytes the search filters 16 positions at a time on the needle's first,
// second and last unit, which together are rare in reply text.
qsizetype findText(const char *text, qsizetype size, qsizetype from, std::string_view needle)
{
    const qsizetype length = qsizetype(needle.size());
    qsizetype pos = from;
#ifdef __SSE2__
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i second = _mm_set1_epi8(needle[1]);
    const __m128i last = _mm_set1_epi8(needle.back());
    for (; pos + length + 15 <= size; pos += 16) {
        const char *block = text + pos;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + length - 1));
        auto mask = unsigned(_mm_movemask_epi8(
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)),
                _mm_cmpeq_epi8(c, last))));
        while (mask) {
            const int bit = __builtin_ctz(mask);
            if (std::memcmp(block + bit, needle.data(), needle.size()) == 0)
                return pos + bit;
            mask &= mask - 1;
        }
    }
#endif
    if (pos >= size)
        return -1;
    const std::size_t hit
        = std::string_view(text, std::size_t(size)).find(needle, std::size_t(pos));
    return hit == std::string_view::npos ? -1 : qsizetype(hit);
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

// Whether the path ends at `pos`. In JSON text an escaped quote or whitespace
// ends it too; any other escape, "\\" included, is part of it.
template<typename Char>
bool pathEndsAt(const Char *text, qsizetype size, qsizetype pos, bool jsonText)
{
    if (pos == size || separatesPaths(text[pos]))
        return true;
    if (!jsonText || text[pos] != Char('\\') || pos + 1 == size)
        return false;
    const Char escaped = text[pos + 1];
    return escaped == Char('"') || escaped == Char('n') || escaped == Char('r')
        || escaped == Char('t');
}

// End of the path that goes on at `pos`. A lone backslash at the end of JSON
// text is no part of it.
template<typename Char>
qsizetype pathEnd(const Char *text, qsizetype size, qsizetype pos, bool jsonText)
{
    while (!pathEndsAt(text, size, pos, jsonText)) {
        if (jsonText && text[pos] == Char('\\')) {
            if (pos + 1 == size)
                break;
            ++pos;
        }
        ++pos;
    }
    return pos;
}

qsizetype findUnits(const char *text, qsizetype size, qsizetype from, const QByteArray &needle)
{
    const std::string_view view(needle.constData(), std::size_t(needle.size()));
    if (view.size() >= 2)
        return findText(text, size, from, view);
    const std::size_t hit = std::string_view(text, std::size_t(size)).find(view, std::size_t(from));
    return hit == std::string_view::npos ? -1 : qsizetype(hit);
}

qsizetype findUnits(const char16_t *text, qsizetype size, qsizetype from, const QString &needle)
{
    return QStringView(text, size).indexOf(needle, from);
}

template<typename String> struct UserMapping
{
    String from;
    String to;
};

// The mappings in the form the text holds them, longest FROM first; a FROM
// that does not start with a slash takes no part.
template<typename String>
std::vector<UserMapping<String>> userMappingsFor(const MappingPaths &paths, bool jsonText)
{
    std::vector<UserMapping<String>> mappings;
    for (const PathMapping &mapping : paths.userMappings) {
        if (!mapping.from.startsWith(u'/'))
            continue;
        const QString from = jsonText ? jsonEscaped(mapping.from) : mapping.from;
        const QString to = jsonText ? jsonEscaped(mapping.to) : mapping.to;
        if constexpr (std::is_same_v<String, QByteArray>)
            mappings.push_back({ from.toUtf8(), to.toUtf8() });
        else
            mappings.push_back({ from, to });
    }
    std::stable_sort(mappings.begin(), mappings.end(),
        [](const auto &a, const auto &b) { return a.from.size() > b.from.size(); });
    return mappings;
}

// The user mappings, and the rules of `rules` on each part of the text between
// the paths that they map.
template<typename String>
void applyAllRules(const ScanRules &rules, const String &insert, const String &workspace,
    const std::vector<UserMapping<String>> &mappings, String &text)
{
    const auto *data = units(text);
    const qsizetype size = text.size();
    std::vector<qsizetype> next; // next start of each FROM, or -1
    for (const UserMapping<String> &mapping : mappings)
        next.push_back(findUnits(data, size, 0, mapping.from));

    String out;
    qsizetype copied = 0; // end of the last mapped path
    const auto takeRulesUpTo = [&](qsizetype end) {
        String part = text.mid(copied, end - copied);
        applyRules(rules, insert, workspace, part);
        out += part;
    };
    for (;;) {
        const auto first = std::min_element(next.cbegin(), next.cend(),
            [](qsizetype a, qsizetype b) { return b < 0 || (a >= 0 && a < b); });
        const qsizetype pos = first == next.cend() ? -1 : *first;
        if (pos < 0)
            break;
        std::size_t hit = mappings.size();
        if (startsPath(data, size, pos)) {
            for (std::size_t i = 0; i < mappings.size() && hit == mappings.size(); ++i) {
                const qsizetype fromEnd = pos + mappings[i].from.size();
                if (next[i] == pos
                    && (hasAt(data, size, fromEnd, "/")
                        || pathEndsAt(data, size, fromEnd, rules.jsonText)))
                    hit = i;
            }
        }
        qsizetype searchFrom = pos + 1;
        if (hit < mappings.size()) {
            const qsizetype fromEnd = pos + mappings[hit].from.size();
            const qsizetype end = pathEnd(data, size, fromEnd, rules.jsonText);
            if (copied == 0)
                out.reserve(size + size / 4);
            takeRulesUpTo(pos);
            out += mappings[hit].to;
            out += text.mid(fromEnd, end - fromEnd);
            copied = searchFrom = end;
        }
        for (std::size_t i = 0; i < mappings.size(); ++i) {
            if (next[i] >= 0 && next[i] < searchFrom)
                next[i] = findUnits(data, size, searchFrom, mappings[i].from);
        }
    }
    if (copied == 0) {
        applyRules(rules, insert, workspace, text);
        return;
    }
    takeRulesUpTo(size);
    text = std::move(out);
}

} // namespace

QString jsonEscaped(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
            escaped += u"\\\"";
            break;
        case u'\\':
            escaped += u"\\\\";
            break;
        case u'\b':
            escaped += u"\\b";
            break;
        case u'\f':
            escaped += u"\\f";
            break;
        case u'\n':
            escaped += u"\\n";
            break;
        case u'\r':
            escaped += u"\\r";
            break;
        case u'\t':
            escaped += u"\\t";
            break;
        default:
            if (c.unicode() < 0x20)
                escaped += u"\\u00" + QString::number(c.unicode(), 16).rightJustified(2, u'0');
            else
                escaped += c;
        }
    }
    return escaped;
}

void mapReplyUtf8(const MappingPaths &paths, QByteArray &text)
{
    applyAllRules(ScanRules { true, true, true, true, SysrootRule::ReplyLib, true },
        jsonEscaped(paths.sysrootPath).toUtf8(), jsonEscaped(paths.workspacePath).toUtf8(),
        userMappingsFor<QByteArray>(paths, true), text);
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
    applyAllRules(ScanRules { on.include, on.lib, on.share, true, SysrootRule::CacheLib },
        paths.sysrootPath, paths.workspacePath, userMappingsFor<QString>(paths, false), value);
}
