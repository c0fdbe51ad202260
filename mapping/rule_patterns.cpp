#include "rule_patterns.h"

#include "command_line.h"
#include "json_text.h"
#include "rewrite_rules.h"

#include <QHash>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace RulePatterns {

namespace {

// Each match becomes `sysroot` and the match's group 2. The result is built
// from the matches so that `sysroot` goes in literally: QString::replace would
// read a backslash and a digit in it as a back-reference.
bool applySysrootRule(const QRegularExpression &pattern, const QString &sysroot, QString &text)
{
    QString out;
    qsizetype copied = 0;
    bool matched = false;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    if (!matches.isValid())
        return false;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (!match.isValid())
            return false;
        out += QStringView(text).mid(copied, match.capturedStart(0) - copied) + sysroot
            + match.capturedView(2);
        copied = match.capturedEnd(0);
        matched = true;
    }
    if (!matched)
        return true;
    out += QStringView(text).mid(copied);
    text = out;
    return true;
}

bool applyBuiltIn(const QRegularExpression &include, const QRegularExpression &lib,
    const QRegularExpression &share, CacheRuleSwitches on, const QString &sysroot,
    const QString &workspace, QString &text)
{
    QString result = text;
    if ((on.include && !applySysrootRule(include, sysroot, result))
        || (on.lib && !applySysrootRule(lib, sysroot, result))
        || (on.share && !applySysrootRule(share, sysroot, result)))
        return false;
    result.replace(QStringLiteral("/workspace"), workspace, Qt::CaseSensitive);
    text = result;
    return true;
}

// What stands between paths, as a character class's content.
const QString &separators()
{
    static const QString text = QStringLiteral("\";,=\\t\\n\\v\\f\\r ");
    return text;
}

// `text` as a pattern that matches it literally: every ASCII character but a
// letter or digit spelt as its code. QRegularExpression::escape() spells NUL
// as backslash and 0, which a digit after it turns into another octal escape.
QString literalPattern(const QString &text)
{
    QString pattern;
    for (const QChar c : text) {
        if (c.unicode() >= 0x80 || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')
            || (c >= u'0' && c <= u'9'))
            pattern += c;
        else
            pattern += u"\\x{" + QString::number(c.unicode(), 16) + u'}';
    }
    return pattern;
}

// Four hex digits of `unit`, each letter in either case.
QString hexPattern(char16_t unit)
{
    QString pattern;
    for (const QChar digit : QString::number(unit, 16).rightJustified(4, u'0')) {
        if (digit.isLetter())
            pattern += u'[' + digit + digit.toUpper() + u']';
        else
            pattern += digit;
    }
    return pattern;
}

// Every way that JSON text spells the character `c`: itself where JSON lets it
// stand unescaped, a \uXXXX escape (a pair of them outside the BMP), and its
// short escape if it has one.
QString jsonSpellings(char32_t c)
{
    QStringList spellings;
    // Not QString::fromUcs4(), which takes a leading U+FEFF for a byte-order mark.
    const QChar units[] = { QChar(QChar::highSurrogate(c)), QChar(QChar::lowSurrogate(c)) };
    const QString character = c > 0xFFFF ? QString(units, 2) : QString(QChar(char16_t(c)));
    if (c >= 0x20 && c != U'"' && c != U'\\')
        spellings += literalPattern(character);
    QString escape;
    for (const QChar unit : character)
        escape += u"\\\\u" + hexPattern(unit.unicode());
    spellings += escape;
    constexpr std::pair<char32_t, const char16_t *> shortEscapes[]
        = { { U'"', u"\\\\\"" }, { U'\\', u"\\\\\\\\" }, { U'/', u"\\\\/" }, { U'\b', u"\\\\b" },
              { U'\f', u"\\\\f" }, { U'\n', u"\\\\n" }, { U'\r', u"\\\\r" }, { U'\t', u"\\\\t" } };
    for (const auto &[character32, spelling] : shortEscapes) {
        if (character32 == c)
            spellings += QString::fromUtf16(spelling);
    }
    return u"(?:" + spellings.join(u'|') + u')';
}

QString jsonSpellings(const QString &text)
{
    QString pattern;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool pair = text[i].isHighSurrogate(); // text is valid UTF-16
        pattern += jsonSpellings(
            pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : char32_t(text[i].unicode()));
        i += pair;
    }
    return pattern;
}

const QStringList &pathFlags()
{
    static const QStringList flags { QStringLiteral("-isystem"), QStringLiteral("-iquote"),
        QStringLiteral("-idirafter"), QStringLiteral("-isysroot"), QStringLiteral("-I"),
        QStringLiteral("-L"), QStringLiteral("-F"), QStringLiteral("-B") };
    return flags;
}

// Compiled once for each set of FROMs: the tests ask for the same ones many
// times. Kept few, as a fuzzer asks for ever new ones.
template<typename Build>
const QRegularExpression &compiledPattern(const QStringList &froms, bool jsonText, Build build)
{
    static QHash<QString, QRegularExpression> compiled;
    // Each FROM behind its length: a FROM may hold any character, also a NUL.
    QString key = jsonText ? u"j"_qs : u"v"_qs;
    for (const QString &from : froms)
        key += QString::number(from.size()) + u':' + from;
    auto it = compiled.find(key);
    if (it == compiled.end()) {
        if (compiled.size() >= 1024)
            compiled.clear();
        it = compiled.insert(key, QRegularExpression(build()));
    }
    return *it;
}

// A path in a cache value that starts with one of `froms` (longest first):
// group 1 is the flag in front of it, group 2 + i captures `froms[i]`, and the
// group after the last FROM is the rest of the path.
QString valueMappingPattern(const QStringList &froms)
{
    QStringList alternatives;
    for (const QString &from : froms)
        alternatives += u'(' + literalPattern(from) + u')';
    const QString s = separators();
    // A backslash in front of a separator escapes it, as in -DP=\"/opt/x\",
    // and ends the path as the separator would.
    const QString end = u"(?=/|\\z|[" + s + u"]|\\\\[" + s + u"])";
    const QString rest = u"((?:[^" + s + u"\\\\]|\\\\(?![" + s + u"]))*)";
    return u"(?<![^" + s + u"])(" + pathFlags().join(u'|') + u")?(?:" + alternatives.join(u'|')
        + u")" + end + rest;
}

// The same in JSON text, judged on the characters that its escapes stand for.
// The text is read as a run of tokens, left to right: an escape (\uXXXX, or a
// backslash and one of "\/bfnrt), a lone backslash, or one character. Every
// match is one token, a run of tokens that no path can start in, or a mapped
// path: group 1 is the separator in front of it (empty at the start of the
// text), group 2 the flag, group 3 + i captures `froms[i]`, and the group
// after the last FROM is the rest of the path.
QString jsonMappingPattern(const QStringList &froms)
{
    QStringList alternatives;
    for (const QString &from : froms)
        alternatives += u'(' + jsonSpellings(from) + u')';
    static const QString flags = [] {
        QStringList spelt;
        for (const QString &flag : pathFlags())
            spelt += jsonSpellings(flag);
        return spelt.join(u'|');
    }();
    const QString hex = QStringLiteral("[0-9a-fA-F]");
    const QString lone = u"\\\\(?![\"\\\\/bfnrt]|u" + hex + u"{4})";
    const QString token = u"(?:\\\\u" + hex + u"{4}|\\\\[\"\\\\/bfnrt]|" + lone + u"|[^\\\\])";
    const QString s = separators();
    // A separator that a string's value holds; a quote that is no escape ends
    // the string, the value's end, where a backslash escapes nothing.
    const QString valueSeparator = u"(?:[" + QString(s).remove(u'"')
        + u"]|\\\\[\"nrtf]|\\\\u00(?:2[02cC]|3[bBdD]|0[9a-dA-D]))";
    const QString separator = u"(?:\"|" + valueSeparator + u')';
    const QString backslash = u"(?:\\\\\\\\|\\\\u005[cC]|" + lone + u')';
    const QString slash = QStringLiteral("(?:/|\\\\/|\\\\u002[fF])");
    const QString end
        = u"(?=" + slash + u"|\\z|" + separator + u'|' + backslash + valueSeparator + u')';
    const QString rest
        = u"((?:(?!" + separator + u'|' + backslash + valueSeparator + u')' + token + u")*)";
    return u"(\\A|" + separator + u")(" + flags + u")?(?:" + alternatives.join(u'|') + u')' + end
        + rest + u"|[^\\\\" + s + u"]+|" + token;
}

// The user mappings of `paths`, then the built-in rules on each part of the
// text between the paths they mapped. JSON text gets the inserted paths
// escaped.
bool apply(const MappingPaths &paths, bool jsonText, const QRegularExpression &include,
    const QRegularExpression &lib, const QRegularExpression &share, CacheRuleSwitches on,
    QString &text)
{
    const auto inText = [&](const QString &path) { return jsonText ? jsonEscaped(path) : path; };
    const QString sysroot = inText(paths.sysrootPath);
    const QString workspace = inText(paths.workspacePath);
    QStringList froms;
    QHash<QString, QString> targets;
    for (const PathMapping &mapping : paths.userMappings) {
        // The first mapping of a FROM is the one that counts.
        if (mapping.from.startsWith(u'/') && mapping.from.isValidUtf16()
            && !targets.contains(mapping.from)) {
            froms += mapping.from;
            targets.insert(mapping.from, inText(mapping.to));
        }
    }
    if (froms.isEmpty())
        return applyBuiltIn(include, lib, share, on, sysroot, workspace, text);
    std::stable_sort(froms.begin(), froms.end(),
        [](const QString &a, const QString &b) { return a.size() > b.size(); });

    const QRegularExpression &pattern = compiledPattern(froms, jsonText,
        [&] { return jsonText ? jsonMappingPattern(froms) : valueMappingPattern(froms); });
    const int firstFrom = jsonText ? 3 : 2;
    const int restGroup = firstFrom + int(froms.size());
    QString out;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    if (!matches.isValid())
        return false;
    const auto builtInUpTo = [&](qsizetype end) {
        QString part = text.mid(copied, end - copied);
        if (!applyBuiltIn(include, lib, share, on, sysroot, workspace, part))
            return false;
        out += part;
        return true;
    };
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (!match.isValid())
            return false;
        int from = 0;
        while (from < froms.size() && !match.hasCaptured(firstFrom + from))
            ++from;
        if (from == froms.size())
            continue;
        if (!builtInUpTo(match.capturedStart(firstFrom + from)))
            return false;
        out += targets.value(froms.at(from)) + match.capturedView(restGroup);
        copied = match.capturedEnd(0);
    }
    if (!builtInUpTo(text.size()))
        return false;
    text = out;
    return true;
}

} // namespace

// The reply-file set works on raw JSON: a prefix's NAME holds no double quote,
// as one that ran on over it would join two strings and break the document.
const QRegularExpression &replyIncludePattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("(/opt/cross/[^/\"]+/sys-root)?(/usr/(local/)?include\\b)"));
    return pattern;
}

const QRegularExpression &replyLibPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("(?:(?<!-specs=))(/opt/cross/[^/\"]+/sys-root)?(/usr/lib(64)?\\b)"));
    return pattern;
}

const QRegularExpression &replySharePattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("(/opt/cross/[^/\"]+/sys-root)?(/usr/share\\b)"));
    return pattern;
}

const QRegularExpression &cacheIncludePattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("(/opt/cross/[^/]+/sys-root)?(/usr/(local/)?include\\b)"));
    return pattern;
}

const QRegularExpression &cacheLibPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("(/opt/cross/[^/]+/sys-root)?(/usr/lib\\b)"));
    return pattern;
}

const QRegularExpression &cacheSharePattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("(/opt/cross/[^/]+/sys-root)?(/usr/share\\b)"));
    return pattern;
}

bool mapReplyText(const MappingPaths &paths, QString &text)
{
    // An escaped slash, where its backslash starts an escape, becomes plain.
    static const QRegularExpression escapedSlash(QStringLiteral("(?<!\\\\)((?:\\\\\\\\)*)\\\\/"));
    QString unescaped = text;
    unescaped.replace(escapedSlash, QStringLiteral("\\1/"));
    const auto map = [&paths](QString &piece) {
        return apply(
            paths, true, replyIncludePattern(), replyLibPattern(), replySharePattern(), {}, piece);
    };
    if (!mapsCommandLinesByArgument(paths)) {
        if (!map(unescaped))
            return false;
        text = unescaped;
        return true;
    }
    // The arguments of command lines one by one, quoted where they need it.
    if (!unescaped.isValidUtf16())
        return false;
    // QString::fromUtf8() would drop a leading byte-order mark, which is text here.
    const auto decoded = [](const QByteArray &utf8) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        QString result = decoder.decode(utf8);
        return result;
    };
    QByteArray bytes = unescaped.toUtf8();
    if (!mapQuotingArguments(bytes, [&map, &decoded](QByteArray &piece) {
            QString pieceText = decoded(piece);
            if (!map(pieceText))
                return false;
            piece = pieceText.toUtf8();
            return true;
        }))
        return false;
    text = decoded(bytes);
    return true;
}

bool mapCacheValue(const MappingPaths &paths, const QString &name, QString &value)
{
    return apply(paths, false, cacheIncludePattern(), cacheLibPattern(), cacheSharePattern(),
        cacheRuleSwitches(name), value);
}

} // namespace RulePatterns

void mapReplyText(const MappingPaths &paths, QString &text)
{
    QByteArray bytes = text.toUtf8();
    mapReplyUtf8(paths, bytes);
    text = QString::fromUtf8(bytes);
}
