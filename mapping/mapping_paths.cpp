/*
 * Classifies and tidies host paths as plain text, without asking the file system, and turns a
 * FROM=TO argument into a mapping. The absolute check and the trimming share windowsRootLength(),
 * so both agree on what a Windows path is. No state is kept between calls.
 */
#include "mapping_paths.h"

#include <QDir>

namespace {

bool isDriveLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isWindowsSeparator(QChar c)
{
    return c == u'/' || c == u'\\';
}

// The length of the drive ("C:" and its separator) or the share ("\\") that
// starts `path`, or 0 for any other path.
qsizetype windowsRootLength(QStringView path)
{
    if (path.size() >= 3 && isDriveLetter(path.at(0)) && path.at(1) == u':'
        && isWindowsSeparator(path.at(2)))
        return 3;
    if (path.startsWith(u"\\\\"))
        return 2;
    return 0;
}

} // namespace

bool isAbsoluteHostPath(QStringView path)
{
    return path.isEmpty() || path.startsWith(u'/') || windowsRootLength(path) > 0;
}

QString hostPathWithoutTrailingSeparators(const QString &path)
{
    const qsizetype windowsRoot = windowsRootLength(path);
    const qsizetype root = windowsRoot > 0 ? windowsRoot : (path.startsWith(u'/') ? 1 : 0);
    qsizetype end = path.size();
    // Stopping at `root` keeps a root whole: "C:\\\\" in C++ spelling has 4 characters and shrinks
    // to 3, "//" to "/".
    while (end > root && end > 1
        && (path.at(end - 1) == u'/' || (windowsRoot > 0 && path.at(end - 1) == u'\\')))
        --end;
    return path.left(end);
}

QString likelyAbsoluteHostPath(
    const QString &path, const QString &currentDirectory, const QString &home)
{
    QString relative = QDir::fromNativeSeparators(path);
    QString base = currentDirectory;
    if (relative == u"~" || relative.startsWith(u"~/")) {
        base = home;
        // For "~" alone nothing lies past index 2, so cleanPath() gets the home plus "/" and drops
        // that slash.
        relative = relative.mid(2);
    }
    return QDir::cleanPath(QDir::fromNativeSeparators(base) + u'/' + relative);
}

QString userMappingError(
    const QString &value, const QList<PathMapping> &earlier, PathMapping &mapping)
{
    // The first '=' splits, so TO may hold more: "/a=b=c" maps "/a" to "b=c".
    const qsizetype equals = value.indexOf(u'=');
    if (equals < 0)
        return u"takes FROM=TO, not '" + value + u'\'';
    const PathMapping made { value.left(equals), value.mid(equals + 1) };
    if (made.from.isEmpty())
        return u"needs a FROM before '=' in '" + value + u'\'';
    if (!made.from.startsWith(u'/'))
        return u"needs an absolute FROM, not '" + made.from + u'\'';
    if (made.from.endsWith(u'/'))
        return u"needs a FROM without a trailing slash, not '" + made.from + u'\'';
    for (const PathMapping &other : earlier) {
        if (other.from == made.from)
            return u"maps '" + made.from + u"' twice";
    }
    // Assigned only after the checks pass; on an error the caller's `mapping` keeps its value.
    mapping = made;
    return QString();
}
