#include "rule_patterns.h"

#include "rewrite_rules.h"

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

bool apply(const QRegularExpression &include, const QRegularExpression &lib,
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
    return apply(replyIncludePattern(), replyLibPattern(), replySharePattern(), {},
        jsonEscaped(paths.sysrootPath), jsonEscaped(paths.workspacePath), text);
}

bool mapCacheValue(const MappingPaths &paths, const QString &name, QString &value)
{
    return apply(cacheIncludePattern(), cacheLibPattern(), cacheSharePattern(),
        cacheRuleSwitches(name), paths.sysrootPath, paths.workspacePath, value);
}

} // namespace RulePatterns

void mapReplyText(const MappingPaths &paths, QString &text)
{
    QByteArray bytes = text.toUtf8();
    mapReplyUtf8(paths, bytes);
    text = QString::fromUtf8(bytes);
}
