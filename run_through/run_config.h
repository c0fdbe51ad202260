#pragma once

#include "mapping_paths.h"

#include <QMap>
#include <QString>
#include <QStringList>

// The configuration of a run-through: how to reach the environment that runs
// CMake, and how its paths correspond to the host's. Read from a JSON file
// ("korvane.json").
struct RunConfig
{
    QString file; // where it was read from
    // The command line that runs a program in the environment; "{cwd}" in any
    // of its strings stands for the environment's working directory. Empty:
    // the program runs on the host.
    QStringList runner;
    // The host paths of the mapping, as `korvane SYSROOT WORKSPACE` takes
    // them; the environment sees the workspace as /workspace.
    QString sysroot;
    QString workspace;
    QList<PathMapping> map; // FROM (the environment's) = TO (the host's)
    // The environment's name of each program: "cmake", "ctest", "cpack".
    QMap<QString, QString> programs;
    QStringList environment; // further variables to pass
};

// The programs that Korvane stands in for, by the name it is started under.
const QStringList &standInPrograms();

// Reads the configuration in `text`, from `file`. False with `error`, one
// line that names the file, the key and what is wrong with it, when the text
// is not a JSON object, has a key that is unknown or of the wrong type, has no
// runner or no workspace, or a "map" item that --map would refuse.
bool parseRunConfig(const QByteArray &text, const QString &file, RunConfig &config, QString &error);

// The configuration file that a run uses: `variable` (the value of
// KORVANE_CONFIG) when it is not empty, else the first "korvane.json" found
// in each of `startDirectories` or a directory above it, in turn. Empty, with
// `error`, when there is none.
QString findRunConfig(const QString &variable, const QStringList &startDirectories, QString &error);

// Finds and reads the configuration; false with the one-line `error`.
bool loadRunConfig(const QString &variable, const QStringList &startDirectories, RunConfig &config,
    QString &error);
