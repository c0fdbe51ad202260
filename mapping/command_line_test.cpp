/*
 * Checks three things: that an argument is quoted so that it stays one argument, that a command
 * line splits into the right arguments, and that command-line strings are found in JSON text. Qt
 * Test runs each test slot once per row that the slot of the same name ending in _data adds, and
 * QFETCH reads the row's columns by name. The quoting test also feeds its result to the splitter
 * and, outside Windows, to /bin/sh, so the two directions are checked against each other. Rows
 * share no state.
 */
#include "command_line.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QProcess>
#include <QTest>

namespace {

QStringList strings(std::initializer_list<const char *> utf8)
{
    QStringList list;
    for (const char *text : utf8)
        list.append(QString::fromUtf8(text));
    return list;
}

// The six characters that separate arguments outside quotes, used to check where a word may begin
// and end.
bool isWhiteSpace(QChar c)
{
    return QStringView(u" \t\n\r\v\f").contains(c);
}

} // namespace

class CommandLineTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shellArgument_data();
    void shellArgument();
    void shellWords_data();
    void shellWords();
    void commandLineStrings_data();
    void commandLineStrings();
};

// CMake's own quoting for a POSIX shell, with the white space that CMake leaves
// bare quoted too, and the splitter reading each result back as the one
// argument it was.
void CommandLineTest::shellArgument_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");

    const auto row = [](const char *name, const char *argument, const char *expected) {
        QTest::newRow(name) << QString::fromUtf8(argument) << QString::fromUtf8(expected);
    };
    row("plain", "-I/home/u/proj/include", "-I/home/u/proj/include");
    row("empty", "", "\"\"");
    row("space", "-I/home/u/my projects/inc", "\"-I/home/u/my projects/inc\"");
    row("tab", "/a\tb", "\"/a\tb\"");
    // A double quote alone causes no surrounding quotes, only a backslash before it; the next row
    // adds a space and so gets both.
    row("double quote", "-DWS=\"/ws\"", "-DWS=\\\"/ws\\\"");
    row("quote and space", "-DWS=\"/my ws\"", "\"-DWS=\\\"/my ws\\\"\"");
    // A backslash does both: it puts the argument in quotes and is itself doubled, so C:\proj
    // becomes "C:\\proj".
    row("backslash", "C:\\proj", "\"C:\\\\proj\"");
    row("dollar", "/h/$x", "\"/h/\\$x\"");
    row("backtick", "/h/`x`", "\"/h/\\`x\\`\"");
    row("question mark alone", "?", "\"?\"");
    row("question mark in a path", "/h/a?", "/h/a?");
    row("non-ASCII", "/home/jörg/src", "/home/jörg/src");
    row("newline", "/h/my\nws/inc", "\"/h/my\nws/inc\"");
    row("carriage return", "/a\rb", "\"/a\rb\"");
    row("vertical tab", "/a\vb", "\"/a\vb\"");
    row("form feed", "/a\fb", "\"/a\fb\"");
    row("backslash and newline", "/a\\\nb", "\"/a\\\\\nb\"");
    // These characters need the surrounding quotes but no backslash: /h/x;y becomes "/h/x;y". The
    // QByteArray leaves out the literal's closing null, which a loop over the bare literal would
    // visit too.
    for (const char c : QByteArray("';#&()~<>|*^")) {
        const QByteArray argument = QByteArray("/h/x") + c + 'y';
        QTest::newRow(QByteArray(QByteArray("special ") + c).constData()) << QString::fromLatin1(
            argument) << QString::fromLatin1(QByteArray("\"") + argument + '"');
    }
}

void CommandLineTest::shellArgument()
{
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    // The leading :: reaches the free function; the slot of the same name would hide it here.
    const QString quoted = ::shellArgument(argument);
    QCOMPARE(quoted, expected);

    // The words around it show that the argument neither splits nor swallows its neighbours. "cc "
    // is three characters, so the word starts at 3, and its span counts the quotes: the empty
    // argument is written as two quotes and spans 3 to 5, though its value is empty.
    const QString line = u"cc " + quoted + u" -c";
    const QList<ShellWord> words = ::shellWords(line);
    QCOMPARE(words.size(), 3);
    QCOMPARE(words.at(1).argument, argument);
    QCOMPARE(words.at(1).start, 3);
    QCOMPARE(words.at(1).end, 3 + quoted.size());

#ifndef Q_OS_WIN
    // A POSIX shell reads it back as that one argument too.
    QProcess shell;
    // printf repeats its format for each argument, so one split into a and b would print a null
    // after each, not a single one at the end. The null also shows that a trailing newline was
    // kept.
    shell.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), u"printf '%s\\0' " + quoted });
    QVERIFY2(shell.waitForFinished(), qPrintable(shell.errorString()));
    QCOMPARE(shell.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()), argument + QChar(u'\0'));
#endif
}

void CommandLineTest::shellWords_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("arguments");

    const auto row
        = [](const char *name, const char *line, std::initializer_list<const char *> arguments) {
              QTest::newRow(name) << QString::fromUtf8(line) << strings(arguments);
          };
    // No words at all, unlike a pair of empty quotes, which is one empty argument.
    row("empty", "", {});
    row("spaces only", "  \t ", {});
    row("plain", "cc -c a.c", { "cc", "-c", "a.c" });
    row("runs of spaces and tabs", "  cc\t -c  a.c ", { "cc", "-c", "a.c" });
    row("newline", "a\nb c", { "a", "b", "c" });
    row("other white space", "a\rb\vc\fd", { "a", "b", "c", "d" });
    row("white space in double quotes", "\"a\nb\rc\vd\fe\" x", { "a\nb\rc\vd\fe", "x" });
    row("newline in single quotes", "'a\nb' x", { "a\nb", "x" });
    row("double quotes", "\"-I/my dir\" x", { "-I/my dir", "x" });
    row("empty quotes", "\"\" x", { "", "x" });
    row("escaped quote", "-DWS=\\\"/ws\\\"", { "-DWS=\"/ws\"" });
    row("escapes in double quotes", "\"a\\\\b\\$c\\`d\\\"e\"", { "a\\b$c`d\"e" });
    // Inside double quotes a backslash before an ordinary character such as q stays in the value,
    // while an escaped newline, in the next row, vanishes together with its backslash.
    row("other backslash in double quotes", "\"a\\qb\"", { "a\\qb" });
    row("escaped newline in double quotes", "\"a\\\nb\"", { "ab" });
    row("single quotes", "'a \\ \"b' c", { "a \\ \"b", "c" });
    row("backslash space", "a\\ b c", { "a b", "c" });
    row("trailing backslash", "a\\", { "a\\" });
    // Quotes do not end a word: a bare, a double-quoted and a single-quoted piece that touch make
    // one argument.
    row("quotes inside a word", "a\"b c\"d'e f'", { "ab cde f" });
    row("unclosed double quote", "x \"a b", { "x", "a b" });
    row("unclosed single quote", "x 'a b", { "x", "a b" });
}

void CommandLineTest::shellWords()
{
    QFETCH(QString, line);
    QFETCH(QStringList, arguments);
    QStringList got;
    qsizetype previousEnd = 0;
    for (const ShellWord &word : ::shellWords(line)) {
        got.append(word.argument);
        // Words are in order, apart, and start and end outside white space.
        QVERIFY(word.start >= previousEnd && word.start < word.end);
        // Holds for quoted words too, since a span begins at the opening quote and not at the
        // value inside it.
        QVERIFY(!isWhiteSpace(line[word.start]));
        // The size is compared first so that a word reaching the end of the line does not index
        // past it. In "  cc\t -c", cc spans 2 to 4 and the character at 4 is the tab.
        QVERIFY(word.end == line.size() || isWhiteSpace(line[word.end]));
        previousEnd = word.end;
    }
    QCOMPARE(got, arguments);
}

void CommandLineTest::commandLineStrings_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("values");

    const auto row
        = [](const char *name, const char *json, std::initializer_list<const char *> values) {
              QTest::newRow(name) << QByteArray(json) << strings(values);
          };
    row("command", R"({"directory":"/b","command":"cc -c a.c","file":"a.c"})", { "cc -c a.c" });
    row("fragments", R"({"compileCommandFragments":[{"fragment" : "-O2"},{"fragment":"-g"}]})",
        { "-O2", "-g" });
    row("nested", R"({"a":{"link":{"commandFragments":[{"fragment":"-lz","role":"libraries"}]}}})",
        { "-lz" });
    // Both literals are raw, so the expected value keeps the JSON escapes: a span covers the bytes
    // as written, not the decoded string.
    row("escaped quotes inside", R"({"command":"cc -DX=\\\"a b\\\" -c a.c"})",
        { R"(cc -DX=\\\"a b\\\" -c a.c)" });
    row("name spelt with an escape", R"({"comm\u0061nd":"cc"})", { "cc" });
    row("white space around the colon", "{\"command\"\n\t:\r\n \"cc\"}", { "cc" });
    row("list value", R"({"command":["cc","-c"]})", {});
    row("other names", R"({"commands":"x","Command":"y","arguments":"z"})", {});
    row("name as a value", R"({"x":"command","y":"z"})", {});
    // A string holding just a colon must not pass for the colon between a name and its value.
    row("name in an array", R"(["command","fragment",":","x"])", {});
    row("names inside a string", R"({"s":"\"command\":\"x\""})", {});
    row("string never closed", R"({"command":"cc)", {});
}

void CommandLineTest::commandLineStrings()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, values);
    QStringList got;
    for (const TextSpan &span : ::commandLineStrings(json)) {
        // Spans leave out the quotes, so these stand one byte before the start and exactly at the
        // end. An escaped quote inside the string would pass the check at the end as well; the
        // comparison of the texts catches a span cut short there.
        QCOMPARE(json.at(span.start - 1), '"');
        QCOMPARE(json.at(span.end), '"');
        got.append(QString::fromUtf8(json.mid(span.start, span.end - span.start)));
    }
    QCOMPARE(got, values);
}

// Runs the slots under a QCoreApplication, with no display needed. The .moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
