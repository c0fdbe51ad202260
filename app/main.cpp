#include "reply_pass.h"
#include "run_through.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdlib>
#include <iostream>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Every reply file passes through buffers of its size. glibc maps each
// buffer above 128 KiB afresh and gives back the free memory at the top of a
// heap from twice the largest freed so far, so on a reply of many files of a
// few hundred kilobytes each file paid its page faults anew: a tenth of the
// processor time. These are the limits glibc's own adjustment reaches after
// one large buffer, set from the start. A thread's heap grows 16 MiB at a time
// (address space, not memory, until touched): each growth is an mprotect that
// holds up every other thread's page faults. A dry run is left as it is: it
// holds every change it finds, and kept free memory would add to its peak.
void keepFreedBuffers()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
#endif
}

// Every message is one line on standard output, flushed at once.
void say(const char *message)
{
    std::cout << message << std::endl;
}

// Writes `line` and a line end on `stream`, flushed at once, so that lines on
// standard output and standard error come in the order they are written.
void writeLine(std::ostream &stream, const QString &line)
{
    stream << line.toLocal8Bit().constData() << std::endl;
}

// `text` as a line shows it: each control character (a line break, a tab) as
// \xNN, so that a name or path never breaks the line it is on.
QString onOneLine(const QString &text)
{
    QString shown;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += u"\\x" + QString::number(c.unicode(), 16).rightJustified(2, u'0');
        else
            shown += c;
    }
    return shown;
}

// What a dry run found: on standard output a line for each file that a run
// would change, the number of paths that change in it, a tab and its name,
// then the sum and a tab and "total"; with `verbose`, after each file's line,
// its first changed paths on standard error.
void printChanges(const ReplyPassReport &report, bool verbose)
{
    qsizetype total = 0;
    for (const FileChanges &file : report.changes) {
        const QString name = onOneLine(file.name);
        writeLine(std::cout, QString::number(file.paths.count) + u'\t' + name);
        total += file.paths.count;
        if (!verbose)
            continue;
        for (const PathChange &change : file.paths.first)
            writeLine(std::cerr,
                u"korvane: " + name + u": " + onOneLine(change.before) + u" -> "
                    + onOneLine(change.after));
        const qsizetype more = file.paths.count - file.paths.first.size();
        if (more > 0)
            writeLine(
                std::cerr, u"korvane: " + name + u": and " + QString::number(more) + u" more");
    }
    writeLine(std::cout, QString::number(total) + u"\ttotal");
}

// A wrong command line: one line on standard error, and the run ends with
// status 1.
[[noreturn]] void failParse(const QString &message)
{
    writeLine(std::cerr, u"korvane: " + message);
    std::exit(1);
}

#ifdef Q_OS_WIN
// Empty when `argument` is whole Unicode text; otherwise the argument as a
// message shows it. Windows hands over the command line as UTF-16, which may
// hold a surrogate without its pair, shown as \uXXXX: it has no character.
QString invalidArgument(const QString &argument)
{
    if (argument.isValidUtf16())
        return QString();
    QString shown;
    for (qsizetype i = 0; i < argument.size(); ++i) {
        const QChar c = argument.at(i);
        const bool paired
            = i + 1 < argument.size() && c.isHighSurrogate() && argument.at(i + 1).isLowSurrogate();
        if (paired) {
            shown += c;
            shown += argument.at(++i);
        } else if (c.isSurrogate()) {
            shown += u"\\u" + QString::number(c.unicode(), 16).rightJustified(4, u'0');
        } else {
            shown += c;
        }
    }
    return shown;
}
#else
// Empty when `argument` is UTF-8; otherwise the argument as a message shows
// it. Qt decodes arguments and file names as UTF-8, and bytes that are not
// UTF-8 come back as U+FFFD, naming another place. Each character that the
// decoding does not give back as its bytes is shown as \xNN, one per byte.
QString invalidArgument(const char *argument)
{
    const QByteArray bytes(argument);
    if (QFile::encodeName(QFile::decodeName(bytes)) == bytes)
        return QString();
    QByteArray shown;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes.at(i));
        const qsizetype length = lead < 0xc0 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        const QByteArray character = bytes.mid(i, length);
        if (QFile::encodeName(QFile::decodeName(character)) == character) {
            shown += character;
            i += character.size();
        } else {
            shown += "\\x" + QByteArray::number(lead, 16).rightJustified(2, '0');
            ++i;
        }
    }
    return QFile::decodeName(shown);
}
#endif

// Ends the run on the first argument that does not come through as the user
// gave it: every path made from it would name a place that does not exist.
void refuseInvalidArguments([[maybe_unused]] int argc, [[maybe_unused]] char *argv[])
{
#ifdef Q_OS_WIN
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString shown = invalidArgument(arguments.at(i));
        if (!shown.isEmpty())
            failParse(u"arguments must be valid UTF-16, not '" + shown + u"'.");
    }
#else
    for (int i = 1; i < argc; ++i) {
        const QString shown = invalidArgument(argv[i]);
        if (!shown.isEmpty())
            failParse(u"arguments must be UTF-8, not '" + shown + u"'.");
    }
#endif
}

// The --map values as mappings, checked as userMappingError() checks them.
QList<PathMapping> userMappings(const QStringList &values)
{
    QList<PathMapping> mappings;
    for (const QString &value : values) {
        PathMapping mapping;
        const QString wrong = userMappingError(value, mappings, mapping);
        if (!wrong.isEmpty())
            failParse(u"--map " + wrong + u'.');
        mappings.append(mapping);
    }
    return mappings;
}

// The host path that the command line gives as `name`, as the mapping uses
// it; a relative one ends the run, since no reader of the reply could resolve
// it, with the absolute path that the user probably meant.
QString hostPath(const QString &name, const QString &given)
{
    if (!isAbsoluteHostPath(given))
        failParse(name + u" must be an absolute path, not '" + onOneLine(given)
            + u"'; did you mean '"
            + onOneLine(likelyAbsoluteHostPath(given, QDir::currentPath(), QDir::homePath()))
            + u"'?");
    return hostPathWithoutTrailingSeparators(given);
}

// The options of the command line, as the parser knows them.
struct Options
{
    QCommandLineOption mapOption;
    QCommandLineOption compileCommandsOption;
    QCommandLineOption keepQueryOption;
    QCommandLineOption verboseOption;
    QCommandLineOption jobsOption;
    QCommandLineOption dryRunOption;
};

// Declares the command line to `parser`.
Options declareCommandLine(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("CMake file API path mapper\n"
                       "\n"
                       "Maps the file API reply of the current directory, a build directory\n"
                       "(.cmake/api/v1/reply), in place, from the paths of the container or\n"
                       "cross sysroot that CMake ran in to the host's. CMake writes a reply only\n"
                       "for a query: before the configure, in the build directory,\n"
                       "  mkdir -p .cmake/api/v1/query\n"
                       "  touch .cmake/api/v1/query/codemodel-v2 .cmake/api/v1/query/cache-v2\n"
                       "then configure, and run korvane there after each configure.\n"
                       "Silent on success; on failure \"Mapping error!\", status 1, and the\n"
                       "reason on standard error."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption mapOption(QStringLiteral("map"),
        QCoreApplication::translate("main",
            "Also map paths that start with FROM (an absolute path) to TO. Repeatable; the "
            "longest FROM wins."),
        QStringLiteral("FROM=TO"));
    const QCommandLineOption compileCommandsOption(QStringLiteral("compile-commands"),
        QCoreApplication::translate(
            "main", "Also map compile_commands.json in the current directory."));
    const QCommandLineOption keepQueryOption(QStringLiteral("keep-query"),
        QCoreApplication::translate("main", "Leave .cmake/api/v1/query in place."));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
        QCoreApplication::translate(
            "main", "Tell on standard error what failed, or what was done."));
    const QCommandLineOption jobsOption(QStringLiteral("jobs"),
        QCoreApplication::translate(
            "main", "Use N threads; the default is the number of processor cores."),
        QStringLiteral("N"));
    const QCommandLineOption dryRunOption(QStringLiteral("dry-run"),
        QCoreApplication::translate("main",
            "Change nothing: list each file that a run would change, with the number of paths "
            "that change in it, and the total."));
    parser.addOptions({ mapOption, compileCommandsOption, keepQueryOption, verboseOption,
        jobsOption, dryRunOption });
    parser.addPositionalArgument(QStringLiteral("sysrootPath"),
        QCoreApplication::translate("main",
            "The host's copy of the sysroot, absolute: sysrootPath/usr/include stands for "
            "the container's /usr/include."),
        QStringLiteral("<sysrootPath>"));
    parser.addPositionalArgument(QStringLiteral("workspacePath"),
        QCoreApplication::translate(
            "main", "The host directory, absolute, that the container sees as /workspace."),
        QStringLiteral("<workspacePath>"));
    return { mapOption, compileCommandsOption, keepQueryOption, verboseOption, jobsOption,
        dryRunOption };
}

// What the command line asks for.
struct Run
{
    MappingPaths paths;
    RunOptions options;
    bool verbose = false;
};

// Checks the command line that `parser` took and makes `run` of it. A wrong
// one, a relative host path among them, ends the run with status 1
// (failParse()); a wrong number of paths is told on standard output and gives
// false.
bool checkCommandLine(
    const QCommandLineParser &parser, const Options &declared, int argc, char *argv[], Run &run)
{
    const auto &[mapOption, compileCommandsOption, keepQueryOption, verboseOption, jobsOption,
        dryRunOption]
        = declared;
    refuseInvalidArguments(argc, argv);
    const QList<PathMapping> mappings = userMappings(parser.values(mapOption));
    RunOptions &options = run.options;
    options.compileCommands = parser.isSet(compileCommandsOption);
    options.keepQuery = parser.isSet(keepQueryOption);
    options.dryRun = parser.isSet(dryRunOption);
    if (parser.isSet(jobsOption)) {
        bool isNumber = false;
        options.jobs = parser.value(jobsOption).toInt(&isNumber);
        if (!isNumber || options.jobs < 1 || options.jobs > 1024)
            failParse(u"--jobs takes a number of threads from 1 to 1024, not '"
                + parser.value(jobsOption) + u"'.");
    }
    run.verbose = parser.isSet(verboseOption);

    const QStringList arguments = parser.positionalArguments();
    switch (arguments.size()) {
    case 0:
        say("Sysroot and workspace paths must be provided!");
        return false;
    case 1:
        say("workspace path must be provided!");
        return false;
    case 2:
        break;
    default:
        say("Only sysroot and workspace paths must be provided!");
        return false;
    }

    run.paths = { hostPath(QStringLiteral("sysrootPath"), arguments.first()),
        hostPath(QStringLiteral("workspacePath"), arguments.last()), mappings };
    return true;
}

// Tells what the pass did, as `run` asks, and gives the exit status.
int reportRun(
    const Run &run, bool mapped, const ReplyPassReport &report, const QElapsedTimer &timer)
{
    const RunOptions &options = run.options;
    const bool verbose = run.verbose;
    if (mapped && options.dryRun)
        printChanges(report, verbose);
    if (verbose) {
        const QString counts = options.dryRun
            ? QStringLiteral("dry run, nothing changed: %1 files to map, %2 unchanged, %3 already "
                             "mapped, %4 s")
            : QStringLiteral("%1 files mapped, %2 unchanged, %3 already mapped, %4 s");
        const QString line = mapped ? counts.arg(report.mappedFiles)
                                          .arg(report.unchangedFiles)
                                          .arg(report.alreadyMappedFiles)
                                          .arg(double(timer.nsecsElapsed()) / 1e9, 0, 'f', 3)
            : report.failureDetails.isEmpty() ? report.failure
                                              : report.failure + u"; " + report.failureDetails;
        writeLine(std::cerr, u"korvane: " + line);
    } else if (!mapped) {
        writeLine(std::cerr,
            u"korvane: " + report.failure
                + (report.failureDetails.isEmpty()
                        ? QString()
                        : QStringLiteral(" (run with --verbose for details)")));
    }
    if (!mapped) {
        say("Mapping error!");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Started as cmake, ctest or cpack, Korvane is that program for an IDE.
    if (const QString program = standInProgram(argv[0]); !program.isEmpty()) {
        keepFreedBuffers();
        return runThrough(program, argc, argv);
    }

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVANE_VERSION));

    QCommandLineParser parser;
    const Options declared = declareCommandLine(parser);
    // Qt's parser would report a wrong option without naming the help.
    if (!parser.parse(QCoreApplication::arguments()))
        failParse(parser.errorText() + u" See korvane --help.");
    parser.process(application);
    Run run;
    if (!checkCommandLine(parser, declared, argc, argv, run))
        return 1;

    if (!replyExists()) {
        say("Reply is not exist.");
        return 0;
    }
    if (!run.options.dryRun)
        keepFreedBuffers();
    QElapsedTimer timer;
    timer.start();
    ReplyPassReport report;
    const bool mapped = mapReply(run.paths, run.options, &report);
    return reportRun(run, mapped, report, timer);
}
