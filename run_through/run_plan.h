#pragma once

#include "host_paths.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// What a command line of cmake, ctest or cpack does, as far as a run-through
// cares.
enum class RunKind
{
    // --version, --help*, -E ...: the output passes as it is, no lock, no mapping.
    Probe,
    // A configure, --build (which may regenerate) or --workflow: may write a
    // reply, which is mapped before Korvane exits.
    WritesReply,
    // Anything else (ctest, cpack, --install, -P): the output is mapped.
    Other,
};

struct RunPlan
{
    RunKind kind = RunKind::Other;
    // The host's build directory, where it can be told before the run (-B,
    // --build DIR, a build directory named alone, the working directory);
    // empty when only the run tells (a preset's binaryDir).
    QString buildDirectory;
    QString sourceDirectory; // where it can be told; empty otherwise
    // The standard output is one JSON document (ctest --show-only=json-v1),
    // mapped as a reply file is.
    bool jsonOutput = false;
};

// What `arguments` of `program` do, run in the host's directory `workingDirectory`.
RunPlan planRun(
    const QString &program, const QStringList &arguments, const QString &workingDirectory);

// Whether the variable `name` reaches the environment: those by which CMake,
// CTest and an IDE talk (CMAKE_*, CTEST_*, NINJA_STATUS, CLICOLOR,
// CLICOLOR_FORCE, NO_COLOR, VERBOSE, DESTDIR) and those in `extra`.
bool isPassedVariable(const QString &name, const QStringList &extra);

// The variables of `host` that reach the environment, each ";"-separated
// item of their value (also ":"-separated with `colonLists`) that is a host
// path under `directories` as the environment sees it.
QProcessEnvironment passedEnvironment(const QProcessEnvironment &host, const QStringList &extra,
    const QList<HostDirectory> &directories, HostSpelling spelling, bool colonLists);
