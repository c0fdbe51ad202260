/*
 * Checks the reading of korvane.json and the search for it. The parsing checks hand JSON text
 * straight to parseRunConfig with an invented file name, so they need no file; a table of broken
 * texts covers the refusals. The search check builds a small tree in a temporary directory and
 * asks findRunConfig for paths, and the last check goes through loadRunConfig to see a failed read
 * reported.
 */
#include "run_config.h"
#include "test_support.h"

#include <QTest>

// Each slot makes its own RunConfig and error string, so no check depends on what another left
// behind.
class RunConfigTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsEveryKey();
    void defaults();
    void refusesMalformed_data();
    void refusesMalformed();
    void foundFromTheVariableThenUpward();
    void missingFileNamesWhereItLooked();
};

void RunConfigTest::readsEveryKey()
{
    RunConfig config;
    QString error;
    // The error text is shown if parsing fails, which names the offending key at once.
    QVERIFY2(parseRunConfig(R"({"runner": ["docker", "exec", "-i", "-w", "{cwd}", "devbox"],
        "sysroot": "/srv/devbox", "workspace": "/home/me/project",
        "map": ["/opt/sdk=/home/me/sdk"], "programs": {"cmake": "/opt/cmake/bin/cmake"},
        "environment": ["CC", "CXX"]})",
                 QStringLiteral("/k.json"), config, error),
        qPrintable(error));
    // "{cwd}" has to come through as written: parsing does not fill it in.
    QCOMPARE(config.runner,
        QStringList({ u"docker"_qs, u"exec"_qs, u"-i"_qs, u"-w"_qs, u"{cwd}"_qs, u"devbox"_qs }));
    QCOMPARE(config.sysroot, u"/srv/devbox"_qs);
    QCOMPARE(config.workspace, u"/home/me/project"_qs);
    QCOMPARE(config.map.size(), 1);
    // The item "/opt/sdk=/home/me/sdk" is split at "=": the environment's path comes first, the
    // host's second.
    QCOMPARE(config.map.first().from, u"/opt/sdk"_qs);
    QCOMPARE(config.map.first().to, u"/home/me/sdk"_qs);
    QCOMPARE(config.programs.value(u"cmake"_qs), u"/opt/cmake/bin/cmake"_qs);
    // Only cmake is named in "programs", so ctest must still have its default.
    QCOMPARE(config.programs.value(u"ctest"_qs), u"ctest"_qs);
    QCOMPARE(config.environment, QStringList({ u"CC"_qs, u"CXX"_qs }));
    QCOMPARE(config.file, u"/k.json"_qs);
}

void RunConfigTest::defaults()
{
    RunConfig config;
    QString error;
    // Taken as `korvane SYSROOT WORKSPACE` takes them: a trailing separator goes.
    QVERIFY2(parseRunConfig(R"({"runner": [], "workspace": "C:\\Users\\me\\project\\"})",
                 QStringLiteral("k.json"), config, error),
        qPrintable(error));
    // An empty runner is valid and means the host, unlike a missing one.
    QVERIFY(config.runner.isEmpty());
    // The text has no "sysroot", which is no error and leaves the path empty.
    QCOMPARE(config.sysroot, QString());
    QCOMPARE(config.workspace, u"C:\\Users\\me\\project"_qs);
    QVERIFY(config.map.isEmpty());
    // Without a "programs" key the defaults are filled in all the same.
    QCOMPARE(config.programs.value(u"cpack"_qs), u"cpack"_qs);
}

// Each row gives a text and the beginning of the message it must cause. The beginning includes the
// file and, where one is at fault, the key, so a text refused for some other reason does not pass.
void RunConfigTest::refusesMalformed_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    // The required keys without the braces, so that a row can add one more key and close the
    // object. The added key is then the only thing wrong.
    const QByteArray valid = R"("runner": ["x"], "workspace": "/w")";
    QTest::newRow("not JSON") << QByteArray("{\"runner\": [") << u"/c/korvane.json: not JSON: "_qs;
    QTest::newRow("not an object")
        << QByteArray("[]") << u"/c/korvane.json: must hold a JSON object"_qs;
    QTest::newRow("unknown key") << "{" + valid + R"(, "runer": []})"
                                 << u"/c/korvane.json: \"runer\": unknown key"_qs;
    QTest::newRow("no runner") << QByteArray(R"({"workspace": "/w"})")
                               << u"/c/korvane.json: \"runner\": missing"_qs;
    QTest::newRow("runner a string") << QByteArray(R"({"runner": "docker", "workspace": "/w"})")
                                     << u"/c/korvane.json: \"runner\": must be an array"_qs;
    // The second item is at fault and the message says "item 1", as items are counted from 0. The
    // value is quoted as JSON.
    QTest::newRow("runner with a number")
        << QByteArray(R"({"runner": ["docker", 1], "workspace": "/w"})")
        << u"/c/korvane.json: \"runner\": item 1 must be a string, not 1"_qs;
    QTest::newRow("runner without a program")
        << QByteArray(R"({"runner": [""], "workspace": "/w"})")
        << u"/c/korvane.json: \"runner\": item 0 names no program"_qs;
    // The empty runner is accepted, so the check gets as far as the missing workspace.
    QTest::newRow("no workspace") << QByteArray(R"({"runner": []})")
                                  << u"/c/korvane.json: \"workspace\": missing"_qs;
    QTest::newRow("workspace relative")
        << QByteArray(R"({"runner": [], "workspace": "w"})")
        << u"/c/korvane.json: \"workspace\": must be an absolute"_qs;
    QTest::newRow("sysroot a number") << "{" + valid + R"(, "sysroot": 3})"
                                      << u"/c/korvane.json: \"sysroot\": must be a string"_qs;
    QTest::newRow("map a string") << "{" + valid + R"(, "map": "/a=/b"})"
                                  << u"/c/korvane.json: \"map\": must be an array"_qs;
    // This and the rows down to "map twice" each break one rule of a FROM=TO item; all of them are
    // arrays of strings, so they get past the check of the type.
    QTest::newRow("map without =")
        << "{" + valid + R"(, "map": ["/a"]})" << u"/c/korvane.json: \"map\": takes FROM=TO"_qs;
    QTest::newRow("map empty FROM") << "{" + valid + R"(, "map": ["=/b"]})"
                                    << u"/c/korvane.json: \"map\": needs a FROM before '='"_qs;
    QTest::newRow("map relative FROM") << "{" + valid + R"(, "map": ["a=/b"]})"
                                       << u"/c/korvane.json: \"map\": needs an absolute FROM"_qs;
    QTest::newRow("map trailing slash") << "{" + valid + R"(, "map": ["/a/=/b"]})"
                                        << u"/c/korvane.json: \"map\": needs a FROM without"_qs;
    QTest::newRow("map relative TO") << "{" + valid + R"(, "map": ["/a=b"]})"
                                     << u"/c/korvane.json: \"map\": needs an absolute host path"_qs;
    // Each item is right by itself. The second is refused because the first has already mapped /a.
    QTest::newRow("map twice") << "{" + valid + R"(, "map": ["/a=/b", "/a=/c"]})"
                               << u"/c/korvane.json: \"map\": maps '/a' twice"_qs;
    QTest::newRow("programs an array") << "{" + valid + R"(, "programs": ["cmake"]})"
                                       << u"/c/korvane.json: \"programs\": must be an object"_qs;
    QTest::newRow("programs unknown") << "{" + valid + R"(, "programs": {"make": "make"}})"
                                      << u"/c/korvane.json: \"programs.make\": unknown program"_qs;
    // "cmake" is a known program, so it is the empty value that is refused, under the combined key
    // "programs.cmake".
    QTest::newRow("programs empty name") << "{" + valid + R"(, "programs": {"cmake": ""}})"
                                         << u"/c/korvane.json: \"programs.cmake\": must be"_qs;
    QTest::newRow("environment with =") << "{" + valid + R"(, "environment": ["A=1"]})"
                                        << u"/c/korvane.json: \"environment\": needs variable"_qs;
}

void RunConfigTest::refusesMalformed()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    RunConfig config;
    QString found;
    QVERIFY(!parseRunConfig(text, QStringLiteral("/c/korvane.json"), config, found));
    // Only the beginning is compared, because the rest may hold Qt's own wording, an offset or a
    // list of known names.
    QVERIFY2(found.startsWith(error), qPrintable(found));
    // The header promises a message of one line.
    QVERIFY(!found.contains(u'\n'));
}

void RunConfigTest::foundFromTheVariableThenUpward()
{
    QTemporaryDir dir;
    // Two candidates, one inside the tree and one at its top, show which the search prefers. Their
    // content does not matter: findRunConfig does not read them, and "{}" would not pass as a
    // configuration.
    QVERIFY(writeFile(dir.filePath(u"source/korvane.json"_qs), "{}"));
    QVERIFY(writeFile(dir.filePath(u"korvane.json"_qs), "{}"));
    QVERIFY(QDir().mkpath(dir.filePath(u"source/sub"_qs)));
    QString error;
    // The variable wins although a korvane.json lies in the start directory, and its path comes
    // back unchanged.
    QCOMPARE(findRunConfig(u"/set/k.json"_qs, { dir.path() }, error), u"/set/k.json"_qs);
    // The build directory first (it need not exist yet), then the source's.
    QCOMPARE(findRunConfig(
                 QString(), { dir.filePath(u"build/x"_qs), dir.filePath(u"source/sub"_qs) }, error),
        dir.filePath(u"korvane.json"_qs));
    // With the source directory as the only start, the nearest file above source/sub wins and the
    // one at the top is not reached.
    QCOMPARE(findRunConfig(QString(), { dir.filePath(u"source/sub"_qs) }, error),
        dir.filePath(u"source/korvane.json"_qs));
}

void RunConfigTest::missingFileNamesWhereItLooked()
{
    RunConfig config;
    QString error;
    // The list of start directories is empty, so the path can only come from the variable. The
    // search accepts it, and the failure arises on opening the file.
    QVERIFY(!loadRunConfig(u"/nowhere/korvane.json"_qs, {}, config, error));
    // What follows the colon is the system's reason, which differs between platforms, so it is not
    // compared.
    QVERIFY2(error.startsWith(u"/nowhere/korvane.json: cannot be read: "), qPrintable(error));
}

QTEST_GUILESS_MAIN(RunConfigTest)
#include "run_config_test.moc"
