#include "run_through.h"

#include "host_paths.h"
#include "reply_pass.h"
#include "rewrite_rules.h"
#include "run_config.h"
#include "run_lock.h"
#include "run_plan.h"
#include "runner_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// Every line of Korvane's own goes to standard error: standard output is the
// program's.
void tell(const QString &line)
{
    const QByteArray bytes = (u"korvane: " + line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void writeOut(std::FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

bool isUtf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// One output channel of the program on its way to Korvane's: whole lines,
// mapped, as they come; a probe's bytes as they are; a JSON document whole.
class OutputStream
{
public:
    enum class Mode
    {
        Exact,
        Lines,
        Json,
    };

    OutputStream(std::FILE *stream, Mode mode, const MappingPaths &paths)
        : m_stream(stream), m_mode(mode), m_paths(paths)
    { }

    void take(const QByteArray &bytes)
    {
        if (m_mode == Mode::Exact) {
            writeOut(m_stream, bytes);
            return;
        }
        m_pending += bytes;
        if (m_mode == Mode::Json)
            return;
        const qsizetype end = m_pending.lastIndexOf('\n') + 1;
        if (end == 0)
            return;
        QByteArray lines = m_pending.left(end);
        m_pending.remove(0, end);
        put(lines);
    }

    // The rest, also a last line without a line end.
    void finish()
    {
        if (m_pending.isEmpty())
            return;
        QByteArray rest = std::exchange(m_pending, QByteArray());
        if (m_mode == Mode::Json && isUtf8(rest)) {
            mapReplyUtf8(m_paths, rest);
            writeOut(m_stream, rest);
            return;
        }
        put(rest);
    }

    // The host build directory that CMake's last "Build files have been
    // written to" line named, or empty.
    QString writtenBuildDirectory() const { return m_written; }

private:
    void put(QByteArray &lines)
    {
        mapOutputBytes(m_paths, lines);
        static const QByteArray written
            = QByteArrayLiteral("-- Build files have been written to: ");
        const qsizetype at = lines.lastIndexOf(written);
        if (at >= 0 && (at == 0 || lines.at(at - 1) == '\n')) {
            const qsizetype start = at + written.size();
            const qsizetype end = lines.indexOf('\n', start);
            m_written
                = QString::fromUtf8(lines.mid(start, end < 0 ? -1 : end - start)).remove(u'\r');
        }
        writeOut(m_stream, lines);
    }

    std::FILE *m_stream;
    Mode m_mode;
    const MappingPaths &m_paths;
    QByteArray m_pending;
    QString m_written;
};

bool isWslHost()
{
#ifdef Q_OS_LINUX
    return QFile::exists(QStringLiteral("/proc/sys/fs/binfmt_misc/WSLInterop"))
        || !qEnvironmentVariableIsEmpty("WSL_DISTRO_NAME");
#else
    return false;
#endif
}

// Korvane's own file and the folder it was started from under another name:
// a program found there is Korvane, never run.
struct Self
{
    QString file;
    QString folder;

    bool is(const QString &candidate) const
    {
        // Nothing there is not Korvane, even where Korvane's own path cannot
        // be made canonical (empty, as a missing file's is).
        const QFileInfo info(candidate);
        const QString canonical = info.canonicalFilePath();
        return !canonical.isEmpty()
            && (canonical == file || (!folder.isEmpty() && info.canonicalPath() == folder));
    }
};

Self self(const char *argv0)
{
    Self found;
    found.file = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    QString invoked = QFile::decodeName(argv0);
    if (!invoked.contains(u'/') && !invoked.contains(u'\\'))
        invoked = QStandardPaths::findExecutable(invoked);
    if (!invoked.isEmpty())
        found.folder = QFileInfo(invoked).canonicalPath();
    return found;
}

QStringList pathEntries()
{
    return qEnvironmentVariable("PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
}

// The file that runs `name`: a path as it is, a bare name the first on PATH
// that is not Korvane. Empty, with `error`, when there is none.
QString resolveProgram(const QString &name, const Self &me, QString &error)
{
    if (name.contains(u'/') || name.contains(u'\\')) {
        if (me.is(name)) {
            error = u"'" + name + u"' is Korvane itself, which does not start itself";
            return QString();
        }
        return name;
    }
    QString skipped;
    for (const QString &entry : pathEntries()) {
        const QString candidate = QStandardPaths::findExecutable(name, { entry });
        if (candidate.isEmpty())
            continue;
        if (!me.is(candidate))
            return candidate;
        skipped = candidate;
    }
    error = skipped.isEmpty() ? QString(u"'" + name + u"' is not on PATH")
                              : u"'" + name + u"' on PATH is only Korvane itself (" + skipped
            + u"), which does not start itself; name the real program in \"programs\" or use "
              u"a runner";
    return QString();
}

QString withoutFolder(const QString &path, const Self &me)
{
    QStringList kept;
    for (const QString &entry : path.split(QDir::listSeparator())) {
        if (me.folder.isEmpty() || QFileInfo(entry).canonicalFilePath() != me.folder)
            kept.append(entry);
    }
    return kept.join(QDir::listSeparator());
}

#ifdef Q_OS_WIN
// What a Windows program needs of the environment to start at all.
const QStringList &windowsSystemVariables()
{
    static const QStringList names { QStringLiteral("SystemRoot"), QStringLiteral("SystemDrive"),
        QStringLiteral("windir"), QStringLiteral("ComSpec"), QStringLiteral("PATHEXT"),
        QStringLiteral("TEMP"), QStringLiteral("TMP"), QStringLiteral("USERPROFILE"),
        QStringLiteral("LOCALAPPDATA"), QStringLiteral("APPDATA"), QStringLiteral("ProgramData"),
        QStringLiteral("ProgramFiles"), QStringLiteral("NUMBER_OF_PROCESSORS"),
        QStringLiteral("PROCESSOR_ARCHITECTURE") };
    return names;
}
#endif

// The reply in `build` mapped as `korvane SYSROOT WORKSPACE` maps it, the
// query kept; empty on success, else why not.
QString mapBuildDirectory(const QString &build, const RunConfig &config, bool lockHeld)
{
    const QString previous = QDir::currentPath();
    if (!QDir::setCurrent(build))
        return u"cannot enter the build directory " + build;
    QString failure;
    if (replyExists()) {
        RunOptions options;
        options.compileCommands = true;
        options.keepQuery = true;
        options.lockHeld = lockHeld;
        ReplyPassReport report;
        if (!mapReply({ config.sysroot, config.workspace, config.map }, options, &report))
            failure = report.failure;
    }
    QDir::setCurrent(previous);
    return failure;
}

// The program on the host (an empty runner): it sees the host's paths and
// environment, without the folder that holds Korvane under CMake's names.
bool setUpOnHost(
    QProcess &process, const QString &program, const QStringList &arguments, const Self &me)
{
    QString error;
    const QString file = resolveProgram(program, me, error);
    if (file.isEmpty()) {
        tell(error);
        return false;
    }
    const QProcessEnvironment host = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment environment = host;
    environment.insert(
        QStringLiteral("PATH"), withoutFolder(host.value(QStringLiteral("PATH")), me));
    process.setProgram(file);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    return true;
}

// The runner, with the environment's program and the arguments and
// variables as the environment sees them; each host path that no directory
// of the configuration holds is told on standard error.
bool setUpThroughRunner(QProcess &process, const RunConfig &config, const QString &program,
    const QStringList &arguments, const QString &hostDirectory, bool probe, const Self &me)
{
    const HostSpelling spelling { isWslHost() };
    const QList<HostDirectory> directories = hostDirectories(config);
    const TranslatedArguments translated = toEnvironment(program, arguments, directories, spelling);
    for (const QString &path : translated.unmapped)
        tell(u"warning: " + path + u" lies under no host directory of " + config.file
            + u"; passed as it is");
    std::optional<QString> cwd = environmentPath(hostDirectory, directories, spelling);
    if (!cwd) {
        if (!probe)
            tell(u"warning: the working directory " + hostDirectory
                + u" lies under no host directory of " + config.file
                + u"; the program runs in /workspace");
        cwd = QStringLiteral("/workspace");
    }
    QString error;
    const QString file = resolveProgram(config.runner.first(), me, error);
    if (file.isEmpty()) {
        tell(config.file + u": \"runner\": " + error);
        return false;
    }
    QStringList command;
    for (qsizetype i = 1; i < config.runner.size(); ++i)
        command.append(QString(config.runner.at(i)).replace(QStringLiteral("{cwd}"), *cwd));
    const QProcessEnvironment host = QProcessEnvironment::systemEnvironment();
    const QProcessEnvironment passed = passedEnvironment(
        host, config.environment, directories, spelling, QDir::listSeparator() == u':');
    // A runner may not pass its own environment on (docker exec does not):
    // the variables go in through env(1) there.
    if (!passed.isEmpty()) {
        command.append(QStringLiteral("env"));
        for (const QString &name : passed.keys())
            command.append(name + u'=' + passed.value(name));
    }
    command.append(config.programs.value(program));
    command.append(translated.arguments);
    QProcessEnvironment runnerEnvironment = passed;
#ifdef Q_OS_WIN
    for (const QString &name : windowsSystemVariables()) {
        if (host.contains(name) && !runnerEnvironment.contains(name))
            runnerEnvironment.insert(name, host.value(name));
    }
#endif
    process.setProgram(file);
    process.setArguments(command);
    process.setProcessEnvironment(runnerEnvironment);
    return true;
}

} // namespace

QString standInProgram(const char *argv0)
{
    QString name = QFileInfo(QFile::decodeName(argv0)).fileName();
#ifdef Q_OS_WIN
    name = name.toLower();
    if (name.endsWith(u".exe"))
        name.chop(4);
#endif
    return standInPrograms().contains(name) ? name : QString();
}

int runThrough(const QString &program, int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    useBinaryStandardStreams();
#ifndef Q_OS_WIN
    // Qt reads arguments as UTF-8: other bytes would reach the program as
    // other characters, naming places that do not exist.
    for (int i = 1; i < argc; ++i) {
        const QByteArray bytes(argv[i]);
        if (QFile::encodeName(QFile::decodeName(bytes)) != bytes) {
            tell(u"argument " + QString::number(i) + u" is not UTF-8; nothing was run");
            return 1;
        }
    }
#endif
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString hostDirectory = QDir::currentPath();
    const RunPlan plan = planRun(program, arguments, hostDirectory);

    QStringList starts;
    for (const QString &start : { plan.buildDirectory, plan.sourceDirectory }) {
        if (!start.isEmpty() && !starts.contains(start))
            starts.append(start);
    }
    if (starts.isEmpty())
        starts.append(hostDirectory);
    RunConfig config;
    QString error;
    if (!loadRunConfig(qEnvironmentVariable("KORVANE_CONFIG"), starts, config, error)) {
        tell(error);
        return 1;
    }

    const Self me = self(argv[0]);
    const QString environmentProgram = config.programs.value(program);
    const bool probe = plan.kind == RunKind::Probe;

    QProcess process;
    const bool ready = config.runner.isEmpty()
        ? setUpOnHost(process, environmentProgram, arguments, me)
        : setUpThroughRunner(process, config, program, arguments, hostDirectory, probe, me);
    if (!ready)
        return 1;
    process.setWorkingDirectory(hostDirectory);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);

    QEventLoop loop;
    QTimer forceEnd;
    forceEnd.setSingleShot(true);
    bool started = false;
    installCancelHandler([&] {
        if (!started || process.state() == QProcess::NotRunning) {
            loop.quit();
            return;
        }
        endRunnerTree(process, false);
        forceEnd.start(5000);
    });
    QObject::connect(&forceEnd, &QTimer::timeout, [&] { endRunnerTree(process, true); });

    // One run in the build directory at a time, from before CMake starts
    // until its reply is mapped; probes change nothing and take no lock.
    // A build directory that is not there yet has no reply to guard, and
    // Korvane makes none.
    RunLock lock;
    if (plan.kind == RunKind::WritesReply && QFileInfo(plan.buildDirectory).isDir()) {
        const QString lockPath = runLockPath(plan.buildDirectory);
        FileError lockError;
        if (!QDir().mkpath(QFileInfo(lockPath).path())
            || !lock.acquire(
                lockPath, -1, lockError, RunLock::IfMissing::Make, &cancelRequested())) {
            if (cancelRequested().load())
                endAsCancelled();
            tell(lockError.operation.isEmpty() ? u"cannot make " + QFileInfo(lockPath).path()
                                               : lockError.text());
            return 1;
        }
    }

    const MappingPaths paths { config.sysroot, config.workspace, config.map };
    OutputStream out(stdout,
        probe                 ? OutputStream::Mode::Exact
            : plan.jsonOutput ? OutputStream::Mode::Json
                              : OutputStream::Mode::Lines,
        paths);
    OutputStream err(stderr, probe ? OutputStream::Mode::Exact : OutputStream::Mode::Lines, paths);
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
        [&] { out.take(process.readAllStandardOutput()); });
    QObject::connect(&process, &QProcess::readyReadStandardError,
        [&] { err.take(process.readAllStandardError()); });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);

    if (cancelRequested().load())
        endAsCancelled();
    prepareRunner(process);
    process.start();
    started = true;
    if (!process.waitForStarted(-1)) {
        tell(u"cannot start " + process.program() + u": " + process.errorString());
        return 1;
    }
    runnerStarted(process);
    if (!cancelRequested().load())
        loop.exec();
    if (process.state() != QProcess::NotRunning) {
        // Cancelled before the loop ran: end the tree and wait for it.
        endRunnerTree(process, false);
        if (!process.waitForFinished(5000)) {
            endRunnerTree(process, true);
            process.waitForFinished(-1);
        }
    }
    if (cancelRequested().load()) {
        // Whatever of the tree is left goes too; nothing is mapped.
        endRunnerTree(process, true);
        endAsCancelled();
    }
    out.take(process.readAllStandardOutput());
    err.take(process.readAllStandardError());
    out.finish();
    err.finish();

    int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode()
                                                              : 128 + process.exitCode();
    if (plan.kind != RunKind::WritesReply)
        return status;
    QString build = plan.buildDirectory;
    if (build.isEmpty()) {
        // Only the run told (a preset's binaryDir): mapped under a lock taken now.
        build = out.writtenBuildDirectory();
        FileError lockError;
        if (build.isEmpty())
            return status;
        if (QFileInfo::exists(build + u"/.cmake/api/v1")
            && !lock.acquire(runLockPath(build), 30000, lockError)) {
            tell(lockError.text());
            return status == 0 ? 1 : status;
        }
    }
    const QString failure = mapBuildDirectory(build, config, lock.isHeld());
    if (!failure.isEmpty()) {
        tell(u"the reply in " + build + u" is not mapped: " + failure);
        if (status == 0)
            status = 1;
    }
    return status;
}
