// Runs the built tool in scratch build directories and checks what a user
// sees: standard output, exit status and the files.

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Qt Test calls the private slots of the class below one after another. A slot ending in _data
// fills a table, and its namesake without the suffix then runs once per row and fetches the
// columns by name. A test lays out files in a temporary directory, starts the tool there through
// runKorvane, or through a shell for the README's commands, and then compares the exit status,
// both output streams and the bytes left on disk. Tests share no state beyond these two paths, so
// no test depends on an earlier one. An untouched reply and a surviving query file are the proof
// that a run stopped before it did any work.
const QString replyFile = QStringLiteral(".cmake/api/v1/reply/target-a.json");
// The content is a bare "{}" wherever it is written, because the tests look only at whether the
// file still exists. A completed mapping removes it unless --keep-query is given; a refused,
// failed or dry run leaves it in place.
const QString queryFile = QStringLiteral(".cmake/api/v1/query/client-ide/query.json");

} // namespace

// Qt Test finds tests through the private slots, so a helper declared among them would be run as a
// test too. The class has no fields: what a test needs is local to it or comes from its row, and
// each QTemporaryDir deletes its directory when the function returns.
class KorvaneTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outcome_data();
    void outcome();
    void help_data();
    void help();
    void version();
    void unknownOptionEndsInTheParser();
    void emptyArgumentsArePassedOn();
    void hostPathsAsAShellCompletesThem_data();
    void hostPathsAsAShellCompletesThem();
    void relativeHostPathsAreRefused_data();
    void relativeHostPathsAreRefused();
    void hostPathsWithAwkwardCharacters_data();
    void hostPathsWithAwkwardCharacters();
    void malformedOptionIsAParseError_data();
    void malformedOptionIsAParseError();
    void argumentsThatAreNotUnicodeAreRefused_data();
    void argumentsThatAreNotUnicodeAreRefused();
    void options_data();
    void options();
    void readmeExamples_data();
    void readmeExamples();
};

// The rows cross the number of paths with the state of the reply. Values are streamed in the order
// of the addColumn calls and must have exactly those types, so a new column means a new value at
// the same place in every row.
void KorvaneTest::outcome_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reply"); // none, good or bad
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("mapped"); // the reply file afterwards
    QTest::addColumn<QByteArray>("errors"); // standard error

    const QByteArray original = R"({"path":"/usr/include","source":"/workspace/a.cpp"})";
    // Two different rules show here. The sysroot is put in front of a system path, so /usr/include
    // becomes /host/sysroot/usr/include, while /workspace is replaced, so /workspace/a.cpp becomes
    // /host/proj/a.cpp.
    const QByteArray rewritten
        = R"({"path":"/host/sysroot/usr/include","source":"/host/proj/a.cpp"})";
    const QStringList two { QStringLiteral("/host/sysroot"), QStringLiteral("/host/proj") };
    // Standard output stays as it was; the reason goes to standard error.
    const QByteArray notCache = "korvane: cannot map .cmake/api/v1/reply/cache-v2-1.json: not a "
                                "JSON object of the \"cache\" kind\n";

    QTest::newRow("no arguments") << QStringList() << QStringLiteral("good")
                                  << QByteArray("Sysroot and workspace paths must be provided!\n")
                                  << 1 << original << QByteArray();
    QTest::newRow("one argument") << QStringList { QStringLiteral("/host/sysroot") }
                                  << QStringLiteral("good")
                                  << QByteArray("workspace path must be provided!\n") << 1
                                  << original << QByteArray();
    QTest::newRow("three arguments")
        << (two + QStringList { QStringLiteral("x") }) << QStringLiteral("good")
        << QByteArray("Only sysroot and workspace paths must be provided!\n") << 1 << original
        << QByteArray();
    QTest::newRow("four arguments")
        << (two + two) << QStringLiteral("good")
        << QByteArray("Only sysroot and workspace paths must be provided!\n") << 1 << original
        << QByteArray();
    // Having nothing to map counts as success, with exit status 0. "<missing>" is what readFile
    // has to return for a file that does not exist, so the row also shows that the run creates no
    // reply file.
    QTest::newRow("no reply") << two << QStringLiteral("none")
                              << QByteArray("Reply is not exist.\n") << 0 << QByteArray("<missing>")
                              << QByteArray();
    QTest::newRow("mapped") << two << QStringLiteral("good") << QByteArray() << 0 << rewritten
                            << QByteArray();
    // Both streams are used here: the short verdict goes to standard output and the reason, with
    // the file's name, to standard error. The target file is well formed, yet it must come out
    // unmapped.
    QTest::newRow("mapping fails") << two << QStringLiteral("bad") << QByteArray("Mapping error!\n")
                                   << 1 << original << notCache;
    const QStringList dryRun = QStringList { QStringLiteral("--dry-run") } + two;
    // The count is of paths that would change: the reply holds one under /usr and one under
    // /workspace, hence 2 for the file and 2 in total. The file itself must keep its bytes.
    QTest::newRow("dry run") << dryRun << QStringLiteral("good")
                             << QByteArray("2\ttarget-a.json\n2\ttotal\n") << 0 << original
                             << QByteArray();
    QTest::newRow("dry run, no reply")
        << dryRun << QStringLiteral("none") << QByteArray("Reply is not exist.\n") << 0
        << QByteArray("<missing>") << QByteArray();
    // A dry run has to meet the same bad file and report it in the same way as a real run, so its
    // exit status tells whether the real one would succeed.
    QTest::newRow("dry run, mapping fails")
        << dryRun << QStringLiteral("bad") << QByteArray("Mapping error!\n") << 1 << original
        << notCache;
}

void KorvaneTest::outcome()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reply);
    QFETCH(QByteArray, output);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, mapped);
    QFETCH(QByteArray, errors);

    QTemporaryDir build;
    // The query is there in every row, even without a reply. The scratch directory starts empty,
    // so writeFile has to create the folders on the way to the file.
    QVERIFY(writeFile(build.filePath(queryFile), "{}"));
    if (reply != u"none")
        QVERIFY(writeFile(
            build.filePath(replyFile), R"({"path":"/usr/include","source":"/workspace/a.cpp"})"));
    // Listed before the target file, so the pass stops ahead of it.
    if (reply == u"bad")
        QVERIFY(writeFile(build.filePath(QStringLiteral(".cmake/api/v1/reply/cache-v2-1.json")),
            R"({"kind":"toolchains"})"));

    const ToolRun run = runKorvane(build.path(), arguments);
    // The expected text is written with plain newlines, whereas the tool's standard error has the
    // platform's line ends. Comparing it first makes a failing row show the tool's own reason
    // before a bare difference in exit status.
    QCOMPARE(run.errors, withNativeLineEnds(errors));
    // runEnded gets a copy with empty errors, since standard error has just been compared and the
    // rows with a failed mapping rightly have text there.
    QVERIFY(runEnded(ToolRun { run.exitCode, run.exitStatus, run.output, {} }, output, exitCode));
    QCOMPARE(readFile(build.filePath(replyFile)), mapped);
    // All three conditions are needed. The "no arguments" row has a good reply but exits with 1,
    // "no reply" exits with 0 but mapped nothing, and "dry run" meets the first two and still must
    // leave the query alone.
    const bool queryRemoved
        = reply == u"good" && exitCode == 0 && !arguments.contains(u"--dry-run");
    QCOMPARE(QFile::exists(build.filePath(queryFile)), !queryRemoved);
}

// Help wins wherever it stands among the arguments. The last row has three paths before -h, a
// number that would otherwise end with the complaint about too many paths and exit status 1.
void KorvaneTest::help_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("short") << QStringList { QStringLiteral("-h") };
    QTest::newRow("long") << QStringList { QStringLiteral("--help") };
    QTest::newRow("with arguments")
        << QStringList { QStringLiteral("/a"), QStringLiteral("--help"), QStringLiteral("/b") };
    QTest::newRow("with too many arguments") << QStringList { QStringLiteral("1"),
        QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("-h") };
}

void KorvaneTest::help()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir build;
    // Plain text will do as a reply, since the tool maps a file that is not JSON as well, as
    // emptyArgumentsArePassedOn shows. Had the row with /a and /b gone on to map, /usr/lib would
    // have changed.
    QVERIFY(writeFile(build.filePath(replyFile), "/usr/lib"));
    const ToolRun run = runKorvane(build.path(), arguments);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.output.contains("CMake file API path mapper"));
    const qsizetype sysroot = run.output.indexOf("sysrootPath");
    // indexOf returns -1 for text it does not find, and any position of workspacePath is greater
    // than that. Without this check the comparison of the order would pass even if sysrootPath
    // were absent.
    QVERIFY(sysroot >= 0);
    QVERIFY(run.output.indexOf("workspacePath") > sysroot);
    // What a newcomer needs to get a reply at all, and where it is mapped.
    QVERIFY(run.output.contains("the current directory, a build directory"));
    QVERIFY(run.output.contains("touch .cmake/api/v1/query/codemodel-v2"));
    QVERIFY(run.output.contains("/usr/include"));
    QVERIFY(run.output.contains("/workspace"));
    QVERIFY(run.output.contains("--map <FROM=TO>"));
    QVERIFY(run.output.contains("--compile-commands"));
    QVERIFY(run.output.contains("--keep-query"));
    QVERIFY(run.output.contains("--dry-run"));
    // This is the wording for missing paths that outcome_data expects, and asking for help without
    // any paths must not bring it up.
    QVERIFY(!run.output.contains("must be provided"));
    QCOMPARE(readFile(build.filePath(replyFile)), QByteArray("/usr/lib"));
}

// The two paths would make a valid run on their own, so the unchanged reply shows that --version
// ends the run before any mapping. The version number is spelled out here and has to be changed
// together with the tool's.
void KorvaneTest::version()
{
    QTemporaryDir build;
    QVERIFY(writeFile(build.filePath(replyFile), "/usr/lib"));
    const ToolRun run = runKorvane(
        build.path(), { QStringLiteral("--version"), QStringLiteral("/a"), QStringLiteral("/b") });
    QVERIFY(runEnded(run, QByteArray("Korvane 1.0.0\n"), 0));
    QCOMPARE(readFile(build.filePath(replyFile)), QByteArray("/usr/lib"));
}

// No paths are given either, yet the option is what gets reported: parsing comes before the check
// for missing paths. The two also differ in stream, as a parse error leaves standard output empty
// while the missing-path message is printed there.
void KorvaneTest::unknownOptionEndsInTheParser()
{
    QTemporaryDir build;
    QVERIFY(writeFile(build.filePath(replyFile), "/usr/lib"));
    const ToolRun run = runKorvane(build.path(), { QStringLiteral("--bogus") });
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, QByteArray());
    QCOMPARE(
        run.errors, withNativeLineEnds("korvane: Unknown option 'bogus'. See korvane --help.\n"));
    QCOMPARE(readFile(build.filePath(replyFile)), QByteArray("/usr/lib"));
}

// Two empty paths count as given and are not refused as relative. /workspace is then replaced by
// nothing, which turns /workspace/src into /src, and of the longer path only /usr/lib is expected
// to remain.
void KorvaneTest::emptyArgumentsArePassedOn()
{
    QTemporaryDir build;
    QVERIFY(
        writeFile(build.filePath(replyFile), "/opt/cross/armv7/sys-root/usr/lib /workspace/src"));
    const ToolRun run = runKorvane(build.path(), { QString(), QString() });
    QVERIFY(runEnded(run, QByteArray(), 0));
    QCOMPARE(readFile(build.filePath(replyFile)), QByteArray("/usr/lib /src"));
}

// A trailing separator, as tab completion leaves it, puts no "//" into the
// reply; a root stays whole.
void KorvaneTest::hostPathsAsAShellCompletesThem_data()
{
    QTest::addColumn<QString>("sysroot");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<QByteArray>("mapped");
    // The workspace ends in two slashes, so dropping just the last one would still leave
    // "/host/proj//a.c" in the reply.
    QTest::newRow("trailing slashes")
        << QStringLiteral("/host/sysroot/") << QStringLiteral("/host/proj//")
        << QByteArray(R"({"i":"/host/sysroot/usr/include","s":"/host/proj/a.c"})");
    // The trailing backslash goes, the inner one stays. It is doubled in the expected text because
    // the reply is JSON, and the mapped rest keeps its forward slash: C:\sysroot followed by
    // /usr/include.
    QTest::newRow("trailing backslashes on a drive")
        << QStringLiteral("C:\\sysroot\\") << QStringLiteral("C:/proj/")
        << QByteArray(R"({"i":"C:\\sysroot/usr/include","s":"C:/proj/a.c"})");
    // Stripping these would leave an empty string and "D:", and the latter names the current
    // directory of that drive on Windows, not its root. Kept whole, "/" and "/usr/include" join to
    // "//usr/include", so the doubled slash is expected here.
    QTest::newRow("roots") << QStringLiteral("/") << QStringLiteral("D:\\")
                           << QByteArray(R"({"i":"//usr/include","s":"D:\\/a.c"})");
}

void KorvaneTest::hostPathsAsAShellCompletesThem()
{
    QFETCH(QString, sysroot);
    QFETCH(QString, workspace);
    QFETCH(QByteArray, mapped);
    QTemporaryDir build;
    QVERIFY(writeFile(build.filePath(replyFile), R"({"i":"/usr/include","s":"/workspace/a.c"})"));
    const ToolRun run = runKorvane(build.path(), { sysroot, workspace });
    QVERIFY(runEnded(run, QByteArray(), 0));
    QCOMPARE(readFile(build.filePath(replyFile)), mapped);
}

// No reader of the reply could resolve a relative path: the run ends before
// any file is touched, and names the absolute path the user probably meant.
void KorvaneTest::relativeHostPathsAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments"); // given in build/ below a scratch folder
    QTest::addColumn<QString>("message"); // {root}: the scratch folder, {home}: $HOME

    QTest::newRow("the parent as the workspace")
        << QStringList { QStringLiteral("/host/sysroot"), QStringLiteral("..") }
        << QStringLiteral("workspacePath must be an absolute path, not '..'; did you mean "
                          "'{root}'?");
    // The message quotes the argument as it was typed, with its trailing slash, while the
    // suggestion is a cleaned path without it.
    QTest::newRow("a name as the sysroot")
        << QStringList { QStringLiteral("sysroots/dev/"), QStringLiteral("/host/proj") }
        << QStringLiteral("sysrootPath must be an absolute path, not 'sysroots/dev/'; did you "
                          "mean '{root}/build/sysroots/dev'?");
    // A shell does not expand a tilde inside quotes, so the tool receives it literally. The
    // suggestion has to start from the home directory; resolved like any other relative path it
    // would point to a folder named ~ in the build directory.
    QTest::newRow("a quoted tilde")
        << QStringList { QStringLiteral("/host/sysroot"), QStringLiteral("~/src/proj") }
        << QStringLiteral("workspacePath must be an absolute path, not '~/src/proj'; did you "
                          "mean '{home}/src/proj'?");
    // Without a separator after the colon this is a relative path. On POSIX it is an ordinary file
    // name, hence the suggestion below build/.
    QTest::newRow("a drive without a separator")
        << QStringList { QStringLiteral("C:sysroot"), QStringLiteral("C:/proj") }
        << QStringLiteral("sysrootPath must be an absolute path, not 'C:sysroot'; did you mean "
                          "'{root}/build/C:sysroot'?");
}

void KorvaneTest::relativeHostPathsAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
#ifdef Q_OS_WIN
    if (message.contains(u"C:sysroot"))
        QSKIP("Windows resolves a path on a drive from that drive's current directory");
#endif
    QTemporaryDir root;
    // The tool runs one level below the scratch folder so that ".." resolves to a folder the test
    // knows and can put into the expected message for {root}.
    const QString build = root.filePath(QStringLiteral("build"));
    const QByteArray original = R"({"i":"/usr/include","s":"/workspace/a.c"})";
    QVERIFY(writeFile(build + u'/' + replyFile, original));
    QVERIFY(writeFile(build + u'/' + queryFile, "{}"));
    const ToolRun run = runKorvane(build, arguments);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, QByteArray());
    // The tool sees its working directory with every link resolved.
    message.replace(QStringLiteral("{root}"), QFileInfo(root.path()).canonicalFilePath())
        .replace(QStringLiteral("{home}"), QDir::homePath());
    // The comparison covers the whole of standard error, so a second message, for instance about
    // the other path, would fail the row as well.
    QCOMPARE(run.errors, withNativeLineEnds((u"korvane: " + message + u'\n').toUtf8()));
    QCOMPARE(readFile(build + u'/' + replyFile), original);
    QVERIFY(QFile::exists(build + u'/' + queryFile));
}

// Whatever the host paths hold, a reply file stays JSON and names them.
void KorvaneTest::hostPathsWithAwkwardCharacters_data()
{
    QTest::addColumn<QString>("sysroot");
    QTest::addColumn<QString>("workspace");
    QTest::newRow("spaces") << QStringLiteral("/home/u/my sysroot")
                            << QStringLiteral("/home/u/my proj");
    // In the replacement text of a regular expression, \2 and \1 would be read as references to
    // captured groups, and in JSON \s is not a valid escape. The path survives only if it is
    // inserted literally and its backslashes are escaped.
    QTest::newRow("windows") << QStringLiteral("C:\\2024\\sysroot") << QStringLiteral("D:\\src\\1");
    // An unescaped double quote would end the JSON string early and break the whole file; a single
    // quote needs no escape in JSON.
    QTest::newRow("quotes") << QStringLiteral("/a\"b'c") << QStringLiteral("/\"w\"");
    QTest::newRow("non-ascii") << QStringLiteral("/home/jörg/sysrøøt")
                               << QStringLiteral("/home/jörg/项目");
}

void KorvaneTest::hostPathsWithAwkwardCharacters()
{
    QFETCH(QString, sysroot);
    QFETCH(QString, workspace);
    QTemporaryDir build;
    const QString cache = QStringLiteral(".cmake/api/v1/reply/cache-v2-1.json");
    QVERIFY(
        writeFile(build.filePath(replyFile), R"({"include":"/usr/include","src":"/workspace/a"})"));
    // One value holds two paths separated by a semicolon, so mapping has to go on after the first
    // match. The kind must be "cache", because the tool refuses a cache reply of another kind, as
    // the "mapping fails" row of outcome shows.
    QVERIFY(writeFile(build.filePath(cache),
        R"({"kind":"cache","entries":[{"name":"X","value":"/usr/lib;/workspace"}]})"));
    const ToolRun run = runKorvane(build.path(), { sysroot, workspace });
    QVERIFY(runEnded(run, QByteArray(), 0));

    QJsonParseError error;
    // The test compares decoded values, not bytes, so it does not matter how the tool escapes a
    // character as long as a JSON reader gets the host path back.
    const QJsonObject reply
        = QJsonDocument::fromJson(readFile(build.filePath(replyFile)), &error).object();
    // A failed parse yields an empty object, whose values would all read as empty strings.
    // Checking the error first reports the broken JSON itself.
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(reply.value(u"include").toString(), sysroot + u"/usr/include");
    QCOMPARE(reply.value(u"src").toString(), workspace + u"/a");
    const QJsonObject cacheReply
        = QJsonDocument::fromJson(readFile(build.filePath(cache)), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(
        cacheReply.value(u"entries")[0][u"value"].toString(), sysroot + u"/usr/lib;" + workspace);
}

void KorvaneTest::malformedOptionIsAParseError_data()
{
    QTest::addColumn<QStringList>("options"); // before the two paths
    QTest::addColumn<QByteArray>("message");
    // Each --map value beside a good mapping.
    const auto map = [](const char *value) {
        // The good mapping uses the --map=VALUE form and the tested one the form with a separate
        // argument, so both are parsed. A valid mapping in front must not hide the bad one behind
        // it.
        return QStringList { QStringLiteral("--map=/opt/y=/y"), QStringLiteral("--map"),
            QString::fromUtf8(value) };
    };
    QTest::newRow("--map, no equals")
        << map("/opt/x") << QByteArray("korvane: --map takes FROM=TO, not '/opt/x'.\n");
    QTest::newRow("--map, empty FROM")
        << map("=/host") << QByteArray("korvane: --map needs a FROM before '=' in '=/host'.\n");
    QTest::newRow("--map, relative FROM") << map(
        "opt/x=/host") << QByteArray("korvane: --map needs an absolute FROM, not 'opt/x'.\n");
    QTest::newRow("--map, trailing slash")
        << map("/opt/x/=/host")
        << QByteArray("korvane: --map needs a FROM without a trailing slash, not '/opt/x/'.\n");
    // The clash is with the good mapping that the lambda puts first: /opt/y would go to both /y
    // and /z. The run refuses this and does not let one of them win.
    QTest::newRow("--map, same FROM twice")
        << map("/opt/y=/z") << QByteArray("korvane: --map maps '/opt/y' twice.\n");
    // The root ends in a slash by nature, so it falls under the same rule and message as /opt/x/.
    QTest::newRow("--map, root")
        << map("/=/host")
        << QByteArray("korvane: --map needs a FROM without a trailing slash, not '/'.\n");
    // 0 and 1025 lie just outside the accepted range of 1 to 1024, so an off-by-one at either end
    // shows up. The value is attached with an equals sign, which keeps "-2" from being taken for
    // an option of its own.
    for (const char *jobs : { "0", "-2", "many", "1025" }) {
        QTest::addRow("--jobs=%s", jobs)
            << QStringList { u"--jobs=" + QString::fromUtf8(jobs) }
            << "korvane: --jobs takes a number of threads from 1 to 1024, not '" + QByteArray(jobs)
                + "'.\n";
    }
}

// Ends before any file is touched.
void KorvaneTest::malformedOptionIsAParseError()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, message);
    QTemporaryDir build;
    QVERIFY(writeFile(build.filePath(replyFile), "/usr/lib"));
    QVERIFY(writeFile(build.filePath(queryFile), "{}"));
    // The paths added here are valid, which leaves the option as the only reason to refuse the
    // run.
    const ToolRun run = runKorvane(build.path(),
        options + QStringList { QStringLiteral("/host/sysroot"), QStringLiteral("/host/proj") });
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, QByteArray());
    QCOMPARE(run.errors, withNativeLineEnds(message));
    QCOMPARE(readFile(build.filePath(replyFile)), QByteArray("/usr/lib"));
    QVERIFY(QFile::exists(build.filePath(queryFile)));
}

// "{bad}" in an argument stands for what the system's command line can hold
// but Unicode text cannot: bytes that are not UTF-8 on POSIX, unpaired
// surrogates in Windows' UTF-16 command line.
void KorvaneTest::argumentsThatAreNotUnicodeAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("shown"); // the argument as the message shows it
    const QString sysroot = QStringLiteral("/host/sysroot");
    const QString workspace = QStringLiteral("/host/proj");
    QTest::newRow("sysroot") << QStringList { QStringLiteral("/h/{bad}sr"), workspace }
                             << QStringLiteral("/h/{bad}sr");
    QTest::newRow("workspace") << QStringList { sysroot, QStringLiteral("/w/{bad}") }
                               << QStringLiteral("/w/{bad}");
    QTest::newRow("map TO") << QStringList { QStringLiteral("--map"),
        QStringLiteral("/opt/x=/h/{bad}"), sysroot, workspace }
                            << QStringLiteral("/opt/x=/h/{bad}");
    // Here the message shows the entire argument including "--map=", whereas the row above shows
    // just the value, which is an argument of its own. The unit that is checked and quoted is the
    // command-line argument, not the parsed option value.
    QTest::newRow("map FROM") << QStringList { QStringLiteral("--map=/opt/{bad}=/h"), sysroot,
        workspace } << QStringLiteral("--map=/opt/{bad}=/h");
}

void KorvaneTest::argumentsThatAreNotUnicodeAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, shown);
    QTemporaryDir build;
    QVERIFY(writeFile(build.filePath(replyFile), "/usr/lib /workspace"));
    QVERIFY(writeFile(build.filePath(queryFile), "{}"));
#ifdef Q_OS_WIN
    // QProcess hands Windows the UTF-16 text as it is.
    const QChar surrogates[] { QChar(0xdcff), QChar(0xd800) };
    // The order matters: a low surrogate followed by a high one leaves both unpaired. The other
    // way round, 0xd800 and 0xdcff would form a valid pair and the tool would have nothing to
    // refuse.
    const QString bad(surrogates, 2);
    arguments.replaceInStrings(QStringLiteral("{bad}"), bad);
    const QStringList prefix;
    const QByteArray message = "korvane: arguments must be valid UTF-16, not '"
        + shown.replace(QStringLiteral("{bad}"), QStringLiteral("\\udcff\\ud800")).toUtf8()
        + "'.\n";
#else
    // QProcess writes its arguments as UTF-8, so a shell makes the bytes:
    // printf's %b turns \0377 into the byte 0xff.
    arguments.replaceInStrings(QStringLiteral("{bad}"), QStringLiteral("\\0377\\0376"));
    // The word after the script becomes $0, so the tool's path is $1 and is shifted off first. The
    // loop runs over the arguments as they were at its start; each pass appends the converted one
    // and drops the raw one in front, so "A B" becomes "B A'" and then "A' B'", in the old order.
    // With exec the tool replaces the shell, so its exit status is the one the test sees.
    const QStringList prefix { QStringLiteral("/bin/sh"), QStringLiteral("-c"),
        QStringLiteral("tool=$1; shift; for a do set -- \"$@\" \"$(printf %b \"$a\")\"; shift; "
                       "done; exec \"$tool\" \"$@\""),
        QStringLiteral("sh") };
    // The message has to show the bytes in a readable form: octal 377 and 376 are 0xff and 0xfe,
    // written as \xff\xfe.
    const QByteArray message = "korvane: arguments must be UTF-8, not '"
        + shown.replace(QStringLiteral("{bad}"), QStringLiteral("\\xff\\xfe")).toUtf8() + "'.\n";
#endif
    const ToolRun run = runKorvane(build.path(), arguments, prefix);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, QByteArray());
    QCOMPARE(run.errors, withNativeLineEnds(message));
    QCOMPARE(readFile(build.filePath(replyFile)), QByteArray("/usr/lib /workspace"));
    QVERIFY(QFile::exists(build.filePath(queryFile)));
}

void KorvaneTest::options_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("reply"); // the reply file afterwards
    QTest::addColumn<QByteArray>("commands"); // compile_commands.json afterwards
    QTest::addColumn<bool>("queryKept");

    const QByteArray commands = R"([{"command":"cc -I/opt/sdk/include /workspace/a.c"}])";
    // This is the baseline for the other rows: without --map the path /opt/sdk is left alone, and
    // without --compile-commands so is compile_commands.json, although it mentions /workspace.
    QTest::newRow("none")
        << QStringList()
        << QByteArray(
               R"({"sysroot":"/opt/sdk","i":"/host/sysroot/usr/include","s":"/host/proj/a.c"})")
        << commands << false;
    // The argument holds a single backslash, C:\sdk, and the reply shows it doubled as JSON
    // requires. The mapping does not reach compile_commands.json here, even though /opt/sdk occurs
    // in it.
    QTest::newRow("map") << QStringList { QStringLiteral("--map"),
        QStringLiteral("/opt/sdk=C:\\sdk") }
                         << QByteArray(R"({"sysroot":"C:\\sdk","i":"/host/sysroot/usr/include",)"
                                       R"("s":"/host/proj/a.c"})")
                         << commands << false;
    // The mapping applies to a path on its own and to the front of a longer one, even right behind
    // a flag: -I/opt/sdk/include becomes -I/h/include. The workspace is mapped in the same file.
    QTest::newRow("compile commands")
        << QStringList { QStringLiteral("--compile-commands"), QStringLiteral("--map=/opt/sdk=/h") }
        << QByteArray(R"({"sysroot":"/h","i":"/host/sysroot/usr/include","s":"/host/proj/a.c"})")
        << QByteArray(R"([{"command":"cc -I/h/include /host/proj/a.c"}])") << false;
    // The number of threads must not show in the result, also when there are more threads than the
    // single reply file can keep busy.
    for (const char *jobs : { "1", "3" })
        QTest::addRow("%s threads", jobs)
            << QStringList { QStringLiteral("--jobs"), QString::fromLatin1(jobs) }
            << QByteArray(
                   R"({"sysroot":"/opt/sdk","i":"/host/sysroot/usr/include","s":"/host/proj/a.c"})")
            << commands << false;
    QTest::newRow("keep query")
        << QStringList { QStringLiteral("--keep-query") }
        << QByteArray(
               R"({"sysroot":"/opt/sdk","i":"/host/sysroot/usr/include","s":"/host/proj/a.c"})")
        << commands << true;
}

void KorvaneTest::options()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, commands);
    QFETCH(bool, queryKept);
    QTemporaryDir build;
    QVERIFY(writeFile(build.filePath(replyFile),
        R"({"sysroot":"/opt/sdk","i":"/usr/include","s":"/workspace/a.c"})"));
    QVERIFY(writeFile(build.filePath(QStringLiteral("compile_commands.json")),
        R"([{"command":"cc -I/opt/sdk/include /workspace/a.c"}])"));
    QVERIFY(writeFile(build.filePath(queryFile), "{}"));
    const ToolRun run = runKorvane(build.path(),
        options + QStringList { QStringLiteral("/host/sysroot"), QStringLiteral("/host/proj") });
    QVERIFY(runEnded(run, QByteArray(), 0));
    QCOMPARE(readFile(build.filePath(replyFile)), reply);
    QCOMPARE(readFile(build.filePath(QStringLiteral("compile_commands.json"))), commands);
    QCOMPARE(QFile::exists(build.filePath(queryFile)), queryKept);
}

// The README's examples of what trips people up, each run as the README
// writes it.
void KorvaneTest::readmeExamples_data()
{
    QTest::addColumn<QString>("command"); // run from the folder that holds build/
    QTest::addColumn<QByteArray>("before"); // a reply file, as CMake writes it
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QStringList>("stated"); // what the README says comes out

    // The first path matters because it matches twice: it starts with /workspace and has
    // /usr/include further inside. The second one is a plain system path for comparison.
    const QByteArray staged
        = R"({"includes":[{"path":"/workspace/stage/usr/include"},{"path":"/usr/include"}]})";
    // Both matches are replaced: /workspace becomes /home/u/src/proj, and the sysroot is inserted
    // before /usr/include in the middle of the same path.
    QTest::newRow("system directories inside the project")
        << QStringLiteral(R"(cd build && korvane "$HOME/sysroots/dev" "$HOME/src/proj")") << staged
        << QByteArray(
               R"({"includes":[{"path":"/home/u/src/proj/stage/home/u/sysroots/dev/usr/include"},)"
               R"({"path":"/home/u/sysroots/dev/usr/include"}]})")
        << QStringList { QStringLiteral(
               "makes `/workspace/stage/usr/include` into "
               "`/home/u/src/proj/stage/home/u/sysroots/dev/usr/include`") };
    // Naming /workspace in --map makes the path be taken as a whole, so the /usr inside it no
    // longer gets the sysroot. A path that starts with /usr still does.
    QTest::newRow("the workspace mapped keeps project paths whole")
        << QStringLiteral(R"(cd build && korvane --map /workspace="$HOME/src/proj" )"
                          R"("$HOME/sysroots/dev" "$HOME/src/proj")")
        << staged
        << QByteArray(R"({"includes":[{"path":"/home/u/src/proj/stage/usr/include"},)"
                      R"({"path":"/home/u/sysroots/dev/usr/include"}]})")
        << QStringList {
               QStringLiteral(
                   "`/workspace/stage/usr/include` becomes `/home/u/src/proj/stage/usr/include`"),
               QStringLiteral("`/usr/include` becomes `/home/u/sysroots/dev/usr/include`")
           };

    const QByteArray sdk
        = R"({"sysroot":{"path":"/opt/poky/4.0/sysroots/cortexa57-poky-linux"},)"
          R"("fragment":"--sysroot=/opt/poky/4.0/sysroots/cortexa57-poky-linux",)"
          R"("include":"/opt/poky/4.0/sysroots/cortexa57-poky-linux/usr/include"})";
    // The two values that end at the sysroot folder contain nothing to map and stay as they are.
    // The include path has /usr/include inside it, so the host sysroot lands in the middle.
    QTest::newRow("an SDK's sysroot unmapped")
        << QStringLiteral(R"(cd build && korvane "$HOME/sysroots/sdk" "$HOME/src/proj")") << sdk
        << QByteArray(
               R"({"sysroot":{"path":"/opt/poky/4.0/sysroots/cortexa57-poky-linux"},)"
               R"("fragment":"--sysroot=/opt/poky/4.0/sysroots/cortexa57-poky-linux",)"
               R"("include":"/opt/poky/4.0/sysroots/cortexa57-poky-linux/home/u/sysroots/sdk/usr/include"})")
        << QStringList { QStringLiteral(
               "makes `/opt/poky/4.0/sysroots/cortexa57-poky-linux/usr/include` into "
               "`/opt/poky/4.0/sysroots/cortexa57-poky-linux/home/u/sysroots/sdk/usr/include`") };
    // All three values now start with the mapped folder, also behind "--sysroot=", and the include
    // path does not get the sysroot a second time before its /usr.
    QTest::newRow("an SDK's sysroot mapped")
        << QStringLiteral(
               R"(cd build && korvane --map /opt/poky/4.0/sysroots/cortexa57-poky-linux=)"
               R"("$HOME/sysroots/sdk" "$HOME/sysroots/sdk" "$HOME/src/proj")")
        << sdk
        << QByteArray(R"({"sysroot":{"path":"/home/u/sysroots/sdk"},)"
                      R"("fragment":"--sysroot=/home/u/sysroots/sdk",)"
                      R"("include":"/home/u/sysroots/sdk/usr/include"})")
        << QStringList { QStringLiteral("`--sysroot=/opt/poky/4.0/sysroots/cortexa57-poky-linux` "
                                        "then becomes `--sysroot=/home/u/sysroots/sdk`") };
    // The quoted part follows the equals sign without a space, so the shell joins both into one
    // argument for --map.
    QTest::newRow("a Buildroot sysroot mapped")
        << QStringLiteral(
               R"(cd build && korvane --map /opt/br/output/host/aarch64-buildroot-linux-gnu/sysroot=)"
               R"("$HOME/sysroots/br" "$HOME/sysroots/br" "$HOME/src/proj")")
        << QByteArray(
               R"({"path":"/opt/br/output/host/aarch64-buildroot-linux-gnu/sysroot/usr/lib"})")
        << QByteArray(R"({"path":"/home/u/sysroots/br/usr/lib"})")
        << QStringList { QStringLiteral(
               "`/opt/br/output/host/aarch64-buildroot-linux-gnu/sysroot/usr/lib` becomes "
               "`/home/u/sysroots/br/usr/lib`") };

    const QByteArray source = R"({"path":"/workspace/src/main.cpp"})";
    QTest::newRow("Windows paths with backslashes")
        << QStringLiteral(R"(cd build && korvane "C:\sysroots\dev" "C:\Users\u\src\proj")")
        << source << QByteArray(R"({"path":"C:\\Users\\u\\src\\proj/src/main.cpp"})")
        << QStringList { QStringLiteral(
               R"(makes `/workspace/src/main.cpp` into `C:\Users\u\src\proj/src/main.cpp`)") };
    QTest::newRow("Windows paths with forward slashes")
        << QStringLiteral("cd build && korvane C:/sysroots/dev C:/Users/u/src/proj") << source
        << QByteArray(R"({"path":"C:/Users/u/src/proj/src/main.cpp"})")
        << QStringList { QStringLiteral("it becomes `C:/Users/u/src/proj/src/main.cpp`") };
}

void KorvaneTest::readmeExamples()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QStringList, stated);
#ifdef Q_OS_WIN
    QSKIP("the README's commands are run with /bin/sh; the Windows ones mean the same there");
#endif
    // Line breaks in the README are only its layout.
    const QString readme
        = QString::fromUtf8(readFile(QStringLiteral(KORVANE_SOURCE_DIR "/README.md"))).simplified();
    // The command is looked up as well as the stated results, so an edit to either in the README
    // fails the row until both agree again. As simplified() turns each run of white space into one
    // space, the texts in the table must use single spaces too.
    for (const QString &text : stated + QStringList { command })
        QVERIFY2(readme.contains(text), qPrintable(u"the README does not say: " + text));

    QTemporaryDir root;
    QVERIFY(writeFile(root.filePath(QStringLiteral("build/") + replyFile), before));
    QProcess shell;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The commands contain $HOME, and a fixed value makes it expand to the /home/u paths written
    // in the table, whoever runs the test. The test does not create that folder.
    environment.insert(QStringLiteral("HOME"), QStringLiteral("/home/u"));
    // The folder of the built tool goes first, so the bare name korvane in a command finds it
    // ahead of an installed one. The rest of PATH stays for whatever else the shell needs.
    environment.insert(QStringLiteral("PATH"),
        QFileInfo(QStringLiteral(KORVANE_BINARY)).path() + u':'
            + environment.value(QStringLiteral("PATH")));
    shell.setProcessEnvironment(environment);
    // The commands begin with "cd build", which works from the scratch folder because writing the
    // reply file has already created build/ there.
    shell.setWorkingDirectory(root.path());
    shell.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), command });
    // With -1 there is no time limit of its own, and a shell that could not be started gives false
    // here. Exit status and output are complete only after this call.
    QVERIFY(shell.waitForFinished(-1));
    const ToolRun run { shell.exitCode(), shell.exitStatus(), shell.readAllStandardOutput(),
        shell.readAllStandardError() };
    QVERIFY(runEnded(run, QByteArray(), 0));
    QCOMPARE(readFile(root.filePath(QStringLiteral("build/") + replyFile)), after);
}

// The guiless main creates a QCoreApplication, so the tests also run where there is no display.
QTEST_GUILESS_MAIN(KorvaneTest)
#include "korvane_test.moc"
