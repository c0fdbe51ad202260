/*
 * Checks the path rules on hand-written examples: the text of reply files, cache values, the
 * command lines inside replies and a program's plain output, with user mappings on top of the
 * built-in rules. Most tests feed one input both to the regular-expression definition in
 * RulePatterns and to the scanner, and hold both to an expected text written out in the row, so
 * that neither can drift without a failure. Qt Test calls a test's _data function first and then
 * the test once per row; the test fetches the columns by name, so names and types must agree
 * between the two. The tests share no state but the constant host paths.
 */
#include "command_line.h"
#include "json_text.h"
#include "rewrite_rules.h"
#include "rule_patterns.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {

// Many expected texts spell these two paths out, so changing either means changing those rows.
// Neither path holds a character that JSON escapes or a shell splits at, so it goes in unaltered
// in a reply, a cache value, a command line or program output.
const MappingPaths hostPaths { QStringLiteral("/home/u/sysroot"), QStringLiteral("/home/u/proj") };

} // namespace

// Qt Test finds the tests through the meta-object: a private slot is a test, and a slot with the
// same name plus _data supplies its rows. Renaming one of a pair without the other cuts the test
// off from its rows. There are no member variables, so no test depends on the order in which they
// run.
class RewriteRulesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void replyRules_data();
    void replyRules();
    void cacheRules_data();
    void cacheRules();
    void insertedPathsAreJsonEscapedInReplies();
    void commandLineArgumentsStayWhole_data();
    void commandLineArgumentsStayWhole();
    void userMappings_data();
    void userMappings();
    void valuesMapAlikeInRepliesAndCaches_data();
    void valuesMapAlikeInRepliesAndCaches();
    void patternErrorIsReportedNotSkipped();
    void jsonEscaped_data();
    // Inside the class this name hides the free function jsonEscaped, which is why the test bodies
    // call that one as ::jsonEscaped.
    void jsonEscaped();
    void outputText_data();
    void outputText();
};

// Each row goes through the regular-expression definition and both scanners.
void RewriteRulesTest::replyRules_data()
{
    // A row must stream its values in the order of these columns and with exactly these types; Qt
    // Test aborts on a type that differs, so literals are turned into QString first.
    QTest::addColumn<QString>("sysroot");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    const QString s = hostPaths.sysrootPath;
    const QString w = hostPaths.workspacePath;
    // Fills in the default host paths, and decodes as UTF-8 because some rows hold characters
    // beyond ASCII. Rows that need other host paths, or a NUL, call newRow themselves.
    const auto row = [&](const char *name, const char *input, const char *expected) {
        QTest::newRow(name) << s << w << QString::fromUtf8(input) << QString::fromUtf8(expected);
    };
    row("include", "/usr/include", "/home/u/sysroot/usr/include");
    row("local include", "/usr/local/include/zlib.h", "/home/u/sysroot/usr/local/include/zlib.h");
    // The cross prefix is swallowed together with the directory it stands before:
    // /opt/cross/armv7/sys-root goes, the sysroot takes its place, and /usr/lib/libz.so stays.
    row("cross lib", "/opt/cross/armv7/sys-root/usr/lib/libz.so",
        "/home/u/sysroot/usr/lib/libz.so");
    row("cross lib64", "/opt/cross/armv7/sys-root/usr/lib64/libz.so",
        "/home/u/sysroot/usr/lib64/libz.so");
    // Replies map lib64 as well as lib. Cache values do not, as the row of the same name in
    // cacheRules_data shows.
    row("lib64", "/usr/lib64/y", "/home/u/sysroot/usr/lib64/y");
    // A letter or digit after /usr/lib makes it another directory, so libexec, lib32 and lib6
    // stay; 64 is accepted as a whole or not at all.
    row("libexec", "/usr/libexec", "/usr/libexec");
    row("lib32", "/usr/lib32/y", "/usr/lib32/y");
    row("lib6", "/usr/lib6", "/usr/lib6");
    // Under /usr/local it is include that has a rule; lib there stays as it is.
    row("local lib", "/usr/local/lib/libfoo.a", "/usr/local/lib/libfoo.a");
    row("share", "/usr/share/cmake", "/home/u/sysroot/usr/share/cmake");
    row("includes", "/usr/includes", "/usr/includes");
    row("local includes", "/usr/local/includes", "/usr/local/includes");
    // A hyphen ends the directory name where the s of "includes" continues it, so this path is
    // mapped and /usr/includes is not.
    row("include hyphen", "/usr/include-x", "/home/u/sysroot/usr/include-x");
    row("upper case", "/USR/include", "/USR/include");
    // In a reply, -specs= directly in front of /usr/lib keeps the path unmapped, with one dash or
    // two. With a space in between the exception does not hold, and /usr/include has no such
    // exception.
    row("specs lib", "-specs=/usr/lib/x.specs", "-specs=/usr/lib/x.specs");
    row("double dash specs", "--specs=/usr/lib/x.specs", "--specs=/usr/lib/x.specs");
    row("specs with space", "-specs /usr/lib/x.specs", "-specs /home/u/sysroot/usr/lib/x.specs");
    row("specs include", "-specs=/usr/include/x", "-specs=/home/u/sysroot/usr/include/x");
    // The exception looks at what stands directly before the match. A match that starts at the
    // prefix follows -specs= and is refused, but one that starts at /usr/lib follows "sys-root"
    // and is taken. So the prefix stays and the sysroot is inserted behind it.
    row("specs cross lib", "-specs=/opt/cross/armv7/sys-root/usr/lib/x.specs",
        "-specs=/opt/cross/armv7/sys-root/home/u/sysroot/usr/lib/x.specs");
    // The prefix's name is exactly one non-empty path component. With a/b, or with nothing between
    // the slashes, the prefix is ordinary text, and the match starts at /usr/include.
    row("two component prefix", "/opt/cross/a/b/sys-root/usr/include",
        "/opt/cross/a/b/sys-root/home/u/sysroot/usr/include");
    row("empty prefix name", "/opt/cross//sys-root/usr/include",
        "/opt/cross//sys-root/home/u/sysroot/usr/include");
    // The prefix has no rule of its own: without one of the mapped directories behind it, it
    // stays.
    row("prefix alone", "/opt/cross/armv7/sys-root/etc", "/opt/cross/armv7/sys-root/etc");
    // In a reply file the prefix's name stops at a double quote, the end of a
    // JSON string; in a cache value it is plain text.
    row("prefix name with quote", "/opt/cross/a\"b/sys-root/usr/share",
        "/opt/cross/a\"b/sys-root/home/u/sysroot/usr/share");
    row("prefix across strings", R"(["/opt/cross/a", {"k": "b/sys-root/usr/include"}])",
        R"(["/opt/cross/a", {"k": "b/sys-root/home/u/sysroot/usr/include"}])");
    // The built-in rules need no boundary in front and match in the middle of a path too, unlike
    // the FROM of a user mapping.
    row("nested directory", "/home/x/usr/include", "/home/x/home/u/sysroot/usr/include");
    row("workspace", "/workspace/src", "/home/u/proj/src");
    // The workspace rule asks for no boundary behind it either: /workspace becomes /home/u/proj
    // and the 2 stays attached to it.
    row("workspace2", "/workspace2/x", "/home/u/proj2/x");
    row("inner workspace", "/home/x/workspace/y", "/home/x/home/u/proj/y");
    row("Workspace", "/Workspace/src", "/Workspace/src");
    row("flags", "-I/usr/include -L/usr/lib64 -L/workspace/lib",
        "-I/home/u/sysroot/usr/include -L/home/u/sysroot/usr/lib64 -L/home/u/proj/lib");
    row("json", "{\"a\":[\"/usr/lib\",\"/usr/share\"],\"b\":\"/workspace\"}",
        "{\"a\":[\"/home/u/sysroot/usr/lib\",\"/home/u/sysroot/usr/share\"],\"b\":\"/home/u/"
        "proj\"}");
    row("non-ascii around", "é/usr/includeé", "é/home/u/sysroot/usr/includeé");
    // The prefix's name may hold characters beyond ASCII, which take several bytes in the UTF-8
    // scanner.
    row("non-ascii prefix name", "/opt/cross/ä/sys-root/usr/lib", "/home/u/sysroot/usr/lib");
    row("empty", "", "");
    row("no paths", "plain text", "plain text");
    // A mapped path still holds /usr/include, so a second pass would add the sysroot again. A text
    // must go through the rules once.
    row("not idempotent", "/home/u/sysroot/usr/include",
        "/home/u/sysroot/home/u/sysroot/usr/include");

    // Built by concatenation, because the row helper takes a C string and would stop at the NUL.
    // The path after the NUL must be mapped as well.
    QTest::newRow("nul") << s << w << (QStringLiteral("/usr/lib") + QChar(0) + u"/usr/lib")
                         << (QStringLiteral("/home/u/sysroot/usr/lib") + QChar(0)
                                + u"/home/u/sysroot/usr/lib");
    // An empty sysroot still takes the place of the cross prefix, which leaves /usr/lib, while a
    // plain /usr/include comes out unchanged.
    QTest::newRow("empty sysroot")
        << QString() << w << QStringLiteral("/opt/cross/armv7/sys-root/usr/lib /usr/include")
        << QStringLiteral("/usr/lib /usr/include");
    QTest::newRow("empty workspace")
        << s << QString() << QStringLiteral("/workspace/src") << QStringLiteral("/src");
    // The built-in rules run one after another over the whole text. The include rule first gives
    // /home/u/workspace/sysroot/usr/include; the workspace rule then finds /workspace inside the
    // inserted sysroot and turns it into /home/u/proj. A single pass that skipped inserted text
    // would give another result.
    QTest::newRow("later rules see inserted text")
        << QStringLiteral("/home/u/workspace/sysroot") << w << QStringLiteral("/usr/include")
        << QStringLiteral("/home/u/home/u/proj/sysroot/usr/include");
    // The same effect between two sysroot rules: /usr/include becomes
    // /usr/lib/sysroot/usr/include, and the lib rule, which runs later, puts the sysroot before
    // that /usr/lib once more.
    QTest::newRow("sysroot holding a lib dir")
        << QStringLiteral("/usr/lib/sysroot") << w << QStringLiteral("/usr/include")
        << QStringLiteral("/usr/lib/sysroot/usr/lib/sysroot/usr/include");
    // A path behind an escaped slash would land between the backslash and the
    // slash: the slash is written plain first, the same JSON string.
    QTest::newRow("escaped slash before a rule's path")
        << QStringLiteral("C:/sysroot") << QStringLiteral("D:/proj")
        << QStringLiteral(R"(["\/usr\/include","\/workspace\/a"])")
        << QStringLiteral(R"(["C:/sysroot/usr/include","D:/proj/a"])");
    // Backslashes pair up from the left. In the first string the pair is an escaped backslash and
    // the slash is a plain one, so the path is inserted between them. In the second, the third
    // backslash escapes the slash, which is written plain although no rule matches there.
    QTest::newRow("escaped backslash before a slash")
        << s << w << QStringLiteral(R"(["\\/usr/lib","\\\/x"])")
        << QStringLiteral(R"(["\\/home/u/sysroot/usr/lib","\\/x"])");
    // In a regular-expression replacement \2 or \1 could be read as a reference to a captured
    // group; the paths must go in as text. Their backslashes come out doubled, because reply text
    // is JSON.
    QTest::newRow("backslash digit inserted literally")
        << QStringLiteral("C:\\2024\\sysroot") << QStringLiteral("D:\\1\\proj")
        << QStringLiteral("/usr/include /workspace")
        << QStringLiteral("C:\\\\2024\\\\sysroot/usr/include D:\\\\1\\\\proj");
}

// Maps a fresh copy of the input in each way, since the functions work in place: first the
// definition, then the UTF-16 scanner, then the UTF-8 one. A failure at the first comparison
// points at the row or the definition, a later one at a scanner.
void RewriteRulesTest::replyRules()
{
    QFETCH(QString, sysroot);
    QFETCH(QString, workspace);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    const MappingPaths paths { sysroot, workspace };

    QString byPatterns = input;
    QVERIFY(RulePatterns::mapReplyText(paths, byPatterns));
    QCOMPARE(byPatterns, expected);

    QString text = input;
    mapReplyText(paths, text);
    QCOMPARE(text, expected);

    QByteArray bytes = input.toUtf8();
    mapReplyUtf8(paths, bytes);
    QCOMPARE(bytes, expected.toUtf8());

    // Where JSON's strings and escapes play no part, a program's output is
    // mapped by the same rules, so each such row holds for it too.
    if (!input.contains(u'\\') && !input.contains(u'"') && ::jsonEscaped(sysroot) == sysroot
        && ::jsonEscaped(workspace) == workspace) {
        // The row with C:\2024\sysroot is one that does not get here: a reply takes its
        // backslashes doubled and program output takes them as they are, so one expected text
        // cannot serve both.
        QByteArray output = input.toUtf8();
        mapOutputBytes(paths, output);
        QCOMPARE(output, expected.toUtf8());
    }
}

// Has no workspace column, as the test uses the default one. The variable's name is a column
// instead, since it decides which rules run; "X" switches none of them off.
void RewriteRulesTest::cacheRules_data()
{
    QTest::addColumn<QString>("sysroot");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    const auto row
        = [](const char *rowName, const char *name, const char *input, const char *expected) {
              QTest::newRow(rowName) << hostPaths.sysrootPath << QString::fromUtf8(name)
                                     << QString::fromUtf8(input) << QString::fromUtf8(expected);
          };
    row("include", "X", "/usr/include", "/home/u/sysroot/usr/include");
    row("local include", "X", "/usr/local/include/zlib.h",
        "/home/u/sysroot/usr/local/include/zlib.h");
    row("cross lib", "X", "/opt/cross/armv7/sys-root/usr/lib/libz.so",
        "/home/u/sysroot/usr/lib/libz.so");
    // Cache values have no rule for lib64, so the cross prefix in front of it stays too.
    row("cross lib64", "X", "/opt/cross/armv7/sys-root/usr/lib64/libz.so",
        "/opt/cross/armv7/sys-root/usr/lib64/libz.so");
    row("lib64", "X", "/usr/lib64/y", "/usr/lib64/y");
    row("share", "X", "/usr/share/cmake", "/home/u/sysroot/usr/share/cmake");
    // With an ordinary variable name -specs= does not protect the path, as it would in a reply.
    // The CMAKE_CXX_FLAGS row below shows a name that does.
    row("specs lib", "X", "-specs=/usr/lib/x.specs", "-specs=/home/u/sysroot/usr/lib/x.specs");
    row("specs cross lib", "X", "-specs=/opt/cross/armv7/sys-root/usr/lib/x.specs",
        "-specs=/home/u/sysroot/usr/lib/x.specs");
    row("two component prefix", "X", "/opt/cross/a/b/sys-root/usr/include",
        "/opt/cross/a/b/sys-root/home/u/sysroot/usr/include");
    // A cache value is no JSON, so a quote is an ordinary character of the prefix's name and the
    // whole prefix is swallowed.
    row("prefix name with quote", "X", "/opt/cross/a\"b/sys-root/usr/share",
        "/home/u/sysroot/usr/share");
    row("workspace2", "X", "/workspace2/x", "/home/u/proj2/x");
    row("flags", "X", "-I/usr/include -L/usr/lib64 -L/workspace/lib",
        "-I/home/u/sysroot/usr/include -L/usr/lib64 -L/home/u/proj/lib");
    // The name switches off the rule for its own directory, here /usr/include, and the next two
    // rows show that the lib, share and workspace rules still run for it.
    row("INCLUDE_INSTALL_DIR", "INCLUDE_INSTALL_DIR", "/usr/include", "/usr/include");
    row("INCLUDE_INSTALL_DIR others", "INCLUDE_INSTALL_DIR", "/usr/lib/x /usr/include /usr/share/y",
        "/home/u/sysroot/usr/lib/x /usr/include /home/u/sysroot/usr/share/y");
    row("INCLUDE_INSTALL_DIR workspace", "INCLUDE_INSTALL_DIR", "/workspace/include",
        "/home/u/proj/include");
    row("LIB_INSTALL_DIR", "LIB_INSTALL_DIR", "/usr/lib /usr/include",
        "/usr/lib /home/u/sysroot/usr/include");
    row("SHARE_INSTALL_PREFIX", "SHARE_INSTALL_PREFIX", "/usr/share /usr/lib",
        "/usr/share /home/u/sysroot/usr/lib");
    // For this name the path behind -specs= stays, while /usr/include in the same value is mapped.
    row("CMAKE_CXX_FLAGS", "CMAKE_CXX_FLAGS", "-specs=/usr/lib/x.specs -I/usr/include",
        "-specs=/usr/lib/x.specs -I/home/u/sysroot/usr/include");
    // The linker flag variables keep /usr/lib, but the workspace in them is still mapped.
    row("CMAKE_EXE_LINKER_FLAGS", "CMAKE_EXE_LINKER_FLAGS", "-L/usr/lib -L/workspace/lib",
        "-L/usr/lib -L/home/u/proj/lib");
    row("CMAKE_MODULE_LINKER_FLAGS", "CMAKE_MODULE_LINKER_FLAGS", "-L/usr/lib", "-L/usr/lib");
    row("CMAKE_SHARED_LINKER_FLAGS", "CMAKE_SHARED_LINKER_FLAGS", "-L/usr/lib", "-L/usr/lib");
    // CMAKE_C_FLAGS gets no exception, unlike CMAKE_CXX_FLAGS, so the same -specs= path is mapped
    // here.
    row("CMAKE_C_FLAGS", "CMAKE_C_FLAGS", "-specs=/usr/lib/x.specs",
        "-specs=/home/u/sysroot/usr/lib/x.specs");
    // Names are compared whole and by case: neither lower case nor a suffix counts as
    // LIB_INSTALL_DIR, and an empty name switches nothing off.
    row("name case differs", "lib_install_dir", "/usr/lib", "/home/u/sysroot/usr/lib");
    row("name with suffix", "LIB_INSTALL_DIR2", "/usr/lib", "/home/u/sysroot/usr/lib");
    row("empty name", "", "/usr/lib", "/home/u/sysroot/usr/lib");

    // The sysroot goes in with single backslashes, where the row of this name for replies expects
    // them doubled: a cache value is not escaped.
    QTest::newRow("backslash digit inserted literally")
        << QStringLiteral("C:\\2024\\sysroot") << QStringLiteral("X")
        << QStringLiteral("/usr/include") << QStringLiteral("C:\\2024\\sysroot/usr/include");
}

// Takes the default workspace, and compares the definition with the row before the scanner, so
// that a wrong row shows up first.
void RewriteRulesTest::cacheRules()
{
    QFETCH(QString, sysroot);
    QFETCH(QString, name);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    const MappingPaths paths { sysroot, hostPaths.workspacePath };

    QString byPatterns = input;
    QVERIFY(RulePatterns::mapCacheValue(paths, name, byPatterns));
    QCOMPARE(byPatterns, expected);

    QString value = input;
    mapCacheValue(paths, name, value);
    QCOMPARE(value, expected);
}

void RewriteRulesTest::insertedPathsAreJsonEscapedInReplies()
{
    // The paths hold a backslash, quotes, a tab and a newline, each of which would break the JSON
    // or change its value if inserted raw.
    const MappingPaths paths { QStringLiteral("C:\\sys \"root\"\t"), QStringLiteral("D:\\proj\n") };
    QByteArray text = R"({"includes":[{"path":"/usr/include"}],"source":"/workspace/a.cpp"})";
    mapReplyUtf8(paths, text);

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject root = document.object();
    // Compares decoded values, not bytes: a path that was escaped twice would still parse, but
    // would read back with extra backslashes.
    QCOMPARE(root.value(u"source").toString(), paths.workspacePath + u"/a.cpp");
    QCOMPARE(root.value(u"includes")[0][u"path"].toString(), paths.sysrootPath + u"/usr/include");
}

// A host path that needs quoting in a shell-form command line is inserted so
// that every argument stays one argument, quoted as CMake quotes it; every other
// string takes it literally. Each row goes through the definition and the
// scanner, and a shell splits the mapped command lines into as many arguments
// as the originals.
void RewriteRulesTest::commandLineArgumentsStayWhole_data()
{
    // Input and expected text are bytes, because these rows also pin how the unchanged parts are
    // spelt, down to spaces and escapes.
    QTest::addColumn<QString>("sysroot");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<QStringList>("mappings"); // FROM=TO each
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    // Both paths hold a space, so an argument that receives either of them needs quotes.
    const QString s = QStringLiteral("/tmp/host sp");
    const QString w = QStringLiteral("/home/u/my projects");
    const auto row = [&](const char *name, const char *input, const char *expected) {
        QTest::newRow(name) << s << w << QStringList() << QByteArray(input) << QByteArray(expected);
    };
    // The quotes go around the whole argument, flag included: "-I/home/u/my projects/inc". They
    // appear as \" because the command line is itself a JSON string.
    row("include flag and source", R"({"command":"c++ -I/workspace/inc -c /workspace/a.cpp"})",
        R"({"command":"c++ \"-I/home/u/my projects/inc\" -c \"/home/u/my projects/a.cpp\""})");
    // Here the flag is an argument of its own and gets no path, so it stays unquoted.
    row("system directory after its flag", R"({"fragment":"-isystem /usr/include"})",
        R"({"fragment":"-isystem \"/tmp/host sp/usr/include\""})");
    // To the shell the argument is -DWS=\"/workspace/p\", with quotes that belong to its value.
    // Once the argument stands in quotes of its own, those inner ones must stay escaped, or they
    // would end it early.
    row("argument with an escaped quote", R"({"command":"cc -DWS=\\\"/workspace/p\\\" a.c"})",
        R"({"command":"cc \"-DWS=\\\"/home/u/my projects/p\\\"\" a.c"})");
    // An argument that already has quotes is not quoted a second time.
    row("argument quoted before", R"({"command":"cc \"-I/workspace/my dir\""})",
        R"({"command":"cc \"-I/home/u/my projects/my dir\""})");
    row("unchanged arguments keep their bytes",
        R"({"command":"cc  -O2\t-DA=\\\"\u00e9\\\" /workspace/a.c /usr/libx"})",
        R"({"command":"cc  -O2\t-DA=\\\"\u00e9\\\" \"/home/u/my projects/a.c\" /usr/libx"})");
    // "command" and "fragment" hold command lines; "path", "name" and "commands" do not, so they
    // take the path with its space and no quotes.
    row("list fields and other strings stay literal",
        R"({"includes":[{"path":"/workspace/inc"}],"name":"/usr/lib/x","commands":"/workspace"})",
        R"({"includes":[{"path":"/home/u/my projects/inc"}],"name":"/tmp/host sp/usr/lib/x",)"
        R"("commands":"/home/u/my projects"})");
    row("link fragments",
        R"({"commandFragments":[{"fragment":"-Wl,-rpath,/workspace/lib",)"
        R"("role":"libraries"},{"fragment":"/usr/lib/libz.so","role":"libraries"}]})",
        R"({"commandFragments":[{"fragment":"\"-Wl,-rpath,/home/u/my projects/lib\"",)"
        R"("role":"libraries"},{"fragment":"\"/tmp/host sp/usr/lib/libz.so\"","role":"libraries"}]})");

    // No space here: the dollar and the backslash are reason enough to quote. Inside double quotes
    // a shell needs a backslash before each, which gives \$x\\y, and JSON then doubles every
    // backslash.
    QTest::newRow("dollar and backslash escaped")
        << QString() << QStringLiteral("/h/$x\\y") << QStringList()
        << QByteArray(R"({"command":"cc /workspace/a.c"})")
        << QByteArray(R"({"command":"cc \"/h/\\$x\\\\y/a.c\""})");
    QTest::newRow("Windows host path")
        << QString() << QStringLiteral("C:/Users/John Doe/proj") << QStringList()
        << QByteArray(R"({"command":"cl -IC:/x /workspace/a.c"})")
        << QByteArray(R"({"command":"cl -IC:/x \"C:/Users/John Doe/proj/a.c\""})");
    // /opt/sdkx only begins like the FROM, so that argument is neither mapped nor quoted.
    QTest::newRow("user mapping") << QString() << QString()
                                  << QStringList { QStringLiteral("/opt/sdk=/home/u/SDK 1") }
                                  << QByteArray(R"({"command":"cc -I/opt/sdk/inc -I/opt/sdkx"})")
                                  << QByteArray(
                                         R"({"command":"cc \"-I/home/u/SDK 1/inc\" -I/opt/sdkx"})");
    // A shell ends its command at a newline; other readers split at the rest.
    QTest::newRow("newline in WORKSPACE")
        << QString() << QStringLiteral("/h/my\nws") << QStringList()
        << QByteArray(
               R"({"command":"cc -I/workspace/proj/include -c a.c","file":"/workspace/a.c"})")
        << QByteArray(
               R"({"command":"cc \"-I/h/my\nws/proj/include\" -c a.c","file":"/h/my\nws/a.c"})");
    QTest::newRow("carriage return in SYSROOT")
        << QStringLiteral("/sys\rroot") << QString() << QStringList()
        << QByteArray(R"({"fragment":"-isystem /usr/include"})")
        << QByteArray(R"({"fragment":"-isystem \"/sys\rroot/usr/include\""})");
    QTest::newRow("vertical tab and form feed in a TO")
        << QString() << QString() << QStringList { QStringLiteral("/opt/sdk=/h/v\vf\f") }
        << QByteArray(R"({"command":"cc -I/opt/sdk/inc -I/opt/sdkx"})")
        << QByteArray(R"({"command":"cc \"-I/h/v\u000bf\f/inc\" -I/opt/sdkx"})");
    // A FROM is found in an argument's value, however CMake quoted it, and
    // never across two arguments.
    QTest::newRow("FROM that CMake quotes")
        << QStringLiteral("/home/u/sysroot") << QStringLiteral("/home/u/proj")
        << QStringList { QStringLiteral("/opt/a$b=/h") }
        << QByteArray(R"({"command":"cc \"-I/opt/a\\$b/inc\" -DX=\"/opt/a\\$b\""})")
        << QByteArray(R"({"command":"cc -I/h/inc -DX=/h"})");
    // Unquoted, /opt/a b/inc is two arguments, and neither holds the FROM. Quoted, it is one and
    // becomes /h/inc, which needs no quotes any more. The "file" string is no command line, so its
    // space is plain text and the FROM matches.
    QTest::newRow("FROM across two arguments")
        << QStringLiteral("/home/u/sysroot") << QStringLiteral("/home/u/proj")
        << QStringList { QStringLiteral("/opt/a b=/h") }
        << QByteArray(R"({"command":"cc /opt/a b/inc \"/opt/a b/inc\"","file":"/opt/a b/x"})")
        << QByteArray(R"({"command":"cc /opt/a b/inc /h/inc","file":"/h/x"})");
    // The mapped arguments get no quotes they do not need, and the quoted -DA=a b, which no rule
    // touches, keeps its own.
    QTest::newRow("host paths that need no quoting")
        << QStringLiteral("/home/u/sysroot") << QStringLiteral("/home/u/proj") << QStringList()
        << QByteArray(R"({"command":"cc -I/workspace/inc \"-DA=a b\" -isystem /usr/include"})")
        << QByteArray(
               R"({"command":"cc -I/home/u/proj/inc \"-DA=a b\" -isystem /home/u/sysroot/usr/include"})");
}

// Checks the exact bytes first, then two properties of the mapped command lines: they split into
// as many arguments as the originals, and a real shell reads the same arguments from them as
// shellWords does.
void RewriteRulesTest::commandLineArgumentsStayWhole()
{
    QFETCH(QString, sysroot);
    QFETCH(QString, workspace);
    QFETCH(QStringList, mappings);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    MappingPaths paths { sysroot, workspace };
    for (const QString &mapping : mappings) {
        // Splits at the first equals sign, so a TO in these rows could hold another one but a FROM
        // could not.
        const qsizetype equals = mapping.indexOf(u'=');
        paths.userMappings.append({ mapping.left(equals), mapping.mid(equals + 1) });
    }

    QByteArray bytes = input;
    mapReplyUtf8(paths, bytes);
    QCOMPARE(bytes, expected);
    QString byPatterns = QString::fromUtf8(input);
    QVERIFY(RulePatterns::mapReplyText(paths, byPatterns));
    QCOMPARE(byPatterns.toUtf8(), expected);

    const auto commandLines = [](const QByteArray &json) {
        QList<QStringList> lines;
        for (const TextSpan &span : commandLineStrings(json)) {
            // A span covers the content of a JSON string without its quotes. Wrapping it into a
            // one-element array makes it a document that Qt can parse, which undoes the JSON
            // escapes before the line is split.
            const QJsonDocument line = QJsonDocument::fromJson(
                "[\"" + json.mid(span.start, span.end - span.start) + "\"]");
            QStringList arguments;
            for (const ShellWord &word : shellWords(line[0].toString()))
                arguments.append(word.argument);
            lines.append(arguments);
        }
        return lines;
    };
    const QList<QStringList> mapped = commandLines(bytes);
    const QList<QStringList> original = commandLines(input);
    // The loop below indexes both lists by the same number. A failed comparison returns from the
    // test, so a missing line cannot lead to reading past the end.
    QCOMPARE(mapped.size(), original.size());
    for (qsizetype i = 0; i < mapped.size(); ++i)
        QCOMPARE(mapped.at(i).size(), original.at(i).size());

#ifndef Q_OS_WIN
    // A POSIX shell reads the mapped lines' arguments as the splitter does.
    const QList<TextSpan> spans = commandLineStrings(bytes);
    for (qsizetype i = 0; i < spans.size(); ++i) {
        const QByteArray content = bytes.mid(spans[i].start, spans[i].end - spans[i].start);
        QProcess shell;
        // The command line becomes the arguments of printf, so its compiler is not run. printf
        // repeats its format for each argument and ends each with a NUL, which keeps arguments
        // that hold spaces or newlines apart.
        shell.start(QStringLiteral("/bin/sh"),
            { QStringLiteral("-c"),
                u"printf '%s\\0' "
                    + QJsonDocument::fromJson("[\"" + content + "\"]")[0].toString() });
        // The exit code and the output are complete only once the process has finished.
        QVERIFY2(shell.waitForFinished(), qPrintable(shell.errorString()));
        QCOMPARE(shell.exitCode(), 0);
        QStringList read = QString::fromUtf8(shell.readAllStandardOutput()).split(QChar(u'\0'));
        // The NUL after the last argument leaves an empty piece at the end of the split, which is
        // no argument.
        read.removeLast();
        // Both lists come from commandLineStrings on the same bytes, so the same index means the
        // same command line.
        QCOMPARE(read, mapped.at(i));
    }
#endif
}

// Each row maps one text as a reply file and as a cache value (named so that
// every cache rule runs), by the regular-expression definition and by the
// scanner. The mappings hold no character that JSON escapes, so the two agree
// unless a row says otherwise.
void RewriteRulesTest::userMappings_data()
{
    QTest::addColumn<QStringList>("mappings"); // FROM=TO each
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("cache");

    // Without a last argument the cache value is expected to come out like the reply; rows that
    // pass one are those where the two readings differ.
    const auto row = [](const char *name, QStringList mappings, const char *input,
                         const char *reply, const char *cache = nullptr) {
        QTest::newRow(name) << mappings << QString::fromUtf8(input) << QString::fromUtf8(reply)
                            << QString::fromUtf8(cache ? cache : reply);
    };
    const QStringList sdk { QStringLiteral("/opt/sdk=/host/sdk") };
    row("whole path", sdk, "\"/opt/sdk\"", "\"/host/sdk\"");
    row("start of a path", sdk, "\"/opt/sdk/include/a.h\"", "\"/host/sdk/include/a.h\"");
    row("start of the text", sdk, "/opt/sdk/x", "/host/sdk/x");
    row("after a list separator", sdk, "/a;/opt/sdk/lib;/b", "/a;/host/sdk/lib;/b");
    row("after whitespace", sdk, "cc\t/opt/sdk/a.c\n/opt/sdk", "cc\t/host/sdk/a.c\n/host/sdk");
    row("after equals", sdk, "--sysroot=/opt/sdk", "--sysroot=/host/sdk");
    row("after a comma", sdk, "-Wl,-rpath,/opt/sdk/lib", "-Wl,-rpath,/host/sdk/lib");
    // A FROM may follow one of these flags directly, with no separator between.
    row("after path flags", sdk,
        "-I/opt/sdk/a -L/opt/sdk/b -isystem/opt/sdk/c -iquote/opt/sdk/d -idirafter/opt/sdk/e "
        "-isysroot/opt/sdk -F/opt/sdk/f -B/opt/sdk/g",
        "-I/host/sdk/a -L/host/sdk/b -isystem/host/sdk/c -iquote/host/sdk/d "
        "-idirafter/host/sdk/e -isysroot/host/sdk -F/host/sdk/f -B/host/sdk/g");
    // The flag itself must start a word, and the FROM must follow it at once: x-I fails the first
    // condition and -Ix the second.
    row("flag inside a word", sdk, "x-I/opt/sdk -Ix/opt/sdk", "x-I/opt/sdk -Ix/opt/sdk");
    row("middle of a longer path", sdk, "/home/u/opt/sdk /x/opt/sdk", "/home/u/opt/sdk /x/opt/sdk");
    // A hyphen, a digit or a dot continues the last name of the path, so these are other
    // directories. The built-in include rule is laxer and lets a hyphen end the name.
    row("prefix of a longer name", sdk, "/opt/sdk-2 /opt/sdk2/x /opt/sdk.d",
        "/opt/sdk-2 /opt/sdk2/x /opt/sdk.d");
    row("drive letter in front", sdk, "C:/opt/sdk", "C:/opt/sdk");
    row("upper case", sdk, "/OPT/SDK", "/OPT/SDK");
    row("escaped quotes", sdk, "\"-DP=\\\"/opt/sdk\\\" x\"", "\"-DP=\\\"/host/sdk\\\" x\"");
    // A command line in JSON: its reader sees -DWS=\"/workspace/proj\".
    row("escaped quote after an escaped backslash", { QStringLiteral("/workspace/proj=/B") },
        R"("-I/workspace/proj/include -DWS=\\\"/workspace/proj\\\"")",
        R"("-I/B/include -DWS=\\\"/B\\\"")", R"("-I/B/include -DWS=\\\"/home/u/proj/proj\\\"")");
    row("backslash then space", sdk, "/opt/sdk\\ x /opt/sdk\\\\ x", "/host/sdk\\ x /host/sdk\\\\ x",
        "/host/sdk\\ x /opt/sdk\\\\ x");
    // CMake writes characters beyond ASCII in reply files as \uXXXX escapes.
    const QStringList project { QStringLiteral("/workspaces/pr\u00f8j=/home/u/src/pr\u00f8j") };
    row("FROM escaped in JSON", project, R"("/workspaces/pr\u00f8j/inc")",
        "\"/home/u/src/pr\u00f8j/inc\"", R"("/home/u/projs/pr\u00f8j/inc")");
    row("FROM escaped in upper case", project, R"("/workspaces/pr\u00F8j")",
        "\"/home/u/src/pr\u00f8j\"", R"("/home/u/projs/pr\u00F8j")");
    row("FROM unescaped in JSON", project, "\"/workspaces/pr\u00f8j/inc\"",
        "\"/home/u/src/pr\u00f8j/inc\"");
    // The first backslash escapes the second, so u00f8 is plain text and the FROM is not there.
    // The workspace rule applies in both readings.
    row("escaped backslash is no escape", project, R"("/workspaces/pr\\u00f8j")",
        R"("/home/u/projs/pr\\u00f8j")");
    // JSON writes a character beyond U+FFFF as two escapes, which must be taken together to match
    // the one character in the FROM.
    row("FROM as a surrogate pair", { QStringLiteral("/opt/\U0001F600=/h") },
        R"("/opt/\ud83d\ude00/x")", "\"/h/x\"", R"("/opt/\ud83d\ude00/x")");
    // JSON has two ways to escape a slash, and a FROM is found through both.
    row("escaped slashes", sdk, R"("\/opt\/sdk\/a" "\u002fopt/sdk")",
        R"("/host/sdk/a" "/host/sdk")", R"("\/opt\/sdk\/a" "\u002fopt/sdk")");
    // The escapes count as what they stand for: a space and a newline that separate paths, and a
    // hyphen that starts the flag -I. They keep their spelling, since they lie outside the
    // replaced text.
    row("escaped separators", sdk, R"("-I/opt/sdk\u0020/opt/sdk\n\u002DI/opt/sdk")",
        R"("-I/host/sdk\u0020/host/sdk\n\u002DI/host/sdk")",
        R"("-I/opt/sdk\u0020/opt/sdk\n\u002DI/opt/sdk")");
    // In JSON \n is a newline and ends the path. In a cache value it is a backslash and a letter,
    // which continue it.
    row("escaped newline in JSON", sdk, "\"/opt/sdk\\n\"", "\"/host/sdk\\n\"", "\"/opt/sdk\\n\"");
    row("escaped backslash in JSON", sdk, "\"/opt/sdk\\\\x\"", "\"/opt/sdk\\\\x\"");
    // The second path is one that a+b, read as a pattern, would match. It must stay, because a
    // FROM is plain text.
    row("pattern characters in FROM", { QStringLiteral("/opt/a+b(c)[d]$.*?|^{2}=/h") },
        "/opt/a+b(c)[d]$.*?|^{2}/x /opt/aab(c)[d]$.*?|^{2}", "/h/x /opt/aab(c)[d]$.*?|^{2}");
    row("FROM outside the BMP", { QStringLiteral("/opt/\U0001F600=/h") }, "/opt/\U0001F600/x",
        "/h/x");
    // Only a raw value can hold it: in reply text FROM is looked for escaped.
    const QString nulThenDigit = QStringLiteral("/a") + QChar(u'\0') + u"7";
    // In a regular expression \0 takes up to two more octal digits, so a NUL spelt \0 before the 7
    // would be read as another character.
    QTest::newRow("NUL then a digit in FROM")
        << QStringList { nulThenDigit + u"=/h" } << nulThenDigit + u"/x" << nulThenDigit + u"/x"
        << QStringLiteral("/h/x");
    // The character is invisible but part of the name: /opt/x without it is a different path and
    // stays.
    row("FROM holding U+FEFF", { QStringLiteral("/opt/\uFEFFx=/h") }, R"("/opt/x" "/opt/\ufeffx")",
        R"("/opt/x" "/h")", R"("/opt/x" "/opt/\ufeffx")");
    // The second string decodes to /ab. It must stay, as it would not if the NUL were dropped from
    // the FROM.
    const QString nulInside = QStringLiteral("/a") + QChar(u'\0') + u"b";
    QTest::newRow("NUL inside FROM")
        << QStringList { nulInside + u"=/h" } << QStringLiteral(R"("/a\u0000b/x" "/a\u0062/x")")
        << QStringLiteral(R"("/h/x" "/a\u0062/x")")
        << QStringLiteral(R"("/a\u0000b/x" "/a\u0062/x")");
    // The shorter FROM comes first in the list and still loses for /opt/x/y/z. In /opt/x/yy the
    // longer one does not end at a boundary, so the shorter one applies and gives /one/yy.
    row("longest FROM wins", { QStringLiteral("/opt/x=/one"), QStringLiteral("/opt/x/y=/two") },
        "/opt/x/y/z /opt/x/yy /opt/x", "/two/z /one/yy /one");
    row("longest FROM that fits",
        { QStringLiteral("/opt/x=/one"), QStringLiteral("/opt/x/y=/two") }, "/opt/x/y-z",
        "/one/y-z");
    // The FROM begins with /usr/lib, which the built-in rule would map too. The user mapping takes
    // the path, and the built-in rule gets the second one.
    row("built-in rules skip the mapped path",
        { QStringLiteral("/usr/lib/gcc-cross=/host/gcc-cross") },
        "-I/usr/lib/gcc-cross/arm/12/include -L/usr/lib/arm",
        "-I/host/gcc-cross/arm/12/include -L/home/u/sysroot/usr/lib/arm");
    // What a user mapping inserts is final, although it begins with /usr/include. This differs
    // from the built-in rules, which do see each other's insertions.
    row("built-in rules skip what was inserted", { QStringLiteral("/opt/x=/usr/include/x") },
        "/opt/x;/usr/include", "/usr/include/x;/home/u/sysroot/usr/include");
    // The third path matches no FROM, so the built-in rule still turns its /workspace into
    // /home/u/proj and leaves the s.
    row("workspace rule skips the mapped path", { QStringLiteral("/workspaces/proj=/home/u/proj") },
        "/workspaces/proj/src /workspace/src /workspaces/other",
        "/home/u/proj/src /home/u/proj/src /home/u/projs/other");
    // The user mapping covers armv7, with or without a directory behind it. The armv8 path falls
    // to the built-in rule, which swallows the prefix.
    row("cross sysroot", { QStringLiteral("/opt/cross/armv7/sys-root=/host/armv7") },
        "/opt/cross/armv7/sys-root /opt/cross/armv7/sys-root/usr/include "
        "/opt/cross/armv8/sys-root/usr/include",
        "/host/armv7 /host/armv7/usr/include /home/u/sysroot/usr/include");
    row("TO inserted literally", { QStringLiteral("/opt/x=C:\\1\\x") }, "/opt/x/y",
        "C:\\\\1\\\\x/y", "C:\\1\\x/y");
    // An empty TO deletes the FROM and keeps what follows it, so the second path vanishes and the
    // space before it remains.
    row("empty TO", { QStringLiteral("/opt/x=") }, "/opt/x/y /opt/x", "/y ");
    row("non-ASCII", { QStringLiteral("/opt/ä=/höst") }, "/opt/ä/ü", "/höst/ü");
    row("FROM without a slash takes no part", { QStringLiteral("opt=/x") }, "opt/usr/lib",
        "opt/home/u/sysroot/usr/lib");
    // Between equal FROMs the order of the list decides.
    row("first of two equal FROMs", { QStringLiteral("/a=/one"), QStringLiteral("/a=/two") },
        "/a/b", "/one/b");
    row("no user mapping", {}, "/usr/include /workspace",
        "/home/u/sysroot/usr/include /home/u/proj");
}

// Appends the row's mappings to a copy of the default paths, then runs both rule sets, the
// definition before the scanner in each.
void RewriteRulesTest::userMappings()
{
    QFETCH(QStringList, mappings);
    QFETCH(QString, input);
    QFETCH(QString, reply);
    QFETCH(QString, cache);
    MappingPaths paths = hostPaths;
    for (const QString &mapping : mappings) {
        const qsizetype equals = mapping.indexOf(u'=');
        paths.userMappings.append({ mapping.left(equals), mapping.mid(equals + 1) });
    }

    QString byPatterns = input;
    QVERIFY(RulePatterns::mapReplyText(paths, byPatterns));
    QCOMPARE(byPatterns, reply);
    QByteArray bytes = input.toUtf8();
    mapReplyUtf8(paths, bytes);
    QCOMPARE(QString::fromUtf8(bytes), reply);

    const QString name = QStringLiteral("X");
    // The definition works in place, so it needs the input again after the reply run.
    byPatterns = input;
    QVERIFY(RulePatterns::mapCacheValue(paths, name, byPatterns));
    QCOMPARE(byPatterns, cache);
    QString value = input;
    mapCacheValue(paths, name, value);
    QCOMPARE(value, cache);
}

// One value as a string of a reply file and as a cache value: the paths'
// boundaries are judged on what the reply's escapes stand for, and the end of a
// JSON string is the end of its value, so both give the same value. Each row
// goes through the definition and the scanner of both rule sets.
void RewriteRulesTest::valuesMapAlikeInRepliesAndCaches_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    const auto row = [](const char *name, const char *value, const char *expected) {
        QTest::newRow(name) << QString::fromUtf8(value) << QString::fromUtf8(expected);
    };
    // A backslash at the end escapes nothing: the path goes on through it.
    row("backslash at the end after FROM", "/workspace/q\\", "/home/u/proj/q\\");
    // Here the slash ends the FROM, so the backslash further on has no say in it.
    row("backslash at the end of the path", "/workspace/q/a\\", "/Q/a\\");
    // In JSON these are four backslashes. Reading them must leave two, and a backslash followed by
    // a backslash continues the path, so the FROM does not fit.
    row("two backslashes at the end", "/workspace/q\\\\", "/home/u/proj/q\\\\");
    row("escaped quote after FROM", "-DP=\\\"/workspace/q\\\"", "-DP=\\\"/Q\\\"");
    // A backslash before a space, a newline or a tab ends the path, as does one before a quote; it
    // stays in the value.
    row("backslash and space after FROM", "/workspace/q\\ x", "/Q\\ x");
    row("backslash and newline after FROM", "/workspace/q\\\n", "/Q\\\n");
    row("backslash and tab after FROM", "/workspace/q\\\t", "/Q\\\t");
    // The value holds a backslash and the letter n, which JSON spells \\n. Taking that for a
    // newline escape would end the path and give /Q by mistake.
    row("backslash and letter after FROM", "/workspace/q\\n", "/home/u/proj/q\\n");
}

void RewriteRulesTest::valuesMapAlikeInRepliesAndCaches()
{
    QFETCH(QString, value);
    QFETCH(QString, expected);
    MappingPaths paths = hostPaths;
    // This FROM starts with the built-in rule's own /workspace, so each row tells which rule took
    // the path: /Q if the boundary was accepted, /home/u/proj/q if it was refused.
    paths.userMappings.append({ QStringLiteral("/workspace/q"), QStringLiteral("/Q") });

    const QByteArray json = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    QByteArray bytes = json;
    mapReplyUtf8(paths, bytes);
    // Decodes before comparing, because the expected text is the value and not its JSON spelling.
    // The definition is then held to the scanner's bytes, which also pins the spelling.
    QCOMPARE(QJsonDocument::fromJson(bytes).array().at(0).toString(), expected);
    QString byPatterns = QString::fromUtf8(json);
    QVERIFY(RulePatterns::mapReplyText(paths, byPatterns));
    QCOMPARE(byPatterns.toUtf8(), bytes);

    const QString name = QStringLiteral("X");
    QString cacheValue = value;
    mapCacheValue(paths, name, cacheValue);
    QCOMPARE(cacheValue, expected);
    byPatterns = value;
    QVERIFY(RulePatterns::mapCacheValue(paths, name, byPatterns));
    QCOMPARE(byPatterns, expected);
}

// QRegularExpression cannot match across a lone surrogate, which a JSON
// "\ud800" escape puts into a cache value. The definition reports that instead
// of leaving the value unmapped; the scanner has no such limit and maps it.
void RewriteRulesTest::patternErrorIsReportedNotSkipped()
{
    const QString input = QChar(0xD800) + QStringLiteral("/usr/include /workspace");
    QString byPatterns = input;
    QVERIFY(!RulePatterns::mapCacheValue(hostPaths, QString(), byPatterns));
    // On failure the text must be left exactly as it was. The next call relies on this too, as it
    // reuses the same string.
    QCOMPARE(byPatterns, input);
    QVERIFY(!RulePatterns::mapReplyText(hostPaths, byPatterns));
    QCOMPARE(byPatterns, input);

    QString value = input;
    mapCacheValue(hostPaths, QString(), value);
    QCOMPARE(value, QChar(0xD800) + QStringLiteral("/home/u/sysroot/usr/include /home/u/proj"));
}

void RewriteRulesTest::jsonEscaped_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // Characters beyond ASCII stay as they are; JSON does not require escapes for them.
    QTest::newRow("plain") << QStringLiteral("/home/ü/x") << QStringLiteral("/home/ü/x");
    QTest::newRow("backslash") << QStringLiteral("C:\\x") << QStringLiteral("C:\\\\x");
    QTest::newRow("quote") << QStringLiteral("a\"b") << QStringLiteral("a\\\"b");
    QTest::newRow("named controls")
        << QStringLiteral("\b\f\n\r\t") << QStringLiteral("\\b\\f\\n\\r\\t");
    // Controls without a short escape take the four-digit form in lower-case hex. The two here are
    // the first after NUL and the last before the space.
    QTest::newRow("other controls")
        << (QChar(0x01) + QStringLiteral("x") + QChar(0x1f)) << QStringLiteral("\\u0001x\\u001f");
    QTest::newRow("nul") << QString(QChar(0)) << QStringLiteral("\\u0000");
}

void RewriteRulesTest::jsonEscaped()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(::jsonEscaped(input), expected);
    // What it gives must read back as the input inside a JSON string.
    const QJsonDocument document = QJsonDocument::fromJson((u"[\"" + expected + u"\"]").toUtf8());
    // Holds the row itself to the standard: an expected text that is wrong JSON would fail here
    // even if the function returned it.
    QCOMPARE(document.array().at(0).toString(), input);
}

// Needs no display: the application object is a QCoreApplication. The .moc file must be included
// here because the Q_OBJECT class is defined in a .cpp file. The definitions of outputText may
// follow it, since the class already declares them.
QTEST_GUILESS_MAIN(RewriteRulesTest)
#include "rewrite_rules_test.moc"

// A program's output: host paths go in as they are, and every other byte,
// UTF-8 or not, stays.
void RewriteRulesTest::outputText_data()
{
    QTest::addColumn<QString>("sysroot");
    QTest::addColumn<QString>("workspace");
    // FROM and TO alternate in this list, unlike the FROM=TO strings of the other tests.
    QTest::addColumn<QStringList>("map");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    const QString s = hostPaths.sysrootPath;
    const QString w = hostPaths.workspacePath;
    QTest::newRow("a compiler's error")
        << s << w << QStringList() << QByteArray("/workspace/src/a.cpp:12:3: error: x\n")
        << QByteArray("/home/u/proj/src/a.cpp:12:3: error: x\n");
    QTest::newRow("CMake's last line")
        << s << w << QStringList()
        << QByteArray("-- Build files have been written to: /workspace/build\n")
        << QByteArray("-- Build files have been written to: /home/u/proj/build\n");
    // The path follows the letter m of a colour sequence directly and is still mapped, because the
    // built-in rules need no boundary in front. The carriage return stays as well.
    QTest::newRow("colour and progress kept")
        << s << w << QStringList()
        << QByteArray("[12/80] \x1b[1m/usr/include/x.h\x1b[0m [ 42%]\r\n")
        << QByteArray("[12/80] \x1b[1m/home/u/sysroot/usr/include/x.h\x1b[0m [ 42%]\r\n");
    // Decoding such bytes to a QString and encoding them again would put replacement characters in
    // their place, so the mapping has to work on the bytes themselves.
    QTest::newRow("bytes that are not UTF-8 kept")
        << s << w << QStringList() << QByteArray("\xff\xfe /workspace/\xe9.c \xc3")
        << QByteArray("\xff\xfe /home/u/proj/\xe9.c \xc3");
    // Output is no JSON: the backslashes go in single, also between quotes.
    QTest::newRow("a Windows host path as it is")
        << u"C:\\sysroot"_qs << u"C:\\Users\\me\\proj"_qs << QStringList()
        << QByteArray("/workspace/a.cpp and \"/usr/include\"")
        << QByteArray("C:\\Users\\me\\proj/a.cpp and \"C:\\sysroot/usr/include\"");
    // Output is no command line either, so the argument gets no quotes, where a "command" string
    // in a reply would.
    QTest::newRow("a host path with a space unquoted")
        << s << u"/home/u/my proj"_qs << QStringList() << QByteArray("c++ -I/workspace/inc -c x")
        << QByteArray("c++ -I/home/u/my proj/inc -c x");
    QTest::newRow("a user mapping first")
        << s << w << QStringList { u"/opt/sdk"_qs, u"/home/u/sdk"_qs }
        << QByteArray("-I/opt/sdk/include /opt/sdkx /usr/include")
        << QByteArray("-I/home/u/sdk/include /opt/sdkx /home/u/sysroot/usr/include");
    // The mapping is held as UTF-16 and the output is bytes, so FROM and TO both count in their
    // UTF-8 form: c3 a9 is found and c3 bc written.
    QTest::newRow("a user mapping beyond ASCII")
        << s << w << QStringList { u"/opt/\u00e9"_qs, u"/h/\u00fc"_qs }
        << QByteArray("/opt/\xc3\xa9/x") << QByteArray("/h/\xc3\xbc/x");
    QTest::newRow("JSON escapes are text")
        << s << w << QStringList() << QByteArray("\\/usr/include \\u002fworkspace")
        << QByteArray("\\/home/u/sysroot/usr/include \\u002fworkspace");
}

void RewriteRulesTest::outputText()
{
    QFETCH(QString, sysroot);
    QFETCH(QString, workspace);
    QFETCH(QStringList, map);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    MappingPaths paths { sysroot, workspace };
    // Takes the list in pairs; a last entry without a partner would be left out.
    for (qsizetype i = 0; i + 1 < map.size(); i += 2)
        paths.userMappings.append({ map.at(i), map.at(i + 1) });
    // Maps the fetched value in place: it is a local copy, so the row's data is not changed. The
    // expected bytes alone judge the result, with no run of the definition beside it.
    mapOutputBytes(paths, input);
    QCOMPARE(input, expected);
}
