/*
 * Reads a cmake, ctest or cpack command line before it runs and tells its kind and, where the
 * arguments show them, its build and source directories. planRun tries the cases in order: probes,
 * programs other than cmake, cmake's modes that are not a configure, and last a configure, whose
 * arguments it walks one by one. An empty directory in the plan means that the arguments did not
 * tell it. Separately, passedEnvironment filters the host's variables through isPassedVariable and
 * rewrites the host paths in their values.
 */
#include "run_plan.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Only the first argument is looked at, so -S . --version is not a probe here. The prefix tests
// also take longer forms such as --help-full.
bool isProbe(const QString &first)
{
    return first == u"-E" || first == u"--version" || first == u"-version" || first == u"/V"
        || first == u"-h" || first == u"-H" || first == u"/?" || first.startsWith(u"--help")
        || first.startsWith(u"-help") || first == u"-usage";
}

// cmake's options whose value is the next argument.
bool takesValue(const QString &option)
{
    // Only the exact spelling counts: -G is followed by its value, while -GNinja carries its own
    // and must not make the caller skip an argument.
    static const QStringList options { QStringLiteral("-S"), QStringLiteral("-B"),
        QStringLiteral("-C"), QStringLiteral("-D"), QStringLiteral("-U"), QStringLiteral("-G"),
        QStringLiteral("-T"), QStringLiteral("-A"), QStringLiteral("-P"),
        QStringLiteral("--toolchain"), QStringLiteral("--install-prefix"),
        QStringLiteral("--preset"), QStringLiteral("--debugger-pipe"),
        QStringLiteral("--debugger-dap-log") };
    return options.contains(option);
}

QString absolute(const QString &workingDirectory, const QString &path)
{
    // An absolute path stays where it is and a relative one is joined: b/../c in /w becomes /w/c.
    // This works on the text alone, so the directory need not exist.
    return QDir::cleanPath(QDir(workingDirectory).absoluteFilePath(path));
}

} // namespace

RunPlan planRun(
    const QString &program, const QStringList &arguments, const QString &workingDirectory)
{
    RunPlan plan;
    // value() gives an empty string for an index past the end, so this holds even before the check
    // for no arguments.
    const QString first = arguments.value(0);
    // With no arguments CMake's programs only print how to use them.
    if (arguments.isEmpty() || isProbe(first)) {
        plan.kind = RunKind::Probe;
        return plan;
    }
    if (program != u"cmake") {
        plan.buildDirectory = workingDirectory;
        // Both spellings are read; 11 is the length of --test-dir=. A last --test-dir without a
        // value changes nothing, and of several the last one wins.
        for (qsizetype i = 0; i < arguments.size(); ++i) {
            const QString &argument = arguments.at(i);
            if (argument == u"--test-dir" && i + 1 < arguments.size())
                plan.buildDirectory = absolute(workingDirectory, arguments.at(++i));
            else if (argument.startsWith(u"--test-dir="))
                plan.buildDirectory = absolute(workingDirectory, argument.mid(11));
            else if (argument == u"--show-only=json-v1")
                plan.jsonOutput = true;
        }
        return plan;
    }
    if (first == u"--build") {
        plan.kind = RunKind::WritesReply;
        const QString directory = arguments.value(1);
        // What starts with a dash is an option, as in --build --preset dev: the directory then
        // stays empty and only the run can tell it.
        if (!directory.isEmpty() && !directory.startsWith(u'-'))
            plan.buildDirectory = absolute(workingDirectory, directory);
        return plan;
    }
    if (first == u"--workflow") {
        plan.kind = RunKind::WritesReply;
        return plan;
    }
    // -N only shows the cache; -P runs a script.
    if (first == u"--install" || first == u"--open" || first == u"--find-package"
        || arguments.contains(u"-P") || arguments.contains(u"-N")) {
        // Only --install names its build directory here: --install b in /w gives /w/b.
        plan.buildDirectory
            = first == u"--install" ? absolute(workingDirectory, arguments.value(1)) : QString();
        return plan;
    }

    plan.kind = RunKind::WritesReply;
    // Collected as written and resolved after the loop, because a lone directory only fills a
    // place that -S or -B leaves open, and these may come after it.
    QString build;
    QString source;
    QString alone; // a directory named without -S or -B
    bool preset = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        const QString value = arguments.value(i + 1);
        // The exact option is tested before the prefix: otherwise a separate -B would match
        // startsWith and give an empty directory instead of the next argument.
        if (argument == u"-B" || argument == u"-S") {
            (argument == u"-B" ? build : source) = value;
            ++i;
        } else if (argument.startsWith(u"-B") || argument.startsWith(u"-S")) {
            (argument.startsWith(u"-B") ? build : source) = argument.mid(2);
        } else if (argument == u"--preset" || argument.startsWith(u"--preset=")) {
            preset = true;
            i += argument == u"--preset" ? 1 : 0;
        } else if (takesValue(argument)) {
            // Steps over the value, so that Ninja in -G Ninja is not taken for a directory.
            ++i;
        } else if (!argument.startsWith(u'-')) {
            alone = argument;
        }
    }
    if (!alone.isEmpty()) {
        // A directory with a cache is a build directory; otherwise it is the
        // source and the build directory is the working directory.
        const QString path = absolute(workingDirectory, alone);
        // The file system decides here, so the same arguments can give another plan once a cache
        // exists. A directory already given by -B or -S is kept.
        if (QFileInfo::exists(path + u"/CMakeCache.txt"))
            build = build.isEmpty() ? path : build;
        else
            source = source.isEmpty() ? path : source;
    }
    if (!source.isEmpty())
        plan.sourceDirectory = absolute(workingDirectory, source);
    // Without -B in /w the build directory is /w; with a preset it stays empty, since the preset
    // may name another.
    if (!build.isEmpty())
        plan.buildDirectory = absolute(workingDirectory, build);
    else if (!preset)
        plan.buildDirectory = workingDirectory;
    if (plan.sourceDirectory.isEmpty() && !preset)
        plan.sourceDirectory = workingDirectory;
    return plan;
}

bool isPassedVariable(const QString &name, const QStringList &extra)
{
    static const QStringList names { QStringLiteral("NINJA_STATUS"), QStringLiteral("CLICOLOR"),
        QStringLiteral("CLICOLOR_FORCE"), QStringLiteral("NO_COLOR"), QStringLiteral("VERBOSE"),
        QStringLiteral("DESTDIR") };
    return name.startsWith(u"CMAKE_") || name.startsWith(u"CTEST_") || names.contains(name)
        || extra.contains(name);
}

QProcessEnvironment passedEnvironment(const QProcessEnvironment &host, const QStringList &extra,
    const QList<HostDirectory> &directories, HostSpelling spelling, bool colonLists)
{
    QProcessEnvironment passed;
    const QStringList names = host.keys();
    for (const QString &name : names) {
        if (!isPassedVariable(name, extra))
            continue;
        // split keeps empty items and join puts them back, so a value in which nothing is mapped
        // comes out unchanged.
        QStringList items = host.value(name).split(u';');
        for (QString &item : items) {
            // Without colonLists the item stays whole, so the colon in C:/deps does not cut a path
            // in two.
            QStringList parts = colonLists ? item.split(u':') : QStringList { item };
            for (QString &part : parts) {
                // part refers into the list, so the assignment changes what join puts together; a
                // part without a mapped path stays as it was.
                if (const std::optional<QString> mapped
                    = environmentPath(part, directories, spelling))
                    part = *mapped;
            }
            item = parts.join(u':');
        }
        passed.insert(name, items.join(u';'));
    }
    return passed;
}
