#include "rule_patterns.h"

#include "rewrite_rules.h"

#include <QHash>
#include <QStringList>

#include <algorithm>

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

// A path that starts with one of `froms` (longest first): group 1 is the flag
// in front of it, group 2 the FROM, group 3 the rest of the path.
const QRegularExpression &userMappingPattern(QStringList froms, bool jsonText)
{
    std::stable_sort(froms.begin(), froms.end(),
        [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (QString &from : froms)
        from = literalPattern(from);
    const QString s = separators();
    // In JSON text an escaped quote or whitespace ends a path; a lone
    // backslash at the very end takes no part in one.
    const QString end = jsonText ? QString(u"(?=/|\\z|[" + s + u"]|\\\\[\"nrt])")
                                 : QString(u"(?=/|\\z|[" + s + u"])");
    const QString rest = jsonText ? QString(u"((?:[^" + s + u"\\\\]|\\\\[^\"nrt])*)")
                                  : QString(u"([^" + s + u"]*)");
    const QString text = u"(?<![^" + s + u"])(-isystem|-iquote|-idirafter|-isysroot|-I|-L|-F|-B)?("
        + froms.join(u'|') + u")" + end + rest;
    // Compiled once for each text: the tests ask for the same ones many times.
    // Kept few, as a fuzzer asks for ever new ones.
    static QHash<QString, QRegularExpression> compiled;
    auto it = compiled.find(text);
    if (it == compiled.end()) {
        if (compiled.size() >= 1024)
            compiled.clear();
        it = compiled.insert(text, QRegularExpression(text));
    }
    return *it;
}

// The user mappings of `paths`, then the built-in rules on each part of the
// text between the paths they mapped. JSON text gets FROM and TO escaped.
bool apply(const MappingPaths &paths, bool jsonText, const QRegularExpression &include,
    const QRegularExpression &lib, const QRegularExpression &share, CacheRuleSwitches on,
    QString &text)
{
    const auto inText = [&](const QString &path) { return jsonText ? jsonEscaped(path) : path; };
    const QString sysroot = inText(paths.sysrootPath);
    const QString workspace = inText(paths.workspacePath);
    QHash<QString, QString> targets;
    for (const PathMapping &mapping : paths.userMappings) {
        // The first mapping of a FROM is the one that counts.
        if (mapping.from.startsWith(u'/') && !targets.contains(inText(mapping.from)))
            targets.insert(inText(mapping.from), inText(mapping.to));
    }
    if (targets.isEmpty())
        return applyBuiltIn(include, lib, share, on, sysroot, workspace, text);

    QString out;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator matches
        = userMappingPattern(targets.keys(), jsonText).globalMatch(text);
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
        if (!match.isValid() || !builtInUpTo(match.capturedStart(2)))
            return false;
        out += targets.value(match.captured(2)) + match.capturedView(3);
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
    return apply(
        paths, true, replyIncludePattern(), replyLibPattern(), replySharePattern(), {}, text);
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
