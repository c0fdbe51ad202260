#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct RunConfig;

// Host paths as the environment sees them: the pure translation of the
// arguments that an IDE passes.

// A host directory and the environment's path of the same place.
struct HostDirectory
{
    QString host;
    QString environment;
};

// How host paths are spelt where Korvane runs.
struct HostSpelling
{
    // On the Linux side of WSL, /mnt/c/x is the Windows drive C: and spelt
    // either way.
    bool wsl = false;
};

// The host directories of `config` and where the environment sees them: the
// workspace at /workspace, each map item's TO at its FROM, and the sysroot
// (unless it is empty or the host's root) at /.
QList<HostDirectory> hostDirectories(const RunConfig &config);

// True for an absolute host path in any spelling: /x, C:\x, C:/x, \\server\x.
bool isHostPath(const QString &text);

// The environment's path of the absolute host path `path`, or nothing when it
// is no host path or lies under none of `directories`. Windows paths are
// recognised in every spelling: C:\x, C:/x, c:/x, \\wsl$\Distro\x and
// \\wsl.localhost\Distro\x (one place), and with `spelling.wsl` /mnt/c/x; they
// compare without regard to case and their separators become "/". "." and
// ".." are resolved as written. The deepest directory wins; of equal ones the
// first.
std::optional<QString> environmentPath(
    const QString &path, const QList<HostDirectory> &directories, HostSpelling spelling);

// What an IDE's command line becomes in the environment.
struct TranslatedArguments
{
    QStringList arguments;
    QStringList unmapped; // absolute host paths under no directory, passed unchanged, once each
};

// The arguments of `program` (cmake, ctest or cpack) with every host path
// that lies under one of `directories` as the environment's path: a whole
// argument, the value of an option (-S PATH, -SPATH, --toolchain=PATH, any
// --name=PATH) and each ";"-separated item of a definition's value
// (-D NAME=VALUE, -DNAME:TYPE=VALUE). Nothing else changes. A path under
// /workspace or a map item's FROM already names the environment's place: it
// stays, and is not told as unmapped.
TranslatedArguments toEnvironment(const QString &program, const QStringList &arguments,
    const QList<HostDirectory> &directories, HostSpelling spelling);
