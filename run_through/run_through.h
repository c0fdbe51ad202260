#pragma once

#include <QString>

// Korvane standing in for CMake: started under the name of one of CMake's
// programs, it runs that program in the environment that the configuration
// (run_config.h) names, with host paths in its arguments as the environment
// sees them, its output mapped back to host paths as it comes, and the reply
// mapped before it exits.

// The program that `argv0` names when Korvane stands in for it: "cmake",
// "ctest" or "cpack" (also with ".exe" on Windows, in any case there); empty
// for any other name.
QString standInProgram(const char *argv0);

// Runs `program` through the runner with the command line `argc`/`argv`;
// the result is the exit status to end with. Makes the QCoreApplication.
int runThrough(const QString &program, int argc, char *argv[]);
