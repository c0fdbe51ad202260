#pragma once

#include <QList>
#include <QString>

// One extra prefix mapping given by the user: a path that starts with `from`
// (absolute, without a trailing slash) names the same place below `to`.
struct PathMapping
{
    QString from;
    QString to;
};

// The host paths of a run, copied verbatim from the command line: the sysroot
// that replaces the container's system directories, the directory that
// replaces "/workspace", and the user's own mappings, in the order given.
// Never normalised.
struct MappingPaths
{
    QString sysrootPath;
    QString workspacePath;
    QList<PathMapping> userMappings = {};
};
