#include "rewrite_rules.h"

#include <QByteArrayMatcher>
#include <QStringMatcher>

#include <string_view>

// Every text that a rule looks for is ASCII, and no code unit of a character
// outside ASCII is a slash or a word character in either UTF-8 or UTF-16. So
// one scanner over code units serves bytes and QStrings alike.

namespace {

enum class SysrootRule { Include, ReplyLib, CacheLib, Share };

const char *units(const QByteArray &text)
{
    return text.constData();
}

const char16_t *units(const QString &text)
{
    return reinterpret_cast<const char16_t *>(text.constData());
}

void appendUnits(QByteArray &out, const char *data, qsizetype size)
{
    out.append(data, size);
}

void appendUnits(QString &out, const char16_t *data, qsizetype size)
{
    out.append(reinterpret_cast<const QChar *>(data), size);
}

// A needle with a skip table, built once per needle and string type.
class Needle
{
public:
    explicit Needle(std::string_view text)
        : m_bytes(text.data(), qsizetype(text.size()))
        , m_string(QString::fromLatin1(text.data(), qsizetype(text.size())))
    {
    }
    qsizetype indexIn(const QByteArray &text, qsizetype from) const
    {
        return m_bytes.indexIn(text, from);
    }
    qsizetype indexIn(const QString &text, qsizetype from) const
    {
        return m_string.indexIn(text, from);
    }

private:
    QByteArrayMatcher m_bytes;
    QStringMatcher m_string;
};

template<typename Char>
bool isAsciiWordChar(Char c)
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
qsizetype directoryLength(const Char *text, qsizetype size, qsizetype pos,
                          std::string_view directory)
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

// Where a system directory might start, given a hit of the rule's needle.
template<typename Char>
qsizetype directoryStartForHit(SysrootRule rule, const Char *text, qsizetype size, qsizetype hit)
{
    if (rule != SysrootRule::Include)
        return hit;
    if (hasAt(text, size, hit - 11, "/usr/local/"))
        return hit - 11;
    return hit - 5;
}

const Needle &needleFor(SysrootRule rule)
{
    static const Needle include("include");
    static const Needle lib("/usr/lib");
    static const Needle share("/usr/share");
    switch (rule) {
    case SysrootRule::Include:
        return include;
    case SysrootRule::ReplyLib:
    case SysrootRule::CacheLib:
        return lib;
    case SysrootRule::Share:
        break;
    }
    return share;
}

// Start of a prefix "/opt/cross/NAME/sys-root" (NAME one path component) that
// ends right at `directoryStart` and begins no earlier than `from`, else
// `directoryStart`. The backward scan stops at the first slash, so over a whole
// text the scans do not overlap.
template<typename Char>
qsizetype crossPrefixStart(const Char *text, qsizetype size, qsizetype directoryStart,
                           qsizetype from)
{
    constexpr std::string_view sysRoot = "/sys-root";
    constexpr std::string_view cross = "/opt/cross/";
    const qsizetype rootStart = directoryStart - qsizetype(sysRoot.size());
    if (!hasAt(text, size, rootStart, sysRoot))
        return directoryStart;
    qsizetype slash = rootStart - 1;
    while (slash >= from && text[slash] != Char('/'))
        --slash;
    const qsizetype start = slash + 1 - qsizetype(cross.size());
    if (slash == rootStart - 1 || start < from || !hasAt(text, size, start, cross))
        return directoryStart;
    return start;
}

template<typename Char>
bool precededBySpecs(const Char *text, qsizetype size, qsizetype pos)
{
    return hasAt(text, size, pos - 7, "-specs=");
}

// One sysroot rule: every match, leftmost first and without overlap, becomes
// `insert` followed by the system directory it matched; the prefix goes.
template<typename String>
void applySysrootRule(SysrootRule rule, const String &insert, String &text)
{
    const auto *data = units(text);
    const qsizetype size = text.size();
    const Needle &needle = needleFor(rule);

    String out;
    bool changed = false;
    qsizetype from = 0; // end of the last match; the next one starts at or after it
    for (qsizetype hit = needle.indexIn(text, 0); hit >= 0;) {
        const qsizetype directoryStart = directoryStartForHit(rule, data, size, hit);
        const qsizetype directory =
            directoryStart < from ? 0 : systemDirectoryAt(rule, data, size, directoryStart);
        qsizetype matchStart = directory ? crossPrefixStart(data, size, directoryStart, from) : 0;
        // The reply lib rule refuses a match right behind "-specs="; refused with
        // the prefix, the directory may still match alone.
        if (directory && rule == SysrootRule::ReplyLib && precededBySpecs(data, size, matchStart))
            matchStart = matchStart == directoryStart || precededBySpecs(data, size, directoryStart)
                ? -1
                : directoryStart;
        if (!directory || matchStart < 0) {
            hit = needle.indexIn(text, hit + 1);
            continue;
        }
        if (!changed) {
            out.reserve(size + size / 16 + 4 * insert.size());
            changed = true;
        }
        appendUnits(out, data + from, matchStart - from);
        out.append(insert);
        appendUnits(out, data + directoryStart, directory);
        from = directoryStart + directory;
        hit = needle.indexIn(text, from);
    }
    if (!changed)
        return;
    appendUnits(out, data + from, size - from);
    text = std::move(out);
}

// The workspace rule: plain text, left to right, inserted text not searched again.
void replaceWorkspace(const QByteArray &workspace, QByteArray &text)
{
    text.replace(QByteArrayView("/workspace"), workspace);
}

void replaceWorkspace(const QString &workspace, QString &text)
{
    text.replace(QLatin1StringView("/workspace"), workspace);
}

template<typename String>
void applyReplyRules(const String &sysroot, const String &workspace, String &text)
{
    applySysrootRule(SysrootRule::Include, sysroot, text);
    applySysrootRule(SysrootRule::ReplyLib, sysroot, text);
    applySysrootRule(SysrootRule::Share, sysroot, text);
    replaceWorkspace(workspace, text);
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

void mapReplyText(const MappingPaths &paths, QString &text)
{
    applyReplyRules(jsonEscaped(paths.sysrootPath), jsonEscaped(paths.workspacePath), text);
}

void mapReplyUtf8(const MappingPaths &paths, QByteArray &text)
{
    applyReplyRules(jsonEscaped(paths.sysrootPath).toUtf8(),
                    jsonEscaped(paths.workspacePath).toUtf8(), text);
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
    if (on.include)
        applySysrootRule(SysrootRule::Include, paths.sysrootPath, value);
    if (on.lib)
        applySysrootRule(SysrootRule::CacheLib, paths.sysrootPath, value);
    if (on.share)
        applySysrootRule(SysrootRule::Share, paths.sysrootPath, value);
    replaceWorkspace(paths.workspacePath, value);
}
