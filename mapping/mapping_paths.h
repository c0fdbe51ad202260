#pragma once

#include <QList>
#include <QString>
#include <QStringView>

// One extra prefix mapping given by the user: a path that starts with `from`
// (absolute, without a trailing slash) names the same place below `to`.
struct PathMapping
{
    QString from;
    QString to;
};

// The host paths of a run, as the command line gives them after
// hostPathWithoutTrailingSeparators(): the sysroot that replaces the
// container's system directories, the directory that replaces "/workspace",
// and the user's own mappings, in the order given.
struct MappingPaths
{
    QString sysrootPath;
    QString workspacePath;
    QList<PathMapping> userMappings = {};
};

// Why the --map value `value` (FROM=TO) cannot be a mapping beside
// `earlier`, or an empty string when it can, with `mapping` then made of it:
// FROM must be an absolute path of the reply ("/..."), without a trailing
// slash, and none of earlier's. TO is left to the caller, which knows where
// a host path is taken from.
QString userMappingError(
    const QString &value, const QList<PathMapping> &earlier, PathMapping &mapping);

// The host paths are text for the reply, written on any system: a path is
// absolute when it starts with "/", with a drive and a separator ("C:/",
// "C:\") or with "\\" (a Windows share), whatever system runs the mapping. An
// empty host path counts as absolute: it inserts nothing.
bool isAbsoluteHostPath(QStringView path);

// `path` without the separators at its end ("~/proj/", as a shell completes
// it, would put "//" into every mapped path); a root ("/", "C:/", "C:\")
// keeps its own. A backslash is a separator only in a Windows path (a drive
// or a share), as it is a file name's character elsewhere.
QString hostPathWithoutTrailingSeparators(const QString &path);

// The absolute path that the relative `path` probably means, given from
// `currentDirectory` by a user whose home is `home`: "~" and "~/..." are below
// the home (a quoted "~" that the shell did not expand), anything else below
// the current directory; "." and ".." are resolved, and the system's own
// separators written as "/".
QString likelyAbsoluteHostPath(
    const QString &path, const QString &currentDirectory, const QString &home);
