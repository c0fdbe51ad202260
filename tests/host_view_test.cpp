// A project configured where the container's places exist (the workspace at
// /workspace, a cross sysroot below /opt/cross), then copied to host places
// and the container's copies removed, as a host sees it. After mapping, what a
// host tool reads must name places that exist there.

#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

// Moves the container's `project` into `hostWorkspace` as the host sees it:
// the host's copy, at the same name, is returned, and the container's is
// gone. Empty on failure.
QString moveToHost(const QString &project, const QString &hostWorkspace)
{
    // Only the last path component is kept, so /workspace/korvane-0123456789ab becomes
    // korvane-0123456789ab directly below the host workspace.
    const QString hostProject = hostWorkspace + u'/' + QFileInfo(project).fileName();
    // The container's tree is deleted only once the copy has succeeded. If the deletion fails the
    // result is empty too, although the host copy is already there.
    if (!copyTree(project, hostProject) || !QDir(project).removeRecursively())
        return QString();
    return hostProject;
}

// Every pair of strings at the same place in `before` and `after`, which
// have the same shape.
void collectStrings(
    const QJsonValue &before, const QJsonValue &after, QList<std::pair<QString, QString>> &pairs)
{
    // The type in `before` decides how a pair is read. Numbers, booleans and nulls add nothing,
    // and a string whose counterpart is missing or of another type is paired with an empty string.
    if (before.isString()) {
        pairs.append({ before.toString(), after.toString() });
    } else if (before.isArray()) {
        const QJsonArray a = before.toArray();
        const QJsonArray b = after.toArray();
        // The walk follows `before`, so an element or key that exists only in `after` goes
        // unnoticed. One missing from `after` reads as undefined and does not stop the walk.
        for (qsizetype i = 0; i < a.size(); ++i)
            collectStrings(a.at(i), b.at(i), pairs);
    } else if (before.isObject()) {
        const QJsonObject a = before.toObject();
        const QJsonObject b = after.toObject();
        for (auto it = a.constBegin(); it != a.constEnd(); ++it)
            collectStrings(it.value(), b.value(it.key()), pairs);
    }
}

// Reads each file of the build's file API reply, keyed by bare file name, so that replies from two
// different directories can be compared or paired up by key.
QMap<QString, QJsonValue> readReplyJson(const QString &build)
{
    QMap<QString, QJsonValue> files;
    const QDir reply(build + u"/.cmake/api/v1/reply");
    const QStringList names = reply.entryList(QDir::Files);
    for (const QString &name : names) {
        // A file that does not parse still gets its entry, as an empty object, so it stays visible
        // in a comparison of keys.
        const QJsonDocument document = QJsonDocument::fromJson(readFile(reply.filePath(name)));
        files.insert(name,
            document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()));
    }
    return files;
}

struct CheckResult
{
    bool clean = false; // ended with status 0
    // Standard output and standard error together, in which the tests look for "file not found".
    QByteArray output;
};

// clangd's own check of one file, as an editor would open it.
CheckResult clangdCheck(const QString &clangd, const QString &file, const QString &build)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(clangd,
        { u"--check=" + file, u"--compile-commands-dir=" + build, QStringLiteral("--log=error") });
    // No time limit: the wait lasts until clangd ends.
    process.waitForFinished(-1);
    // Both conditions are needed, because the exit code means nothing after a crash.
    return { process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
        process.readAll() };
}

const char *const noFileApiReader
    = "no file API reader: set KORVANE_TEST_FILE_API_READER to the directory of the npm "
      "package cmake-file-api (as .ci/run installs it)";

struct ReaderResult
{
    bool loaded = false; // every file passed the reader's schemas
    QByteArray errors;
    QJsonObject found; // the paths it reports: sources, includes, artifacts
};

// The reply of `build` as the npm package cmake-file-api reads it, through
// tests/file_api_reader.mjs.
ReaderResult readWithFileApiReader(const QString &node, const QString &reader, const QString &build)
{
    QProcess process;
    process.start(
        node, { QStringLiteral(KORVANE_SOURCE_DIR "/tests/file_api_reader.mjs"), reader, build });
    process.waitForFinished(-1);
    ReaderResult result;
    // The two channels stay apart here, unlike in clangdCheck: standard error is kept for failure
    // messages, while standard output has to parse as a single JSON object. Output that does not
    // parse leaves `found` empty.
    result.errors = process.readAllStandardError();
    result.loaded = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    result.found = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    return result;
}

} // namespace

// Runs the built program on real CMake output and checks the paths that come out. Qt Test calls
// initTestCase first, then each test once per data row with cleanup after every run, and
// cleanupTestCase last. A test obtains its container directories from containerDirectory, which
// records them for those two cleanup steps, so a test that fails or skips halfway leaves nothing
// for the next one.
class HostViewTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void clangdFindsTheProjectsHeaders_data();
    void clangdFindsTheProjectsHeaders();
    void crossSysrootNamesHostPlaces();
    void fileApiReaderFindsHostPaths_data();
    void fileApiReaderFindsHostPaths();
    void mappedProjectIsTheSameEverywhere();

private:
    QString containerDirectory(const QString &root);
    bool configure(
        const QString &source, const QStringList &arguments, const QString &cmake = QString());

    QString m_cmake;
    QStringList m_madeRoots; // made by this test, removed at its end
    // Directories handed out during the current test run; cleanup removes them and empties the
    // list.
    QStringList m_containerDirectories;
};

void HostViewTest::initTestCase()
{
#ifdef Q_OS_WIN
    // A skip in initTestCase skips every test of the class, so the tests themselves need no check
    // for Windows or for a missing cmake.
    QSKIP("the container's places (/workspace, /opt/cross) are POSIX paths");
#endif
    m_cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
    if (m_cmake.isEmpty())
        QSKIP("cmake is not on PATH");
}

void HostViewTest::cleanup()
{
    // Tests usually have removed these trees already as part of the move to the host; this catches
    // the ones left by an early failure or skip.
    for (const QString &directory : std::as_const(m_containerDirectories))
        QDir(directory).removeRecursively();
    m_containerDirectories.clear();
}

void HostViewTest::cleanupTestCase()
{
    // The list holds parents before their children, so walking it backwards removes /opt/cross
    // before /opt. rmdir takes only empty directories, so a root in which something else has been
    // put meanwhile stays.
    for (auto it = m_madeRoots.crbegin(); it != m_madeRoots.crend(); ++it)
        QDir().rmdir(*it);
}

// A new directory of a unique name in `root`, a container's place; empty
// when this system cannot have one.
QString HostViewTest::containerDirectory(const QString &root)
{
    // Climbs to the nearest ancestor that exists, to learn which directories mkpath is about to
    // create. With only /opt present, the root /opt/cross gives /opt here.
    QString existing = root;
    while (!QFileInfo::exists(existing))
        existing = QFileInfo(existing).path();
    if (existing != root) {
        if (!QDir().mkpath(root))
            return QString();
        // Records each directory created below `existing`, deepest first. Prepending turns that
        // round: if /opt was missing too, the list becomes /opt, /opt/cross, the order
        // cleanupTestCase relies on. Roots that existed beforehand are never recorded and so never
        // removed.
        for (QString made = root; made != existing; made = QFileInfo(made).path()) {
            if (!m_madeRoots.contains(made))
                m_madeRoots.prepend(made);
        }
    }
    // Id128 writes the UUID as plain hex digits without braces or hyphens; the first 12 keep the
    // name short and free of characters that need quoting.
    const QString directory
        = root + u"/korvane-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    // This can fail even where the root exists, for instance when the user may not write to it.
    // Callers treat the empty result as a reason to skip.
    if (!QDir().mkpath(directory))
        return QString();
    m_containerDirectories.append(directory);
    return directory;
}

// Configures `source` into its build/ with an IDE's query in place, with
// `cmake` or else the one on PATH.
bool HostViewTest::configure(
    const QString &source, const QStringList &arguments, const QString &cmake)
{
    // CMake looks for queries while it generates, so these files must be there before it runs.
    // Their names alone state the kind and version wanted, which is why they are empty. The build
    // directory lies inside the source, so one copy of the project moves both.
    const QString query = source + u"/build/.cmake/api/v1/query/";
    for (const char *kind : { "codemodel-v2", "cache-v2", "cmakeFiles-v1", "toolchains-v1" }) {
        if (!writeFile(query + QLatin1StringView(kind), QByteArray()))
            return false;
    }
    QStringList all { QStringLiteral("-S"), source, QStringLiteral("-B"), source + u"/build" };
    // Without ninja, CMake picks its default generator. On POSIX systems that is normally
    // Makefiles, which can also export compile_commands.json.
    if (!QStandardPaths::findExecutable(QStringLiteral("ninja")).isEmpty())
        all << QStringLiteral("-G") << QStringLiteral("Ninja");
    // The caller's arguments come last, after the source, build and generator options.
    return runProgram(cmake.isEmpty() ? m_cmake : cmake, all + arguments, source);
}

// The host place of the workspace, also one that a command line must quote.
void HostViewTest::clangdFindsTheProjectsHeaders_data()
{
    QTest::addColumn<QString>("hostFolder");
    QTest::newRow("plain") << QStringLiteral("workspace");
    // Both the parent folder and the workspace itself contain a space, so a path pasted unquoted
    // into a compile command would fall apart into several arguments.
    QTest::newRow("space in the host path") << QStringLiteral("my projects/work space");
}

void HostViewTest::clangdFindsTheProjectsHeaders()
{
    QFETCH(QString, hostFolder);
    // The versioned name is preferred, and a plain clangd is taken only when that one is absent.
    QString clangd = QStandardPaths::findExecutable(QStringLiteral("clangd-14"));
    if (clangd.isEmpty())
        clangd = QStandardPaths::findExecutable(QStringLiteral("clangd"));
    if (clangd.isEmpty())
        QSKIP("clangd is not on PATH (Debian's clangd-14 package)");
    const QString project = containerDirectory(QStringLiteral("/workspace"));
    if (project.isEmpty())
        QSKIP("/workspace cannot be made here (it needs root); the container is not tried");

    // The header lies in include/, not beside main.cpp, so it can be found only through the
    // include directory in the compile command. That makes the clangd result depend on that path.
    QVERIFY(writeFile(project + u"/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.16)\nproject(hostview CXX)\n"
        "add_executable(app src/main.cpp)\ntarget_include_directories(app PRIVATE include)\n"));
    QVERIFY(
        writeFile(project + u"/include/hostview/value.h", "inline int value() { return 0; }\n"));
    QVERIFY(writeFile(project + u"/src/main.cpp",
        "#include \"hostview/value.h\"\nint main() { return value(); }\n"));
    QVERIFY(configure(project, { QStringLiteral("-DCMAKE_EXPORT_COMPILE_COMMANDS=ON") }));
    // Makes sure the container's path really is in the database; otherwise there would be nothing
    // to map and the later checks would prove little.
    QVERIFY(readFile(project + u"/build/compile_commands.json").contains(project.toUtf8()));

    QTemporaryDir host;
    const QString hostWorkspace = host.filePath(hostFolder);
    const QString hostProject = moveToHost(project, hostWorkspace);
    QVERIFY(!hostProject.isEmpty());
    const QString source = hostProject + u"/src/main.cpp";
    const QString build = hostProject + u"/build";

    // The control run: the include directory still names the removed container project, so clangd
    // must fail to find the header. Without this, a clean result after mapping might have had
    // another cause.
    const CheckResult unmapped = clangdCheck(clangd, source, build);
    QVERIFY2(
        !unmapped.clean && unmapped.output.contains("file not found"), unmapped.output.constData());

    QByteArray output;
    // Nothing else touches the host project between the two clangd checks, so the change from
    // failing to clean is this run's doing.
    QVERIFY(runProgram(QStringLiteral(KORVANE_BINARY),
        { QStringLiteral("--compile-commands"), QString(), hostWorkspace }, build, &output));
    QCOMPARE(output, QByteArray());
    const CheckResult mapped = clangdCheck(clangd, source, build);
    QVERIFY2(mapped.clean && !mapped.output.contains("file not found"), mapped.output.constData());
}

// The compile groups' sysroot and every path below it reach the host's copy
// through --map; what is not below it keeps the built-in rules.
void HostViewTest::crossSysrootNamesHostPlaces()
{
    // Each directory is recorded as soon as it is made, so if only one of the two succeeds, the
    // skip below still leaves it to cleanup.
    const QString sysroot = containerDirectory(QStringLiteral("/opt/cross"));
    const QString project = containerDirectory(QStringLiteral("/workspace"));
    if (sysroot.isEmpty() || project.isEmpty())
        QSKIP("/opt/cross or /workspace cannot be made here (it needs root); the cross sysroot "
              "is not tried");
    const QString root = sysroot + u"/sys-root";
    QVERIFY(writeFile(root + u"/usr/include/sdk/sdk.h", "#define SDK 1\n"));
    QVERIFY(writeFile(root + u"/usr/lib/libsdk.a", QByteArray()));
    // Setting the system name makes CMake cross-compile. Its compiler checks would normally link
    // an executable, which this sysroot with one header and an empty library cannot support;
    // STATIC_LIBRARY makes them stop before linking.
    QVERIFY(writeFile(project + u"/toolchain.cmake",
        "set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSROOT " + root.toUtf8()
            + ")\nset(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)\n"));
    // One include directory lies in the project and one in the sysroot, so a single compile group
    // needs both the built-in rules and the --map pair.
    QVERIFY(writeFile(project + u"/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.16)\nproject(cross CXX)\n"
        "add_library(core STATIC src/core.cpp)\n"
        "target_include_directories(core PUBLIC include ${CMAKE_SYSROOT}/usr/include/sdk)\n"
        "target_link_directories(core PUBLIC ${CMAKE_SYSROOT}/usr/lib)\n"));
    QVERIFY(writeFile(project + u"/include/core.h", "int core();\n"));
    QVERIFY(writeFile(project + u"/src/core.cpp",
        "#include \"core.h\"\n#include \"sdk.h\"\nint core() { return SDK; }\n"));
    QVERIFY(configure(project, { u"-DCMAKE_TOOLCHAIN_FILE=" + project + u"/toolchain.cmake" }));

    const QMap<QString, QJsonValue> before = readReplyJson(project + u"/build");
    QTemporaryDir host;
    // The last component changes from sys-root to armv7, so the host's sysroot cannot be found by
    // keeping the container's directory name.
    const QString hostSysroot = host.filePath(QStringLiteral("armv7"));
    const QString hostWorkspace = host.filePath(QStringLiteral("workspace"));
    // moveToHost would not do here: the container's copy must stay until its paths have been
    // tested for existence.
    const QString hostProject = hostWorkspace + u'/' + QFileInfo(project).fileName();
    QVERIFY(copyTree(root, hostSysroot));
    QVERIFY(copyTree(project, hostProject));
    // What existed in the container, asked before the container's copies go.
    QList<std::pair<QString, QString>> pairs;
    QSet<QString> existed;
    const QMap<QString, QJsonValue> unmappedCopy = readReplyJson(hostProject + u"/build");
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QList<std::pair<QString, QString>> strings;
        // Passing the same value twice turns the pair collector into a plain list of strings; only
        // the first of each pair is used.
        collectStrings(it.value(), it.value(), strings);
        for (const auto &string : std::as_const(strings)) {
            // Only absolute paths count, since a relative one would be looked up from the test's
            // own working directory. Paths outside the project and sysroot, such as the
            // compiler's, qualify too and must also still exist after mapping.
            if (string.first.startsWith(u'/') && QFileInfo::exists(string.first))
                existed.insert(string.first);
        }
    }
    // Shows that copying changed nothing, so later differences from `before` come from the
    // mapping.
    QCOMPARE(unmappedCopy, before);
    // Both trees go before the program runs, so a container path left unmapped fails the existence
    // check below.
    QVERIFY(QDir(sysroot).removeRecursively());
    QVERIFY(QDir(project).removeRecursively());

    QByteArray output;
    QVERIFY(runProgram(QStringLiteral(KORVANE_BINARY),
        { QStringLiteral("--map"), root + u'=' + hostSysroot, QString(), hostWorkspace },
        hostProject + u"/build", &output));
    QCOMPARE(output, QByteArray());

    const QMap<QString, QJsonValue> after = readReplyJson(hostProject + u"/build");
    // The mapping must keep the reply's file names, and the loop below needs this to pair the
    // files by key.
    QCOMPARE(after.keys(), before.keys());
    int sysrootPaths = 0;
    int checked = 0;
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        collectStrings(it.value(), after.value(it.key()), pairs);
    for (const auto &[was, now] : std::as_const(pairs)) {
        // Only a string that is exactly the sysroot counts here; paths below it are covered by the
        // existence check and by the include directory searched for at the end.
        if (was == root) {
            QCOMPARE(now, hostSysroot);
            ++sysrootPaths;
        }
        // A path that existed in the container must name something that exists now, changed or
        // not. Paths that never existed, such as those of outputs not built, are passed over.
        if (existed.contains(was)) {
            QVERIFY2(QFileInfo::exists(now), qPrintable(was + u" became " + now));
            ++checked;
        }
    }
    // These two counts guard against an empty success: had no strings been collected, the loop
    // above would have passed without comparing anything.
    QVERIFY2(sysrootPaths > 0, "no compile group names the sysroot");
    QVERIFY(checked > 10);
    // If no file matches, value(0) gives an empty name, the lookup gives an empty object, and the
    // search below fails instead of crashing.
    const QString core = QStringList(after.keys()).filter(QStringLiteral("target-core")).value(0);
    const QByteArray target = QJsonDocument(after.value(core).toObject()).toJson();
    // The part below the mapped root is kept: sys-root/usr/include/sdk becomes
    // armv7/usr/include/sdk.
    QVERIFY2(target.contains((hostSysroot + u"/usr/include/sdk").toUtf8()), target.constData());
}

void HostViewTest::fileApiReaderFindsHostPaths_data()
{
    QTest::addColumn<QString>("cmake");
    QTest::addColumn<QString>("missing");
    // m_cmake is already set, because initTestCase runs before the data functions. This row needs
    // no skip message, since without a cmake the whole class has been skipped.
    QTest::newRow("cmake on PATH") << m_cmake << QString();
    QTest::newRow("CMake 4") << qEnvironmentVariable("KORVANE_TEST_CMAKE4")
                             << QStringLiteral("no CMake 4: set KORVANE_TEST_CMAKE4 to its cmake "
                                               "binary (as .ci/run installs it)");
}

// A reader of the file API with schemas of its own loads the mapped reply of
// a built project, and every source, include directory and artifact it
// reports exists on the host.
void HostViewTest::fileApiReaderFindsHostPaths()
{
    QFETCH(QString, cmake);
    QFETCH(QString, missing);
    // An empty path means the environment variable is not set, and the row's own message says
    // which one to set.
    if (cmake.isEmpty())
        QSKIP(qPrintable(missing));
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        QSKIP("node is not on PATH (Node.js runs the file API reader)");
    const QString reader = qEnvironmentVariable("KORVANE_TEST_FILE_API_READER");
    if (reader.isEmpty() || !QFileInfo::exists(reader + u"/package.json"))
        QSKIP(noFileApiReader);
    const QString project = containerDirectory(QStringLiteral("/workspace"));
    if (project.isEmpty())
        QSKIP("/workspace cannot be made here (it needs root); the container is not tried");

    // core's include directory is PUBLIC, so app inherits it through the link and main.cpp finds
    // core.h; both targets then have sources and an artifact to report.
    QVERIFY(writeFile(project + u"/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.16)\nproject(reader CXX)\n"
        "add_library(core STATIC src/core.cpp)\ntarget_include_directories(core PUBLIC include)\n"
        "add_executable(app src/main.cpp)\ntarget_link_libraries(app PRIVATE core)\n"));
    QVERIFY(writeFile(project + u"/include/core.h", "int core();\n"));
    QVERIFY(
        writeFile(project + u"/src/core.cpp", "#include \"core.h\"\nint core() { return 0; }\n"));
    QVERIFY(writeFile(
        project + u"/src/main.cpp", "#include \"core.h\"\nint main() { return core(); }\n"));
    // The row's cmake both configures and builds, so the reply and the build tree come from one
    // version.
    QVERIFY(configure(project, {}, cmake));
    // Built, so that the artifacts exist.
    QVERIFY(runProgram(cmake, { QStringLiteral("--build"), project + u"/build" }, project));

    QTemporaryDir host;
    const QString hostWorkspace = host.filePath(QStringLiteral("workspace"));
    const QString hostProject = moveToHost(project, hostWorkspace);
    QVERIFY(!hostProject.isEmpty());
    const QString build = hostProject + u"/build";

    const ReaderResult unmapped = readWithFileApiReader(node, reader, build);
    // The container's paths must not keep the reply from loading, so loading alone says nothing
    // about mapping; the path check below supplies the contrast.
    QVERIFY2(unmapped.loaded, unmapped.errors.constData());
    // If no sources are reported this is an empty string, which fails the prefix check.
    const QString containerSource = unmapped.found.value(u"sources")[0].toString();
    QVERIFY2(containerSource.startsWith(project) && !QFileInfo::exists(containerSource),
        qPrintable(containerSource));

    QByteArray output;
    QVERIFY(
        runProgram(QStringLiteral(KORVANE_BINARY), { QString(), hostWorkspace }, build, &output));
    QCOMPARE(output, QByteArray());

    const ReaderResult mapped = readWithFileApiReader(node, reader, build);
    QVERIFY2(mapped.loaded, mapped.errors.constData());
    QVERIFY(mapped.found.value(u"files").toInt() >= 6);
    for (const char *kind : { "sources", "includes", "artifacts" }) {
        const QJsonArray paths = mapped.found.value(QLatin1StringView(kind)).toArray();
        // An empty list would let the inner loop pass without checking a path.
        QVERIFY2(!paths.isEmpty(), kind);
        for (const QJsonValue &path : paths) {
            // The slash after the project path keeps a sibling whose name merely starts the same
            // from matching. The existence check alone would accept any other place on the host.
            QVERIFY2(path.toString().startsWith(hostProject + u'/')
                    && QFileInfo::exists(path.toString()),
                qPrintable(QLatin1StringView(kind) + u": " + path.toString()));
        }
    }
}

// A Dev Container's project under /workspaces, at a path beyond ASCII (which
// CMake escapes in reply files and writes as UTF-8 in compile_commands.json)
// and quoted inside a define: --map gives it the same host path everywhere.
void HostViewTest::mappedProjectIsTheSameEverywhere()
{
    const QString container = containerDirectory(QStringLiteral("/workspaces"));
    if (container.isEmpty())
        QSKIP("/workspaces cannot be made here (it needs root); the container is not tried");
    // The unique directory is recorded for cleanup, and the project with the non-ASCII name sits
    // one level below it.
    const QString project = container + u"/pr\u00f8j";
    // After C++ and CMake have each removed a layer of escaping, the define's value is WS="<source
    // directory>", with the quotes as part of it.
    QVERIFY(writeFile(project + u"/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.16)\nproject(devcontainer CXX)\n"
        "add_library(lib STATIC src/lib.cpp)\ntarget_include_directories(lib PRIVATE inc)\n"
        "target_compile_definitions(lib PRIVATE \"WS=\\\"${CMAKE_SOURCE_DIR}\\\"\")\n"));
    QVERIFY(writeFile(project + u"/inc/lib.h", "int lib();\n"));
    QVERIFY(writeFile(project + u"/src/lib.cpp", "#include \"lib.h\"\nint lib() { return 0; }\n"));
    QVERIFY(configure(project, { QStringLiteral("-DCMAKE_EXPORT_COMPILE_COMMANDS=ON") }));

    QTemporaryDir host;
    const QString hostProject = host.filePath(QStringLiteral("src/pr\u00f8j"));
    QVERIFY(copyTree(project, hostProject));
    QVERIFY(QDir(container).removeRecursively());
    const QString build = hostProject + u"/build";
    QByteArray output;
    // The project's host path lies below neither of the two directories given last, and this test
    // creates neither of them, so the expected paths can come only from the --map pair.
    QVERIFY(runProgram(QStringLiteral(KORVANE_BINARY),
        { QStringLiteral("--compile-commands"), QStringLiteral("--map"),
            project + u'=' + hostProject, host.filePath(QStringLiteral("sysroot")),
            host.filePath(QStringLiteral("workspace")) },
        build, &output));
    QCOMPARE(output, QByteArray());

    const QMap<QString, QJsonValue> reply = readReplyJson(build);
    const QString target = QStringList(reply.keys()).filter(QStringLiteral("target-lib")).value(0);
    // A missing key or index gives an undefined value at each step, so an unexpected reply fails
    // the comparisons below without crashing.
    const QJsonObject group = reply.value(target)[u"compileGroups"][0].toObject();
    QCOMPARE(group[u"includes"][0][u"path"].toString(), hostProject + u"/inc");
    // Parsing has undone JSON's escapes, so the quotes and the non-ASCII letter are compared as
    // they are.
    QCOMPARE(group[u"defines"][0][u"define"].toString(), u"WS=\"" + hostProject + u'"');
    // The project has one source file, so the first entry is the one for lib.cpp.
    const QJsonObject command = QJsonDocument::fromJson(readFile(build + u"/compile_commands.json"))
                                    .array()
                                    .at(0)
                                    .toObject();
    const QString line = command[u"command"].toString();
    // In the command line each quote carries a backslash for the shell, so the text sought is
    // -DWS=\"<host project>\", unlike the bare quotes in the reply.
    QVERIFY2(line.contains(u"-DWS=\\\"" + hostProject + u"\\\""), qPrintable(line));
    QVERIFY2(line.contains(u"-I" + hostProject + u"/inc"), qPrintable(line));
    QCOMPARE(command[u"file"].toString(), hostProject + u"/src/lib.cpp");
    for (const QJsonValue &file : reply) {
        const QByteArray text = QJsonDocument(file.toObject()).toJson();
        // This also matches /workspaces, and the workspace directory passed to the program as
        // well, so it catches both a path left unmapped and one sent to the wrong host place.
        QVERIFY2(!text.contains("/workspace"), text.constData());
    }
}

// The guiless main creates a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(HostViewTest)
#include "host_view_test.moc"
