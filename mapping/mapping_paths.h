#pragma once

#include <QString>

// The two host paths of a run, copied verbatim from the command line: the
// sysroot that replaces the container's system directories and the directory
// that replaces "/workspace". Never validated or normalised.
struct MappingPaths
{
    QString sysrootPath;
    QString workspacePath;
};
