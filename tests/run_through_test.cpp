// Korvane started as cmake and ctest, as an IDE starts it, running a real
// CMake in a separate environment: a mount namespace in which the project is
// at /workspace, entered through the runner (tests/enter_workspace.sh).

#include "test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <unistd.h>
#endif

namespace {

const char *const noFileApiReader
    = "no file API reader: set KORVANE_TEST_FILE_API_READER to the directory of the npm "
      "package cmake-file-api (as .ci/run installs it)";

struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray output;
    QByteArray errors;
};

Run finish(QProcess &process)
{
    Run run;
    if (!process.waitForFinished(300000))
        return run;
    run.exitCode = process.exitCode();
    run.exitStatus = process.exitStatus();
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    return run;
}

QString describe(const Run &run)
{
    return u"status "_qs + QString::number(run.exitCode) + u"\nstdout:\n"
        + QString::fromUtf8(run.output) + u"\nstderr:\n" + QString::fromUtf8(run.errors);
}

// Every file under `directory` whose content holds `text`.
QStringList filesHolding(const QString &directory, const QByteArray &text)
{
    QStringList found;
    QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (readFile(file).contains(text))
            found.append(file);
    }
    return found;
}

QJsonObject readWithFileApiReader(const QString &reader, const QString &build, QByteArray &errors)
{
    QProcess process;
    process.start(QStandardPaths::findExecutable(u"node"_qs),
        { QStringLiteral(KORVANE_SOURCE_DIR "/tests/file_api_reader.mjs"), reader, build });
    process.waitForFinished(-1);
    errors = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// Whether `program` ends with status 0; its output is dropped.
bool runProgramQuiet(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// Sends `signal` to the running `process`, as an IDE's cancel does.
bool sendSignal(QProcess &process, int signal)
{
#ifdef Q_OS_WIN
    Q_UNUSED(process);
    Q_UNUSED(signal);
    return false; // only reached with a mount namespace, which Windows has not
#else
    return ::kill(static_cast<pid_t>(process.processId()), signal) == 0;
#endif
}

// A folder in the suite's scratch folder, for rows that need their own. Wine
// may hold a folder that a program ended in for a moment longer, so it goes
// with the scratch folder at the end rather than at once.
class ScratchDirectory
{
public:
    ScratchDirectory(const QTemporaryDir &scratch, const QString &name)
        : m_path(scratch.filePath(name))
    {
        m_valid = QDir(m_path).removeRecursively() && QDir().mkpath(m_path);
    }
    bool isValid() const { return m_valid; }
    QString path() const { return m_path; }
    QString filePath(const QString &name) const { return m_path + u'/' + name; }

private:
    QString m_path;
    bool m_valid = false;
};

} // namespace

class RunThroughTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void malformedConfigurationRunsNothing_data();
    void malformedConfigurationRunsNothing();
    void argumentsMustBeUtf8();
    void neverStartsItself();
    void probesPassExactly_data();
    void probesPassExactly();
    void ideSequenceGivesHostPaths_data();
    void ideSequenceGivesHostPaths();
    void buildRegeneratesAndNamesHostFiles();
    void ctestListsHostPaths();
    void failedConfigureIsMapped_data();
    void failedConfigureIsMapped();
    void cancelEndsTheRunAndTheNextWorks_data();
    void cancelEndsTheRunAndTheNextWorks();
    void cancelWhileWaitingForTheLock();
    void twoRunsAtOnceTakeTurns();
    void hostPathWithSpace();
    void presetConfigureIsMapped();
    void unmappedHostPathIsToldOnce();
    void outputStaysApartAndWhole();
    void sysrootHeadersComeBackUnderTheSysroot();
    void mappingFailureAfterSuccessIsStatusOne();
    void onlyTalkingVariablesPass();
    void windowsSpellingsOfHostPaths_data();
    void windowsSpellingsOfHostPaths();
    void endingKorvaneEndsTheRunner();

private:
    bool canEnter() const { return m_canEnter; }
    // A project at `name` in the scratch folder, with its korvane.json: the
    // runner enters the namespace, `cmake` is the environment's program.
    QString makeProject(const QString &name, const QByteArray &lists, const QString &cmake = {});
    // Korvane started as `program` (cmake or ctest) in `directory`.
    void start(QProcess &process, const QString &program, const QStringList &arguments,
        const QString &directory, const QProcessEnvironment &environment = {});
    Run korvaneAs(const QString &program, const QStringList &arguments, const QString &directory,
        const QProcessEnvironment &environment = {});
    // The same program run through the runner directly, without Korvane.
    Run direct(const QString &project, const QString &cwd, const QStringList &command);
    bool writeQuery(const QString &build);
    // A query of the configure log only (CMake 3.26 and later know it).
    bool writeLogQuery(const QString &build);

    bool m_canEnter = false;
    QString m_whyNot;
    QTemporaryDir m_scratch;
    QString m_bin; // cmake, ctest, cpack: links to korvane
    QString m_cmake4;
};

void RunThroughTest::initTestCase()
{
    QVERIFY(m_scratch.isValid());
    m_bin = m_scratch.filePath(u"ide-bin"_qs);
    QVERIFY(QDir().mkpath(m_bin));
#ifdef Q_OS_WIN
    // Real programs, as the package's ide folder has them.
    for (const char *name : { "cmake", "ctest", "cpack" })
        QVERIFY(QFile::copy(
            QStringLiteral(KORVANE_BINARY), m_bin + u'/' + QLatin1StringView(name) + u".exe"));
#else
    for (const char *name : { "cmake", "ctest", "cpack" })
        QVERIFY(
            QFile::link(QStringLiteral(KORVANE_BINARY), m_bin + u'/' + QLatin1StringView(name)));
#endif
    m_cmake4 = qEnvironmentVariable("KORVANE_TEST_CMAKE4");
#ifdef Q_OS_WIN
    m_whyNot = u"the environment is a Linux mount namespace"_qs;
#else
    if (::geteuid() != 0) {
        m_whyNot = u"the environment is a mount namespace, which needs root"_qs;
    } else if (QStandardPaths::findExecutable(u"unshare"_qs).isEmpty()
        || QStandardPaths::findExecutable(u"cmake"_qs).isEmpty()
        || QStandardPaths::findExecutable(u"ninja"_qs).isEmpty()) {
        m_whyNot = u"unshare, cmake or ninja is not on PATH"_qs;
    } else {
        m_canEnter = true;
    }
#endif
}

void RunThroughTest::init()
{
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const bool needsEnvironment = function != u"malformedConfigurationRunsNothing"
        && function != u"argumentsMustBeUtf8" && function != u"neverStartsItself"
        && function != u"windowsSpellingsOfHostPaths" && function != u"endingKorvaneEndsTheRunner";
    if (needsEnvironment && !m_canEnter)
        QSKIP(qPrintable(m_whyNot));
}

QString RunThroughTest::makeProject(
    const QString &name, const QByteArray &lists, const QString &cmake)
{
    const QString project = m_scratch.filePath(name);
    QJsonObject config { { u"runner"_qs,
                             QJsonArray { u"sh"_qs,
                                 QStringLiteral(KORVANE_SOURCE_DIR "/tests/enter_workspace.sh"),
                                 project, u"{cwd}"_qs } },
        { u"workspace"_qs, project } };
    if (!cmake.isEmpty())
        config.insert(u"programs"_qs,
            QJsonObject { { u"cmake"_qs, cmake },
                { u"ctest"_qs, QString(QFileInfo(cmake).path() + u"/ctest"_qs) } });
    if (!writeFile(project + u"/CMakeLists.txt", lists)
        || !writeFile(project + u"/korvane.json", QJsonDocument(config).toJson()))
        return {};
    return project;
}

void RunThroughTest::start(QProcess &process, const QString &program, const QStringList &arguments,
    const QString &directory, const QProcessEnvironment &environment)
{
    QProcessEnvironment env = environment;
    if (!env.contains(u"PATH"_qs))
        env.insert(u"PATH"_qs, qEnvironmentVariable("PATH"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(directory);
    process.start(m_bin + u'/' + program, arguments);
    process.closeWriteChannel();
}

Run RunThroughTest::korvaneAs(const QString &program, const QStringList &arguments,
    const QString &directory, const QProcessEnvironment &environment)
{
    QProcess process;
    start(process, program, arguments, directory, environment);
    return finish(process);
}

Run RunThroughTest::direct(const QString &project, const QString &cwd, const QStringList &command)
{
    QProcess process;
    process.setProcessEnvironment(QProcessEnvironment());
    process.start(u"sh"_qs,
        QStringList { QStringLiteral(KORVANE_SOURCE_DIR "/tests/enter_workspace.sh"), project, cwd }
            + command);
    process.closeWriteChannel();
    return finish(process);
}

bool RunThroughTest::writeQuery(const QString &build)
{
    return writeFile(build + u"/.cmake/api/v1/query/client-vscode/query.json",
        R"({"requests":[{"kind":"cache","version":2},{"kind":"codemodel","version":2},)"
        R"({"kind":"toolchains","version":1},{"kind":"cmakeFiles","version":1}]})");
}

bool RunThroughTest::writeLogQuery(const QString &build)
{
    return writeFile(build + u"/.cmake/api/v1/query/client-log/query.json",
        R"({"requests":[{"kind":"configureLog","version":1}]})");
}

// A configuration that cannot be used fails before anything runs: status 1,
// one line on standard error naming the file and the key, nothing on
// standard output. Needs no root.
void RunThroughTest::malformedConfigurationRunsNothing_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("error");
    QTest::newRow("not JSON") << QByteArray("{") << u"not JSON"_qs;
    QTest::newRow("unknown key") << QByteArray(R"({"runner": [], "workspace": "/w", "x": 1})")
                                 << u"\"x\": unknown key"_qs;
    QTest::newRow("runner of the wrong type") << QByteArray(R"({"runner": {}, "workspace": "/w"})")
                                              << u"\"runner\": must be an array of strings"_qs;
    QTest::newRow("no runner") << QByteArray(R"({"workspace": "/w"})") << u"\"runner\": missing"_qs;
    QTest::newRow("a map item without =")
        << QByteArray(R"({"runner": [], "workspace": "/w", "map": ["/opt"]})")
        << u"\"map\": takes FROM=TO"_qs;
    QTest::newRow("a directory in place of the file") << QByteArray() << u"cannot be read"_qs;
    QTest::newRow("missing") << QByteArray() << u"no korvane.json"_qs;
}

void RunThroughTest::malformedConfigurationRunsNothing()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, error);
    const ScratchDirectory project(m_scratch,
        u"malformed-"_qs + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    QVERIFY(project.isValid());
    const QString file = project.filePath(u"korvane.json"_qs);
    QProcessEnvironment environment;
    if (error == u"cannot be read")
        QVERIFY(QDir().mkpath(file));
    else if (error != u"no korvane.json")
        QVERIFY(writeFile(file, config));
    // Found upward from the build directory, or named by KORVANE_CONFIG.
    if (error == u"cannot be read")
        environment.insert(u"KORVANE_CONFIG"_qs, file);
    const Run run = korvaneAs(u"cmake"_qs,
        { u"-S"_qs, project.path(), u"-B"_qs, project.filePath(u"build"_qs) }, project.path(),
        environment);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, QByteArray());
    QVERIFY2(run.errors.startsWith("korvane: ") && run.errors.count('\n') == 1
            && run.errors.contains(error.toUtf8()),
        run.errors.constData());
    if (error != u"no korvane.json")
        QVERIFY2(run.errors.contains(file.toUtf8()), run.errors.constData());
    QVERIFY(!QFileInfo::exists(project.filePath(u"build"_qs)));
}

// An argument that is not UTF-8 would reach the program as other characters:
// nothing runs. Needs no root.
void RunThroughTest::argumentsMustBeUtf8()
{
#ifdef Q_OS_WIN
    QSKIP("Windows hands over arguments as UTF-16");
#else
    QTemporaryDir project;
    QVERIFY(writeFile(project.filePath(u"korvane.json"_qs),
        R"({"runner": ["/nowhere/runner"], "workspace": "/w"})"));
    // The bytes go in as they are through a shell.
    QProcess process;
    process.setWorkingDirectory(project.path());
    process.start(
        u"sh"_qs, { u"-c"_qs, u"exec \"$0\" -DX=$(printf '\\377')"_qs, m_bin + u"/cmake" });
    const Run run = finish(process);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, QByteArray());
    QCOMPARE(run.errors, QByteArray("korvane: argument 1 is not UTF-8; nothing was run\n"));
#endif
}

// On the host (an empty runner), a cmake on PATH that is Korvane itself is
// passed over; when there is no other, the run fails and says why.
void RunThroughTest::neverStartsItself()
{
    const ScratchDirectory project(m_scratch, u"self"_qs);
    QVERIFY(project.isValid());
    QVERIFY(writeFile(
        project.filePath(u"korvane.json"_qs), R"({"runner": [], "workspace": "/nowhere"})"));
    QProcessEnvironment environment;
#ifdef Q_OS_WIN
    // The program needs its DLLs, which are found on PATH there.
    environment.insert(u"PATH"_qs, m_bin + QDir::listSeparator() + qEnvironmentVariable("PATH"));
#else
    environment.insert(u"PATH"_qs, m_bin);
#endif
    const Run alone = korvaneAs(u"cmake"_qs, { u"--version"_qs }, project.path(), environment);
    QCOMPARE(alone.exitCode, 1);
    QCOMPARE(alone.output, QByteArray());
    QVERIFY2(alone.errors.contains("is only Korvane itself"), alone.errors.constData());

    const QString real = QStandardPaths::findExecutable(u"cmake"_qs);
    if (real.isEmpty())
        QSKIP("cmake is not on PATH: only the refusal is tried");
    environment.insert(u"PATH"_qs, m_bin + QDir::listSeparator() + QFileInfo(real).path());
    const Run passed = korvaneAs(u"cmake"_qs, { u"--version"_qs }, project.path(), environment);
    QCOMPARE(passed.exitCode, 0);
    QVERIFY2(passed.output.startsWith("cmake version "), passed.output.constData());
}

// Probes reach the IDE byte for byte with their status, as the runner gives
// them without Korvane.
void RunThroughTest::probesPassExactly_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("--version") << QStringList { u"--version"_qs };
    QTest::newRow("-E capabilities") << QStringList { u"-E"_qs, u"capabilities"_qs };
    QTest::newRow("--help") << QStringList { u"--help"_qs };
    QTest::newRow("-E false") << QStringList { u"-E"_qs, u"false"_qs };
    QTest::newRow("-E echo of a workspace path")
        << QStringList { u"-E"_qs, u"echo"_qs, u"/workspace/x"_qs };
}

void RunThroughTest::probesPassExactly()
{
    QFETCH(QStringList, arguments);
    const QString project = makeProject(u"probes"_qs, "project(p NONE)\n");
    const Run through = korvaneAs(u"cmake"_qs, arguments, project);
    const Run runner = direct(project, u"/workspace"_qs, QStringList { u"cmake"_qs } + arguments);
    QCOMPARE(through.exitStatus, QProcess::NormalExit);
    QCOMPARE(through.exitCode, runner.exitCode);
    QCOMPARE(through.output, runner.output);
    QCOMPARE(through.errors, runner.errors);
    if (arguments == QStringList { u"-E"_qs, u"capabilities"_qs }) {
        QJsonParseError error;
        const QJsonDocument capabilities = QJsonDocument::fromJson(through.output, &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        QVERIFY(capabilities.object().value(u"fileApi"_qs).isObject());
    }
}

void RunThroughTest::ideSequenceGivesHostPaths_data()
{
    QTest::addColumn<QString>("cmake");
    QTest::newRow("cmake 3.25") << u"cmake"_qs;
    QTest::newRow("CMake 4") << m_cmake4;
}

// What an IDE does: write its query, probe, configure with host paths, read
// the reply. A reader of the file API then finds every source, include
// directory and artifact on the host.
void RunThroughTest::ideSequenceGivesHostPaths()
{
    QFETCH(QString, cmake);
    if (cmake.isEmpty())
        QSKIP("no CMake 4: set KORVANE_TEST_CMAKE4 to its cmake binary (as .ci/run installs it)");
    const QString reader = qEnvironmentVariable("KORVANE_TEST_FILE_API_READER");
    if (reader.isEmpty() || QStandardPaths::findExecutable(u"node"_qs).isEmpty())
        QSKIP(noFileApiReader);
    const QString project = makeProject(
        u"ide-"_qs + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'),
        "cmake_minimum_required(VERSION 3.16)\nproject(ide CXX)\n"
        "add_library(core STATIC src/core.cpp)\ntarget_include_directories(core PUBLIC include)\n"
        "add_executable(app src/main.cpp)\ntarget_link_libraries(app PRIVATE core)\n",
        cmake);
    QVERIFY(writeFile(project + u"/include/core.h", "int core();\n"));
    QVERIFY(
        writeFile(project + u"/src/core.cpp", "#include \"core.h\"\nint core() { return 0; }\n"));
    QVERIFY(writeFile(
        project + u"/src/main.cpp", "#include \"core.h\"\nint main() { return core(); }\n"));
    const QString build = project + u"/build";
    QVERIFY(writeQuery(build));

    const Run version = korvaneAs(u"cmake"_qs, { u"--version"_qs }, project);
    QCOMPARE(version.exitCode, 0);
    // As VS Code's CMake Tools reads it.
    QVERIFY2(QRegularExpression(u"cmake.* version (.*?)\\r?\\n"_qs)
                 .match(QString::fromUtf8(version.output))
                 .hasMatch(),
        version.output.constData());
    const Run capabilities = korvaneAs(u"cmake"_qs, { u"-E"_qs, u"capabilities"_qs }, project);
    QCOMPARE(capabilities.exitCode, 0);
    QVERIFY(QJsonDocument::fromJson(capabilities.output).object().contains(u"fileApi"));

    const Run configure = korvaneAs(u"cmake"_qs,
        { u"-S"_qs, project, u"-B"_qs, build, u"-G"_qs, u"Ninja"_qs,
            u"-DCMAKE_BUILD_TYPE=Debug"_qs },
        project);
    QVERIFY2(configure.exitCode == 0, qPrintable(describe(configure)));
    QVERIFY2(configure.output.contains(
                 QByteArray("-- Build files have been written to: " + build.toUtf8() + '\n')),
        configure.output.constData());
    QCOMPARE(configure.errors, QByteArray());
    // CMake worked in the environment, and the reply was mapped before the exit.
    QVERIFY(readFile(build + u"/CMakeCache.txt")
                .contains("CMAKE_HOME_DIRECTORY:INTERNAL=/workspace\n"));
    QCOMPARE(filesHolding(build + u"/.cmake/api/v1/reply", "/workspace"), QStringList());
    QVERIFY(QFileInfo::exists(build + u"/.cmake/api/v1/query/client-vscode/query.json"));
    const QStringList indexes
        = QDir(build + u"/.cmake/api/v1/reply").entryList({ u"index-*.json"_qs });
    QCOMPARE(indexes.size(), 1);
    const QDateTime indexTime
        = QFileInfo(build + u"/.cmake/api/v1/reply/" + indexes.first()).lastModified();
    QVERIFY(indexTime >= QFileInfo(build + u"/CMakeCache.txt").lastModified());
    QVERIFY(indexTime
        >= QFileInfo(build + u"/.cmake/api/v1/query/client-vscode/query.json").lastModified());

    const Run built = korvaneAs(u"cmake"_qs, { u"--build"_qs, build }, project);
    QVERIFY2(built.exitCode == 0, qPrintable(describe(built)));
    QByteArray errors;
    const QJsonObject found = readWithFileApiReader(reader, build, errors);
    QVERIFY2(!found.isEmpty(), errors.constData());
    for (const char *kind : { "sources", "includes", "artifacts" }) {
        const QJsonArray paths = found.value(QLatin1StringView(kind)).toArray();
        QVERIFY2(!paths.isEmpty(), kind);
        for (const QJsonValue &path : paths)
            QVERIFY2(
                path.toString().startsWith(project + u'/') && QFileInfo::exists(path.toString()),
                qPrintable(QLatin1StringView(kind) + u": " + path.toString()));
    }
}

// A --build after a CMakeLists.txt changed regenerates: the new reply is
// mapped, and a compiler's error names the host's file.
void RunThroughTest::buildRegeneratesAndNamesHostFiles()
{
    const QString project = makeProject(u"regenerate"_qs,
        "cmake_minimum_required(VERSION 3.16)\nproject(r CXX)\nadd_executable(app main.cpp)\n");
    QVERIFY(writeFile(project + u"/main.cpp", "int main() { return 0; }\n"));
    QVERIFY(writeFile(project + u"/broken.cpp", "int broken() { return undeclared; }\n"));
    const QString build = project + u"/build";
    QVERIFY(writeQuery(build));
    const Run configure = korvaneAs(
        u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build, u"-G"_qs, u"Ninja"_qs }, project);
    QVERIFY2(configure.exitCode == 0, qPrintable(describe(configure)));

    QVERIFY(writeFile(project + u"/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.16)\nproject(r CXX)\nadd_executable(app main.cpp)\n"
        "add_library(broken STATIC broken.cpp)\n"));
    // Newer than what the configure wrote, however coarse the clock of the file system.
    QFile lists(project + u"/CMakeLists.txt");
    QVERIFY(lists.open(QIODevice::ReadWrite)
        && lists.setFileTime(
            QDateTime::currentDateTime().addSecs(2), QFileDevice::FileModificationTime));
    lists.close();
    const Run built = korvaneAs(u"cmake"_qs, { u"--build"_qs, build }, build);
    QCOMPARE(built.exitStatus, QProcess::NormalExit);
    QCOMPARE(built.exitCode, 1);
    QVERIFY2(built.output.contains("Re-running CMake"), built.output.constData());
    QVERIFY2(built.output.contains(QByteArray(project.toUtf8() + "/broken.cpp:1:")),
        built.output.constData());
    QVERIFY2(!built.output.contains("/workspace"), built.output.constData());
    // The regenerated reply knows the new target, and is mapped.
    QVERIFY(!filesHolding(build + u"/.cmake/api/v1/reply", "broken.cpp").isEmpty());
    QCOMPARE(filesHolding(build + u"/.cmake/api/v1/reply", "/workspace"), QStringList());
    const QByteArray commands = readFile(build + u"/compile_commands.json");
    QVERIFY2(
        commands.contains(QByteArray(project.toUtf8() + "/broken.cpp")) || commands == "<missing>",
        commands.constData());
}

// ctest's JSON listing names host paths and stays JSON.
void RunThroughTest::ctestListsHostPaths()
{
    const QString project = makeProject(u"ctest"_qs,
        "cmake_minimum_required(VERSION 3.16)\nproject(t NONE)\nenable_testing()\n"
        "add_test(NAME listed COMMAND ${CMAKE_COMMAND} -E echo ${CMAKE_SOURCE_DIR}/data)\n");
    const QString build = project + u"/build";
    const Run configure = korvaneAs(u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    QVERIFY2(configure.exitCode == 0, qPrintable(describe(configure)));
    const Run listed = korvaneAs(u"ctest"_qs, { u"--show-only=json-v1"_qs }, build);
    QVERIFY2(listed.exitCode == 0, qPrintable(describe(listed)));
    QJsonParseError error;
    const QJsonObject tests = QJsonDocument::fromJson(listed.output, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, listed.output.constData());
    const QJsonObject test = tests.value(u"tests"_qs).toArray().first().toObject();
    QCOMPARE(test.value(u"command"_qs).toArray().last().toString(), QString(project + u"/data"));
    bool hasDirectory = false;
    for (const QJsonValue &property : test.value(u"properties"_qs).toArray()) {
        if (property[u"name"_qs].toString() == u"WORKING_DIRECTORY") {
            QCOMPARE(property[u"value"_qs].toString(), build);
            hasDirectory = true;
        }
    }
    QVERIFY(hasDirectory);
    const Run run = korvaneAs(u"ctest"_qs, { u"--test-dir"_qs, build }, project);
    QVERIFY2(
        run.exitCode == 0 && run.output.contains("100% tests passed"), qPrintable(describe(run)));
}

void RunThroughTest::failedConfigureIsMapped_data()
{
    ideSequenceGivesHostPaths_data();
}

// A failed configure ends with CMake's status; its message names the host's
// file, and CMake 4's error index is mapped.
void RunThroughTest::failedConfigureIsMapped()
{
    QFETCH(QString, cmake);
    if (cmake.isEmpty())
        QSKIP("no CMake 4: set KORVANE_TEST_CMAKE4 to its cmake binary (as .ci/run installs it)");
    const QString project = makeProject(
        u"failed-"_qs + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'),
        "cmake_minimum_required(VERSION 3.16)\nproject(f NONE)\n"
        "message(FATAL_ERROR \"no ${CMAKE_SOURCE_DIR}/missing\")\n",
        cmake);
    const QString build = project + u"/build";
    QVERIFY(writeQuery(build) && writeLogQuery(build));
    const Run configure = korvaneAs(u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    QCOMPARE(configure.exitStatus, QProcess::NormalExit);
    QCOMPARE(configure.exitCode, 1);
    QVERIFY2(configure.errors.contains(QByteArray("  no " + project.toUtf8() + "/missing\n")),
        configure.errors.constData());
    const QStringList errorIndexes
        = QDir(build + u"/.cmake/api/v1/reply").entryList({ u"error-*.json"_qs });
    if (QTest::currentDataTag() == QByteArray("CMake 4")) {
        QCOMPARE(errorIndexes.size(), 1);
        // It names the configure log, which names the host's build directory.
        const QJsonArray objects = QJsonDocument::fromJson(
            readFile(build + u"/.cmake/api/v1/reply/" + errorIndexes.first()))
                                       .object()
                                       .value(u"objects"_qs)
                                       .toArray();
        QCOMPARE(objects.size(), 1);
        const QString log
            = build + u"/.cmake/api/v1/reply/" + objects.first()[u"jsonFile"_qs].toString();
        QVERIFY2(readFile(log).contains(build.toUtf8()), qPrintable(log));
    }
    QCOMPARE(filesHolding(build + u"/.cmake/api/v1/reply", "/workspace"), QStringList());
}

void RunThroughTest::cancelEndsTheRunAndTheNextWorks_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
#ifdef SIGHUP
    QTest::newRow("SIGHUP") << int(SIGHUP);
#endif
}

// A cancel (SIGINT, as VS Code sends it, or SIGTERM) ends the runner and what
// it started, maps nothing, and the next run works.
void RunThroughTest::cancelEndsTheRunAndTheNextWorks()
{
    QFETCH(int, signal);
    // A sleep that no other process has: its length is unique to this test.
    const QString marker = u"sleep 600."_qs + QString::number(QCoreApplication::applicationPid());
    const QString project
        = makeProject(u"cancel-"_qs + QString::fromLatin1(QTest::currentDataTag()),
            "cmake_minimum_required(VERSION 3.16)\nproject(c NONE)\n"
            "if(NOT EXISTS ${CMAKE_SOURCE_DIR}/quick)\n  message(STATUS \"waiting\")\n"
            "  execute_process(COMMAND "
                + marker.toUtf8() + ")\nendif()\n");
    const QString build = project + u"/build";
    QVERIFY(writeQuery(build));
    QProcess process;
    start(process, u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    QByteArray output;
    while (!output.contains("-- waiting\n") && process.waitForReadyRead(30000))
        output += process.readAllStandardOutput();
    QVERIFY2(output.contains("-- waiting\n"), output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(runProgramQuiet(u"pgrep"_qs, { u"-f"_qs, marker }), 10000);
    QVERIFY(sendSignal(process, signal));
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(process.exitCode(), signal);
    QTRY_VERIFY_WITH_TIMEOUT(!runProgramQuiet(u"pgrep"_qs, { u"-f"_qs, marker }), 10000);
    QVERIFY(!QDir(build + u"/.cmake/api/v1/reply").exists());

    QVERIFY(writeFile(project + u"/quick", ""));
    const Run next = korvaneAs(u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    QVERIFY2(next.exitCode == 0, qPrintable(describe(next)));
    QCOMPARE(filesHolding(build + u"/.cmake/api/v1/reply", "/workspace"), QStringList());
}

// A run that waits for another one's lock ends at once when cancelled, and
// the other runs on to its end.
void RunThroughTest::cancelWhileWaitingForTheLock()
{
    const QString project = makeProject(u"waiting"_qs,
        "cmake_minimum_required(VERSION 3.16)\nproject(w NONE)\nmessage(STATUS \"waiting\")\n"
        "execute_process(COMMAND sleep 3)\n");
    const QString build = project + u"/build";
    QVERIFY(writeQuery(build));
    QProcess first;
    start(first, u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    QByteArray output;
    while (!output.contains("-- waiting\n") && first.waitForReadyRead(30000))
        output += first.readAllStandardOutput();
    QProcess second;
    start(second, u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    QVERIFY(second.waitForStarted());
    QTest::qWait(300);
    QCOMPARE(second.state(), QProcess::Running);
    QVERIFY(sendSignal(second, SIGINT));
    QVERIFY(second.waitForFinished(1000));
    QCOMPARE(second.exitStatus(), QProcess::CrashExit);
    QCOMPARE(first.state(), QProcess::Running);
    const Run a = finish(first);
    QVERIFY2(a.exitCode == 0, qPrintable(describe(a)));
    QCOMPARE(second.readAllStandardOutput(), QByteArray());
    QCOMPARE(filesHolding(build + u"/.cmake/api/v1/reply", "/workspace"), QStringList());
}

// Two IDE runs on one build directory do not interleave: the second CMake
// starts only after the first one's reply is mapped.
void RunThroughTest::twoRunsAtOnceTakeTurns()
{
    const QString project = makeProject(u"two"_qs,
        "cmake_minimum_required(VERSION 3.16)\nproject(two NONE)\n"
        "file(APPEND ${CMAKE_SOURCE_DIR}/log \"start\\n\")\n"
        "execute_process(COMMAND sleep 1)\n"
        "file(APPEND ${CMAKE_SOURCE_DIR}/log \"end\\n\")\n");
    const QString build = project + u"/build";
    QVERIFY(writeQuery(build));
    QProcess first;
    QProcess second;
    start(first, u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    start(second, u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    const Run a = finish(first);
    const Run b = finish(second);
    QVERIFY2(a.exitCode == 0, qPrintable(describe(a)));
    QVERIFY2(b.exitCode == 0, qPrintable(describe(b)));
    QCOMPARE(readFile(project + u"/log"), QByteArray("start\nend\nstart\nend\n"));
    QCOMPARE(filesHolding(build + u"/.cmake/api/v1/reply", "/workspace"), QStringList());
}

// A host path with a space goes in as one argument and comes back in the
// reply, the output and compile_commands.json.
void RunThroughTest::hostPathWithSpace()
{
    const QString project = makeProject(u"with space/project"_qs,
        "cmake_minimum_required(VERSION 3.16)\nproject(s CXX)\n"
        "add_executable(app main.cpp)\ntarget_include_directories(app PRIVATE inc)\n");
    QVERIFY(writeFile(project + u"/main.cpp", "int main() { return 0; }\n"));
    QVERIFY(QDir().mkpath(project + u"/inc"));
    const QString build = project + u"/my build";
    QVERIFY(writeQuery(build));
    const Run configure = korvaneAs(u"cmake"_qs,
        { u"-S"_qs, project, u"-B"_qs, build, u"-G"_qs, u"Ninja"_qs,
            u"-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"_qs },
        project);
    QVERIFY2(configure.exitCode == 0, qPrintable(describe(configure)));
    QVERIFY(configure.output.contains(QByteArray("written to: " + build.toUtf8() + '\n')));
    QCOMPARE(filesHolding(build + u"/.cmake/api/v1/reply", "/workspace"), QStringList());
    const QJsonArray commands
        = QJsonDocument::fromJson(readFile(build + u"/compile_commands.json")).array();
    QCOMPARE(commands.size(), 1);
    const QJsonObject entry = commands.first().toObject();
    QCOMPARE(entry.value(u"file"_qs).toString(), QString(project + u"/main.cpp"));
    QVERIFY2(entry.value(u"command"_qs).toString().contains(u"\"-I" + project + u"/inc\""),
        qPrintable(entry.value(u"command"_qs).toString()));
}

// A preset names the build directory that only CMake tells: its reply is
// mapped once the configure has ended.
void RunThroughTest::presetConfigureIsMapped()
{
    const QString project
        = makeProject(u"preset"_qs, "cmake_minimum_required(VERSION 3.16)\nproject(p NONE)\n");
    QVERIFY(writeFile(project + u"/CMakePresets.json",
        R"({"version": 3, "configurePresets": [)"
        R"({"name": "p", "binaryDir": "${sourceDir}/out", "generator": "Ninja"}]})"));
    const QString build = project + u"/out";
    QVERIFY(writeQuery(build));
    const Run configure = korvaneAs(u"cmake"_qs, { u"--preset"_qs, u"p"_qs }, project);
    QVERIFY2(configure.exitCode == 0, qPrintable(describe(configure)));
    QVERIFY(!QDir(build + u"/.cmake/api/v1/reply").isEmpty());
    QCOMPARE(filesHolding(build + u"/.cmake/api/v1/reply", "/workspace"), QStringList());
}

// A host path under no directory of the configuration (a kit's tool) goes in
// as it is, told once on standard error.
void RunThroughTest::unmappedHostPathIsToldOnce()
{
    const QString project
        = makeProject(u"unmapped"_qs, "project(u NONE)\nset(used ${TOOL} ${TOOLS})\n");
    const QString build = project + u"/build";
    const Run configure = korvaneAs(u"cmake"_qs,
        { u"-S"_qs, project, u"-B"_qs, build, u"-DTOOL=/usr/bin/true"_qs,
            u"-DTOOLS=/usr/bin/true;"_qs + project + u"/tool" },
        project);
    QVERIFY2(configure.exitCode == 0, qPrintable(describe(configure)));
    QCOMPARE(configure.errors,
        QByteArray("korvane: warning: /usr/bin/true lies under no host directory of "
            + project.toUtf8() + "/korvane.json; passed as it is\n"));
    const QByteArray cache = readFile(build + u"/CMakeCache.txt");
    QVERIFY(cache.contains("TOOL:UNINITIALIZED=/usr/bin/true\n"));
    QVERIFY(cache.contains("TOOLS:UNINITIALIZED=/usr/bin/true;/workspace/tool\n"));
}

// Standard output and standard error stay apart, each mapped, and a last
// line without a line end comes through too.
void RunThroughTest::outputStaysApartAndWhole()
{
    const QString project = makeProject(u"streams"_qs, "project(s NONE)\n");
    QVERIFY(writeFile(project + u"/script.cmake",
        "execute_process(COMMAND sh -c \"printf 'to err /workspace/e\\\\n' >&2; "
        "printf '\\\\033[1m[ 42%%] /workspace/o\\\\033[0m\\\\nlast /workspace/l'\")\n"));
    const Run run = korvaneAs(u"cmake"_qs, { u"-P"_qs, project + u"/script.cmake" }, project);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    QCOMPARE(run.output,
        QByteArray(
            "\033[1m[ 42%] " + project.toUtf8() + "/o\033[0m\nlast " + project.toUtf8() + "/l"));
    QCOMPARE(run.errors, QByteArray("to err " + project.toUtf8() + "/e\n"));
}

// A system tree: the environment has a header at /usr/include that the host
// has below the sysroot. A host path under the sysroot goes in as the
// environment's, and the reply names the header's directory on the host.
void RunThroughTest::sysrootHeadersComeBackUnderTheSysroot()
{
    const QString sysroot = m_scratch.filePath(u"sysroot"_qs);
    QVERIFY(writeFile(sysroot + u"/usr/include/korvane-sys/sys.h", "#define SYS 0\n"));
    const QString project = makeProject(u"sysroot-project"_qs,
        "cmake_minimum_required(VERSION 3.16)\nproject(s CXX)\nadd_executable(app main.cpp)\n"
        "target_include_directories(app SYSTEM PRIVATE ${EXTRA})\n");
    QVERIFY(writeFile(project + u"/main.cpp", "#include <sys.h>\nint main() { return SYS; }\n"));
    QJsonObject config = QJsonDocument::fromJson(readFile(project + u"/korvane.json")).object();
    QJsonArray runner = config.value(u"runner"_qs).toArray();
    runner.append(QString(u"--sysroot="_qs + sysroot));
    config.insert(u"runner"_qs, runner);
    config.insert(u"sysroot"_qs, sysroot);
    QVERIFY(writeFile(project + u"/korvane.json", QJsonDocument(config).toJson()));
    const QString build = project + u"/build";
    QVERIFY(writeQuery(build));
    const Run configure = korvaneAs(u"cmake"_qs,
        { u"-S"_qs, project, u"-B"_qs, build, u"-G"_qs, u"Ninja"_qs,
            u"-DEXTRA="_qs + sysroot + u"/usr/include/korvane-sys" },
        project);
    QVERIFY2(
        configure.exitCode == 0 && configure.errors.isEmpty(), qPrintable(describe(configure)));
    QVERIFY(readFile(build + u"/CMakeCache.txt")
                .contains("EXTRA:UNINITIALIZED=/usr/include/korvane-sys\n"));
    const Run built = korvaneAs(u"cmake"_qs, { u"--build"_qs, build }, project);
    QVERIFY2(built.exitCode == 0, qPrintable(describe(built)));
    const QStringList targets
        = QDir(build + u"/.cmake/api/v1/reply").entryList({ u"target-app-*.json"_qs });
    QCOMPARE(targets.size(), 1);
    const QJsonObject target
        = QJsonDocument::fromJson(readFile(build + u"/.cmake/api/v1/reply/" + targets.first()))
              .object();
    const QJsonArray includes = target.value(u"compileGroups"_qs)[0][u"includes"_qs].toArray();
    QCOMPARE(includes.size(), 1);
    QCOMPARE(
        includes.first()[u"path"_qs].toString(), QString(sysroot + u"/usr/include/korvane-sys"));
    QVERIFY(QFileInfo::exists(includes.first()[u"path"_qs].toString() + u"/sys.h"));
}

// CMake succeeded, the mapping failed: status 1 and the reason on one line of
// standard error, CMake's output as it was.
void RunThroughTest::mappingFailureAfterSuccessIsStatusOne()
{
    const QString project
        = makeProject(u"unmappable"_qs, "cmake_minimum_required(VERSION 3.16)\nproject(u NONE)\n");
    const QString build = project + u"/build";
    QVERIFY(writeQuery(build));
    const Run first = korvaneAs(u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    QVERIFY2(first.exitCode == 0, qPrintable(describe(first)));
    // A record that has lost what it knew cannot vouch for the files again.
    QVERIFY(writeFile(build + u"/.cmake/api/v1/korvane-mapped", "damaged\n"));
    const Run second = korvaneAs(u"cmake"_qs, { u"-S"_qs, project, u"-B"_qs, build }, project);
    QCOMPARE(second.exitStatus, QProcess::NormalExit);
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.output.contains("-- Generating done"), second.output.constData());
    QVERIFY2(second.errors.startsWith(
                 QByteArray("korvane: the reply in " + build.toUtf8() + " is not mapped: "))
            && second.errors.count('\n') == 1,
        second.errors.constData());
}

// Only the variables by which CMake and the IDE talk reach the environment,
// with host paths mapped; the host's PATH and HOME do not.
void RunThroughTest::onlyTalkingVariablesPass()
{
    const QString project = makeProject(u"environment"_qs, "project(e NONE)\n");
    QProcessEnvironment environment;
    environment.insert(u"PATH"_qs, m_bin + u":/usr/bin:/bin:/korvane-host-path"_qs);
    environment.insert(u"HOME"_qs, u"/korvane-host-home"_qs);
    environment.insert(u"CMAKE_PREFIX_PATH"_qs, project + u"/deps"_qs);
    environment.insert(u"NINJA_STATUS"_qs, u"[%f/%t] "_qs);
    environment.insert(u"UNRELATED"_qs, u"1"_qs);
    const Run run = korvaneAs(u"cmake"_qs, { u"-E"_qs, u"environment"_qs }, project, environment);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    const QByteArray variables = '\n' + run.output;
    QVERIFY2(variables.contains("\nCMAKE_PREFIX_PATH=/workspace/deps\n"), run.output.constData());
    QVERIFY2(variables.contains("\nNINJA_STATUS=[%f/%t] \n"), run.output.constData());
    QVERIFY2(!run.output.contains("korvane-host") && !run.output.contains("UNRELATED"),
        run.output.constData());
}

void RunThroughTest::windowsSpellingsOfHostPaths_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("back"); // the environment's path mapped as the reply maps it
    const QString source = u"/workspace/src/a.cpp"_qs;
    const QString sourceBack = u"C:\\Users\\me\\project/src/a.cpp"_qs;
    const QString tool = u"/opt/tools/bin/cc"_qs;
    const QString toolBack = u"\\\\wsl$\\Distro\\opt\\tools/bin/cc"_qs;
    QTest::newRow("C:\\x") << u"C:\\Users\\me\\project\\src\\a.cpp"_qs << source << sourceBack;
    QTest::newRow("C:/x") << u"C:/Users/me/project/src/a.cpp"_qs << source << sourceBack;
    QTest::newRow("c:/x") << u"c:/users/me/project/src/a.cpp"_qs << source << sourceBack;
    QTest::newRow("\\\\wsl$\\Distro\\x")
        << u"\\\\wsl$\\Distro\\opt\\tools\\bin\\cc"_qs << tool << toolBack;
    QTest::newRow("\\\\wsl.localhost\\Distro\\x")
        << u"\\\\wsl.localhost\\Distro\\opt\\tools\\bin\\cc"_qs << tool << toolBack;
}

// Host paths in every spelling a Windows IDE uses reach the runner as the
// environment's paths, and the environment's paths in its output come back
// as host paths, as the configuration spells them. The runner is a stand-in
// that tells what it received, so no environment is needed (and on Windows
// the program runs as cmake.exe, under wine here).
void RunThroughTest::windowsSpellingsOfHostPaths()
{
    QFETCH(QString, host);
    QFETCH(QString, environment);
    QFETCH(QString, back);
    const ScratchDirectory directory(m_scratch,
        u"spelling-"_qs + QString::fromLatin1(QByteArray(QTest::currentDataTag()).toHex()));
    QVERIFY(directory.isValid());
    const QString log = directory.filePath(u"received"_qs);
    // The working directory, as a Windows IDE spells it there.
    const QString here = QDir::toNativeSeparators(directory.path());
    const QJsonObject config {
        { u"runner"_qs,
            QJsonArray { QFileInfo(QStringLiteral(KORVANE_ECHO_RUNNER)).absoluteFilePath(),
                QDir::toNativeSeparators(log), u"{cwd}"_qs } },
        { u"workspace"_qs, u"C:\\Users\\me\\project"_qs },
        { u"map"_qs,
            QJsonArray {
                u"/opt/tools=\\\\wsl$\\Distro\\opt\\tools"_qs, QString(u"/ide="_qs + here) } }
    };
    QVERIFY(writeFile(directory.filePath(u"korvane.json"_qs), QJsonDocument(config).toJson()));
    const Run run = korvaneAs(u"cmake"_qs, { u"-DP="_qs + host, u"-P"_qs, host }, directory.path());
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    QCOMPARE(QString::fromUtf8(readFile(log)),
        QString(u"/ide\ncmake\n-DP="_qs + environment + u"\n-P\n"_qs + environment + u'\n'));
    QCOMPARE(run.errors, QByteArray());
    QCOMPARE(QString::fromUtf8(run.output),
        QString(u"got "_qs + here + u"\ngot cmake\ngot -DP="_qs + back + u"\ngot -P\ngot "_qs + back
            + u'\n'));
}

// An IDE that ends Korvane's process tree, or Korvane alone, leaves no
// runner behind: on Windows everything the runner starts is in a job that
// ends with Korvane.
void RunThroughTest::endingKorvaneEndsTheRunner()
{
#ifndef Q_OS_WIN
    QSKIP("a job object is Windows'; elsewhere a cancel is a signal, tried with the namespace");
#else
    const ScratchDirectory directory(m_scratch, u"tree"_qs);
    QVERIFY(directory.isValid());
    const QString log = directory.filePath(u"received"_qs);
    const QJsonObject config {
        { u"runner"_qs,
            QJsonArray { QFileInfo(QStringLiteral(KORVANE_ECHO_RUNNER)).absoluteFilePath(),
                QDir::toNativeSeparators(log), u"{cwd}"_qs } },
        { u"workspace"_qs, QDir::toNativeSeparators(directory.path()) }
    };
    QVERIFY(writeFile(directory.filePath(u"korvane.json"_qs), QJsonDocument(config).toJson()));
    QProcess process;
    start(process, u"cmake"_qs, { u"-E"_qs, u"sleep"_qs, u"60"_qs }, directory.path());
    // The stand-in tells its process id, then sleeps.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(log).endsWith('\n'), 20000);
    bool isNumber = false;
    const DWORD runner = readFile(log).trimmed().toULong(&isNumber);
    QVERIFY(isNumber);
    const HANDLE handle = ::OpenProcess(SYNCHRONIZE, FALSE, runner);
    QVERIFY(handle);
    QCOMPARE(::WaitForSingleObject(handle, 0), DWORD(WAIT_TIMEOUT));
    process.kill(); // TerminateProcess: Korvane can do nothing more
    QVERIFY(process.waitForFinished(10000));
    const DWORD ended = ::WaitForSingleObject(handle, 10000);
    ::CloseHandle(handle);
    QCOMPARE(ended, DWORD(WAIT_OBJECT_0));
#endif
}

QTEST_GUILESS_MAIN(RunThroughTest)
#include "run_through_test.moc"
