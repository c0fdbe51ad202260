/*
 * Checks planRun against a table of command lines, and passedEnvironment against one made-up host
 * environment. plansARun_data gives the rows, and Qt Test runs plansARun once for each of them,
 * comparing the kind and both directories. No program is started: a plan comes from the arguments,
 * the working directory and, for a directory named alone, a look for a cache file. The environment
 * test checks first which names get through and then how paths in the values are rewritten.
 */
#include "run_plan.h"
#include "test_support.h"

#include <QTest>

// Lets RunKind be a column of the test table, whose values Qt Test handles through the meta-type
// system.
Q_DECLARE_METATYPE(RunKind)

class RunPlanTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void plansARun_data();
    void plansARun();
    void passesOnlyTheVariablesThatTalk();

private:
    QTemporaryDir m_dir;
};

void RunPlanTest::initTestCase()
{
    QVERIFY(writeFile(m_dir.filePath(u"old/CMakeCache.txt"_qs), "# cache\n"));
}

void RunPlanTest::plansARun_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<RunKind>("kind");
    QTest::addColumn<QString>("build"); // relative to the working directory "/w"; "-" for none
    QTest::addColumn<QString>("source");

    // The values must be streamed in the order of the addColumn calls above and with the same
    // types.
    const auto row = [](const char *name, const char *program, const QStringList &arguments,
                         RunKind kind, const QString &build, const QString &source) {
        QTest::newRow(name) << QString::fromUtf8(program) << arguments << kind << build << source;
    };
    row("no arguments", "cmake", {}, RunKind::Probe, u"-"_qs, u"-"_qs);
    row("--version", "cmake", { u"--version"_qs }, RunKind::Probe, u"-"_qs, u"-"_qs);
    row("-E capabilities", "cmake", { u"-E"_qs, u"capabilities"_qs }, RunKind::Probe, u"-"_qs,
        u"-"_qs);
    row("--help-full", "cmake", { u"--help-full"_qs }, RunKind::Probe, u"-"_qs, u"-"_qs);
    row("ctest --version", "ctest", { u"--version"_qs }, RunKind::Probe, u"-"_qs, u"-"_qs);
    // src is joined to /w, /b is absolute already, and Ninja is skipped as the value of -G.
    row("-S -B", "cmake", { u"-S"_qs, u"src"_qs, u"-B"_qs, u"/b"_qs, u"-G"_qs, u"Ninja"_qs },
        RunKind::WritesReply, u"/b"_qs, u"/w/src"_qs);
    row("-Bdir alone", "cmake", { u"-Bout"_qs }, RunKind::WritesReply, u"/w/out"_qs, u"/w"_qs);
    // -DA=1 carries its own value, so /s is still read as a directory. It has no cache and becomes
    // the source, and the build directory falls back to /w.
    row("a source alone", "cmake", { u"-DA=1"_qs, u"/s"_qs }, RunKind::WritesReply, u"/w"_qs,
        u"/s"_qs);
    row("--preset", "cmake", { u"--preset"_qs, u"dev"_qs }, RunKind::WritesReply, u"-"_qs, u"-"_qs);
    row("--build", "cmake", { u"--build"_qs, u"b"_qs, u"--target"_qs, u"all"_qs },
        RunKind::WritesReply, u"/w/b"_qs, u"-"_qs);
    // The argument after --build is an option here, not a directory, so the plan names none.
    row("--build --preset", "cmake", { u"--build"_qs, u"--preset"_qs, u"dev"_qs },
        RunKind::WritesReply, u"-"_qs, u"-"_qs);
    row("--workflow", "cmake", { u"--workflow"_qs, u"--preset"_qs, u"x"_qs }, RunKind::WritesReply,
        u"-"_qs, u"-"_qs);
    // -P counts wherever it stands, here after a -D.
    row("-P", "cmake", { u"-DX=1"_qs, u"-P"_qs, u"s.cmake"_qs }, RunKind::Other, u"-"_qs, u"-"_qs);
    // -N settles the plan before the lone b is looked at, so no build directory is told.
    row("-N -L", "cmake", { u"-N"_qs, u"-L"_qs, u"b"_qs }, RunKind::Other, u"-"_qs, u"-"_qs);
    row("--install", "cmake", { u"--install"_qs, u"/b"_qs }, RunKind::Other, u"/b"_qs, u"-"_qs);
    row("ctest", "ctest", { u"--test-dir"_qs, u"b"_qs }, RunKind::Other, u"/w/b"_qs, u"-"_qs);
    // Without --test-dir the working directory is the build directory; -G and its value play no
    // part for cpack.
    row("cpack", "cpack", { u"-G"_qs, u"TGZ"_qs }, RunKind::Other, u"/w"_qs, u"-"_qs);
}

void RunPlanTest::plansARun()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(RunKind, kind);
    QFETCH(QString, build);
    QFETCH(QString, source);
    // A working directory on Windows has a drive: the rows' absolute paths
    // are on C: there.
    const auto here = [](QString path) {
#ifdef Q_OS_WIN
        if (path.startsWith(u'/'))
            path.prepend(u"C:"_qs);
#endif
        return path;
    };
    // Changes the fetched copy, not the table. Only what starts with a slash gets the drive: src,
    // -Bout and the lone dash stay as they are.
    for (QString &argument : arguments)
        argument = here(argument);
    const RunPlan plan = planRun(program, arguments, here(u"/w"_qs));
    QCOMPARE(plan.kind, kind);
    // The dash stands for an empty directory, so a row that expects none fails when the plan names
    // one.
    QCOMPARE(plan.buildDirectory.isEmpty() ? u"-"_qs : plan.buildDirectory, here(build));
    QCOMPARE(plan.sourceDirectory.isEmpty() ? u"-"_qs : plan.sourceDirectory, here(source));
}

void RunPlanTest::passesOnlyTheVariablesThatTalk()
{
    QProcessEnvironment host;
    host.insert(u"PATH"_qs, u"/usr/bin"_qs);
    host.insert(u"HOME"_qs, u"/home/me"_qs);
    // Mixes both separators: two colon parts in the first item, one path in the second, and /opt/x
    // outside the mapped directory.
    host.insert(u"CMAKE_PREFIX_PATH"_qs, u"/h/p/deps:/opt/x;/h/p/more"_qs);
    host.insert(u"CTEST_OUTPUT_ON_FAILURE"_qs, u"1"_qs);
    host.insert(u"NINJA_STATUS"_qs, u"[%f/%t] "_qs);
    host.insert(u"CLICOLOR_FORCE"_qs, u"1"_qs);
    host.insert(u"CC"_qs, u"/usr/bin/cc"_qs);
    host.insert(u"MY_TOOL"_qs, u"/h/p/tool"_qs);
    // One pair, the host's directory and its place in the environment: /h/p/tool becomes
    // /workspace/tool.
    const QList<HostDirectory> directories { { u"/h/p"_qs, u"/workspace"_qs } };
    const QProcessEnvironment passed
        = passedEnvironment(host, { u"MY_TOOL"_qs }, directories, HostSpelling {}, true);
    QStringList keys = passed.keys();
    // Sorted because the comparison below is by position and should not depend on the order in
    // which keys() lists the names.
    keys.sort();
    QCOMPARE(keys,
        QStringList({ u"CLICOLOR_FORCE"_qs, u"CMAKE_PREFIX_PATH"_qs, u"CTEST_OUTPUT_ON_FAILURE"_qs,
            u"MY_TOOL"_qs, u"NINJA_STATUS"_qs }));
    // The separators come back where they were, and /opt/x passes unmapped.
    QCOMPARE(passed.value(u"CMAKE_PREFIX_PATH"_qs), u"/workspace/deps:/opt/x;/workspace/more"_qs);
    QCOMPARE(passed.value(u"MY_TOOL"_qs), u"/workspace/tool"_qs);
    // The slash inside does not make it a host path, and the space at the end must survive the
    // splitting and joining.
    QCOMPARE(passed.value(u"NINJA_STATUS"_qs), u"[%f/%t] "_qs);
}

// Makes a main with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(RunPlanTest)
#include "run_plan_test.moc"
