/*
 * Tests three ways of finding path changes: in a pair of strings, between two JSON texts parsed
 * whole, and in a stream fed piece by piece. The string and whole-text functions are held to rows
 * written out by hand; for texts of the same structure, the stream is held to what
 * pathChangesBetween() gives. Rows shared by between() and stream() come from one function, so
 * both face the same texts. The stream then has to give one result however its input is cut and
 * interleaved, which checkEverySplit() and streamLong() try with systematic and random cuts.
 * Changes are compared as lines of text, so a failure shows them readably.
 */
#include "path_changes.h"
#include "rewrite_rules.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <utility>

namespace {

// Each change as "OLD -> NEW", as a dry run shows it.
QStringList shown(const QList<PathChange> &changes)
{
    QStringList lines;
    for (const PathChange &change : changes)
        lines.append(change.before + u" -> " + change.after);
    return lines;
}

// For comparisons where only the order may differ. Repeated lines stay, so a change told twice on
// one side still fails. The list is taken by value and the caller's keeps its order.
QStringList sorted(QStringList lines)
{
    lines.sort();
    return lines;
}

// The stream's changes with `before` and `after` cut into pieces given in
// `order`: true for the next piece of `before`, false for the next of
// `after`; the pieces left over follow, those of `before` first. Each piece is
// a buffer of its own, overwritten once given, so that a view kept of it
// shows.
PathChanges streamed(const QList<QByteArray> &before, const QList<QByteArray> &after,
    const QList<bool> &order, qsizetype kept)
{
    // A new stream for each call, since finish() may be called only once on it.
    PathChangeStream stream(kept);
    const auto give = [&](const QByteArray &piece, void (PathChangeStream::*add)(QByteArrayView)) {
        // Built from pointer and size to get bytes of its own. A plain QByteArray copy would share
        // them with `piece`, and fill() would then detach and leave the bytes the stream saw
        // untouched, so a kept view would go unnoticed.
        QByteArray copy(piece.constData(), piece.size());
        (stream.*add)(copy);
        // A quote opens or closes a JSON string, so a stream that read these bytes later would
        // find other strings and fail the comparison.
        copy.fill('"');
    };
    qsizetype from = 0;
    qsizetype to = 0;
    // An entry whose text has no pieces left is skipped, so `order` may be longer than needed, or
    // empty: then all of `before` is given first and all of `after` next.
    for (const bool takeBefore : order) {
        if (takeBefore && from < before.size())
            give(before.at(from++), &PathChangeStream::addBefore);
        else if (!takeBefore && to < after.size())
            give(after.at(to++), &PathChangeStream::addAfter);
    }
    while (from < before.size())
        give(before.at(from++), &PathChangeStream::addBefore);
    while (to < after.size())
        give(after.at(to++), &PathChangeStream::addAfter);
    return stream.finish();
}

// Gives one piece more than there are cuts. The cuts must ascend and lie within 0 and the text's
// size: "abcd" cut at 1 and 3 gives "a", "bc", "d". A cut at 0, at the end or at the same place
// twice gives an empty piece, which the stream has to take as well.
QList<QByteArray> cutAt(const QByteArray &text, QList<qsizetype> cuts)
{
    QList<QByteArray> pieces;
    qsizetype start = 0;
    // The end of the text closes the last piece; `cuts` is a copy, so appending leaves the
    // caller's list alone.
    cuts.append(text.size());
    for (const qsizetype cut : std::as_const(cuts)) {
        pieces.append(text.mid(start, cut - start));
        start = cut;
    }
    return pieces;
}

// `text` cut at random, into pieces of 0 to `longest` bytes.
QList<QByteArray> cutAtRandom(const QByteArray &text, QRandomGenerator &random, int longest)
{
    // Each step is 0 to `longest`, as bounded() excludes its upper limit. A step of 0 repeats a
    // cut and so makes an empty piece. `longest` must be at least 1: with 0 the position would
    // never move and the loop would not end on a text that has bytes. The last piece is no longer
    // than the others may be, since the step that leaves the loop reaches the end.
    QList<qsizetype> cuts;
    for (qsizetype at = random.bounded(longest + 1); at < text.size();
         at += random.bounded(longest + 1))
        cuts.append(at);
    return cutAt(text, cuts);
}

// Callers pass the number of pieces of both texts together. As each entry is drawn on its own, one
// text may run out early or have pieces left; streamed() copes with both.
QList<bool> randomOrder(qsizetype length, QRandomGenerator &random)
{
    QList<bool> order;
    for (qsizetype i = 0; i < length; ++i)
        order.append(random.bounded(2) == 1);
    return order;
}

QString described(const PathChanges &changes)
{
    return QString::number(changes.count) + u": " + shown(changes.first).join(u" | ");
}

} // namespace

// Qt Test runs each slot once for every row that the slot of the same name with `_data` adds. The
// names and types given to addColumn() must match those in QFETCH, or the test fails when it runs.
class PathChangesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void inString_data();
    void inString();
    void between_data();
    void between();
    void stream_data();
    void stream();
    void streamParting_data();
    void streamParting();
    void streamLong_data();
    void streamLong();
};

void PathChangesTest::inString_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("changes");

    QTest::newRow("equal") << QStringLiteral("/usr/include") << QStringLiteral("/usr/include")
                           << QStringList();
    QTest::newRow("one path") << QStringLiteral("/usr/include") << QStringLiteral("/s/usr/include")
                              << QStringList { QStringLiteral("/usr/include -> /s/usr/include") };
    QTest::newRow("a CMake list, one entry kept")
        << QStringLiteral("/usr/lib;/workspace/x;/opt/keep")
        << QStringLiteral("/s/usr/lib;/w/x;/opt/keep")
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib"),
               QStringLiteral("/workspace/x -> /w/x") };
    // The flags are tokens of their own, equal on both sides, so the changes show bare paths,
    // whether the path is joined to its flag or follows after a space.
    QTest::newRow("path flags, joined and apart")
        << QStringLiteral("-I/usr/include -isystem /usr/local/include -isystem/opt/i -L/usr/lib")
        << QStringLiteral(
               "-I/s/usr/include -isystem /s/usr/local/include -isystem/h/i -L/s/usr/lib")
        << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
               QStringLiteral("/usr/local/include -> /s/usr/local/include"),
               QStringLiteral("/opt/i -> /h/i"), QStringLiteral("/usr/lib -> /s/usr/lib") };
    // Six tokens on either side: `--sysroot`, `/opt/x`, `-rpath`, `/usr/lib`, `-DDIR` and
    // `/workspace/d`. They pair by position and three of them differ.
    QTest::newRow("after = and , and in quotes")
        << QStringLiteral("--sysroot=/opt/x,-rpath,/usr/lib -DDIR=\"/workspace/d\"")
        << QStringLiteral("--sysroot=/h,-rpath,/s/usr/lib -DDIR=\"/w/d\"")
        << QStringList { QStringLiteral("/opt/x -> /h"), QStringLiteral("/usr/lib -> /s/usr/lib"),
               QStringLiteral("/workspace/d -> /w/d") };
    // The path after `-specs=` is the same on both sides and gives no change; the one after
    // `-rpath-link=` is told without its flag because `=` separates them.
    QTest::newRow("a flag that is no path flag stays whole")
        << QStringLiteral("-specs=/usr/lib/x.specs -Wl,-rpath-link=/usr/lib")
        << QStringLiteral("-specs=/usr/lib/x.specs -Wl,-rpath-link=/s/usr/lib")
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib") };
    // Changes are made distinct only when a whole text is compared, so a string with the same
    // change twice gives it twice here.
    QTest::newRow("repeats kept") << QStringLiteral("/usr/lib;/usr/lib")
                                  << QStringLiteral("/s/usr/lib;/s/usr/lib")
                                  << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib"),
                                         QStringLiteral("/usr/lib -> /s/usr/lib") };
    // A host path with a space holds one token more: the part between the
    // tokens that stay is one change.
    QTest::newRow("an inserted space, one path")
        << QStringLiteral("cc -I/usr/include -c a.c")
        << QStringLiteral("cc -I/my s/usr/include -c a.c")
        << QStringList { QStringLiteral("/usr/include -> /my s/usr/include") };
    // Six tokens become eight, so they can't be paired. The first that differs is `/usr/include`
    // and the last `/workspace/a.c`, and the unchanged `-o a.o` between them becomes part of the
    // one change.
    QTest::newRow("an inserted space, two paths")
        << QStringLiteral("cc -I/usr/include -o a.o /workspace/a.c")
        << QStringLiteral("cc -I/my s/usr/include -o a.o /my w/a.c")
        << QStringList { QStringLiteral(
               "/usr/include -o a.o /workspace/a.c -> /my s/usr/include -o a.o /my w/a.c") };
    QTest::newRow("an inserted space, whole")
        << QStringLiteral("/workspace") << QStringLiteral("/my w")
        << QStringList { QStringLiteral("/workspace -> /my w") };
    // The tokens `a` and `b` are equal in pairs, so going by tokens alone would report nothing;
    // the whole strings are told instead.
    QTest::newRow("only separators differ") << QStringLiteral("a b") << QStringLiteral("a;b")
                                            << QStringList { QStringLiteral("a b -> a;b") };
}

void PathChangesTest::inString()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QStringList, changes);
    QCOMPARE(shown(pathChangesInString(before, after)), changes);
}

namespace {

// Rows must give all six values in this order. between() leaves `inTextOrder` aside; stream()
// leaves `count` and `first` aside and takes them from pathChangesBetween(). An empty
// `inTextOrder` means that both meet the changes in the same order.
void addChangeColumns()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("first");
    // The stream's `first` where it differs, as it meets changes in text order.
    QTest::addColumn<QStringList>("inTextOrder");
}

// Texts of the same structure and member order, which the stream pairs as
// pathChangesBetween() does.
void addSameStructureRows()
{
    // Four strings differ, but `/usr/include` counts once, which makes 3. Walked by key,
    // `includes` comes before `paths`; in the text `paths` stands first, hence the two orders.
    QTest::newRow("a reply file, one path twice")
        << QByteArray(R"({"paths":{"build":"/workspace/b","source":"/workspace"},)"
                      R"("includes":[{"path":"/usr/include"},{"path":"/usr/include"}],"n":1})")
        << QByteArray(R"({"paths":{"build":"/w/b","source":"/w"},)"
                      R"("includes":[{"path":"/s/usr/include"},{"path":"/s/usr/include"}],"n":1})")
        << 5 << 3
        << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
               QStringLiteral("/workspace/b -> /w/b"), QStringLiteral("/workspace -> /w") }
        << QStringList { QStringLiteral("/workspace/b -> /w/b"), QStringLiteral("/workspace -> /w"),
               QStringLiteral("/usr/include -> /s/usr/include") };
    // In a `fragment` the quotes belong to the command line and hold a path with a space together.
    // Comparing by argument gives the path without quotes, and without `-L`, although that stands
    // inside the quotes too.
    QTest::newRow("a target's fragments")
        << QByteArray(
               R"({"compileGroups":[{"compileCommandFragments":[{"fragment":)"
               R"("-isystem /usr/include/fmt"}],"includes":[{"path":"/workspace/include"}]}],)"
               R"("link":{"commandFragments":[{"fragment":"-L/usr/lib","role":"flags"}]},)"
               R"("name":"app","paths":{"build":".","source":"."}})")
        << QByteArray(
               R"({"compileGroups":[{"compileCommandFragments":[{"fragment":)"
               R"("-isystem \"/my s/usr/include/fmt\""}],"includes":[{"path":"/w/include"}]}],)"
               R"("link":{"commandFragments":[{"fragment":"\"-L/my s/usr/lib\"","role":"flags"}]},)"
               R"("name":"app","paths":{"build":".","source":"."}})")
        << 5 << 3
        << QStringList { QStringLiteral("/usr/include/fmt -> /my s/usr/include/fmt"),
               QStringLiteral("/workspace/include -> /w/include"),
               QStringLiteral("/usr/lib -> /my s/usr/lib") }
        << QStringList();
    // The change found in the list of the first string comes again as the whole second string and
    // must not raise the count to 2.
    QTest::newRow("the same path in two strings")
        << QByteArray(R"(["/usr/lib;/usr/lib64","/usr/lib"])")
        << QByteArray(R"(["/s/usr/lib;/usr/lib64","/s/usr/lib"])") << 5 << 1
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib") } << QStringList();
    QTest::newRow("line ends only") << QByteArray("{\n\"a\": \"/usr/lib\"\n}\n")
                                    << QByteArray("{\r\n\"a\": \"/usr/lib\"\r\n}\r\n") << 5 << 0
                                    << QStringList() << QStringList();
    QTest::newRow("a cache reply, the layout and a value")
        << QByteArray(
               R"({"entries":[{"name":"A","properties":[{"name":"HELPSTRING","value":)"
               R"("Path to a program."}],"type":"FILEPATH","value":"/usr/lib"},)"
               R"({"name":"B","properties":[],"type":"PATH","value":"/workspace/x;/opt/y"}],)"
               R"("kind":"cache","version":{"major":2,"minor":0}})")
        << QByteArray("{\r\n\t\"entries\" : \r\n\t[\r\n\t\t{\r\n\t\t\t\"name\" : \"A\",\r\n"
                      "\t\t\t\"properties\" : \r\n\t\t\t[\r\n\t\t\t\t{\r\n"
                      "\t\t\t\t\t\"name\" : \"HELPSTRING\",\r\n"
                      "\t\t\t\t\t\"value\" : \"Path to a program.\"\r\n\t\t\t\t}\r\n\t\t\t],\r\n"
                      "\t\t\t\"type\" : \"FILEPATH\",\r\n\t\t\t\"value\" : \"/s/usr/lib\"\r\n"
                      "\t\t},\r\n\t\t{\r\n\t\t\t\"name\" : \"B\",\r\n"
                      "\t\t\t\"properties\" : [],\r\n\t\t\t\"type\" : \"PATH\",\r\n"
                      "\t\t\t\"value\" : \"/w/x;/opt/y\"\r\n\t\t}\r\n\t],\r\n"
                      "\t\"kind\" : \"cache\",\r\n\t\"version\" : \r\n\t{\r\n"
                      "\t\t\"major\" : 2,\r\n\t\t\"minor\" : 0\r\n\t}\r\n}\r\n")
        << 5 << 2
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib"),
               QStringLiteral("/workspace/x -> /w/x") }
        << QStringList();
    // The new string decodes to `C:\w"q/x`. Its quote is a separator, so two tokens stand against
    // one and the whole string is told as one change.
    QTest::newRow("escaped in JSON")
        << QByteArray(R"({"a":"/workspace/x"})") << QByteArray(R"({"a":"C:\\w\"q/x"})") << 5 << 1
        << QStringList { QStringLiteral("/workspace/x -> C:\\w") + u'"' + u"q/x" } << QStringList();
    // Only `a` changes: `b` is the same string once `\/` is decoded, so comparing the raw bytes
    // would report too much.
    QTest::newRow("escaped slashes, written plain")
        << QByteArray(R"({"a":"\/workspace\/x","b":"\/usr\/lib;\/opt"})")
        << QByteArray(R"({"a":"/w/x","b":"/usr/lib;/opt"})") << 5 << 1
        << QStringList { QStringLiteral("/workspace/x -> /w/x") } << QStringList();
    // Covers an escaped key, an escaped slash, hex digits in either case, and a surrogate pair
    // that stands as four UTF-8 bytes in the new text. Once decoded, only `/workspace` against
    // `/w` is left. With pieces of a few bytes the stream gets these sequences split in the
    // middle.
    QTest::newRow("unicode escapes, written plain")
        << QByteArray(R"({"\u0061":"\u002fworkspace/\u00e9\ud83d\ude00","b":"\u00E9"})")
        << QByteArray("{\"a\":\"/w/\xc3\xa9\xf0\x9f\x98\x80\",\"b\":\"\xc3\xa9\"}") << 5 << 1
        << QStringList { QStringLiteral("/workspace/") + QChar(0xe9) + QChar(0xd83d) + QChar(0xde00)
               + u" -> /w/" + QChar(0xe9) + QChar(0xd83d) + QChar(0xde00) }
        << QStringList();
    // Whether a quote ends a string depends on the backslashes before it: in `"C:\\"` the second
    // backslash is itself escaped and the quote closes; in `"x\"y\\"` the first inner quote
    // doesn't. A miscount would shift each string that follows.
    QTest::newRow("backslashes before a quote")
        << QByteArray(R"(["C:\\","x\"y\\","\\\"/usr/lib","\\\\"])")
        << QByteArray(R"(["C:\\","x\"y\\","\\\"/s/usr/lib","\\\\"])") << 5 << 1
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib") } << QStringList();
    // `count` goes on past `kept`: 4 changes are counted, the first 2 are held.
    QTest::newRow("more than kept")
        << QByteArray(R"(["/workspace/1","/workspace/2","/workspace/3","/workspace/4"])")
        << QByteArray(R"(["/w/1","/w/2","/w/3","/w/4"])") << 2 << 4
        << QStringList { QStringLiteral("/workspace/1 -> /w/1"),
               QStringLiteral("/workspace/2 -> /w/2") }
        << QStringList();
    // The mapped key is a change itself, and what stands under it is still compared, which makes
    // 2. Both spellings of the key sort before `z`, so the members keep their order.
    QTest::newRow("a key") << QByteArray(R"({"/usr/include":{"x":"/usr/include/x"},"z":0})")
                           << QByteArray(R"({"/s/usr/include":{"x":"/s/usr/include/x"},"z":0})")
                           << 5 << 2
                           << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
                                  QStringLiteral("/usr/include/x -> /s/usr/include/x") }
                           << QStringList();
    // `command` sorts before `directory`, which stands first in the text, hence the two orders.
    // `/workspace/a.c` is in both `command` and `file` and counts once.
    QTest::newRow("compile commands")
        << QByteArray(R"([{"directory":"/workspace/build","command":"cc -I/usr/include )"
                      R"(-o a.o -c /workspace/a.c","file":"/workspace/a.c"}])")
        << QByteArray(R"([{"directory":"/w/build","command":"cc -I/s/usr/include )"
                      R"(-o a.o -c /w/a.c","file":"/w/a.c"}])")
        << 5 << 3
        << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
               QStringLiteral("/workspace/a.c -> /w/a.c"),
               QStringLiteral("/workspace/build -> /w/build") }
        << QStringList { QStringLiteral("/workspace/build -> /w/build"),
               QStringLiteral("/usr/include -> /s/usr/include"),
               QStringLiteral("/workspace/a.c -> /w/a.c") };
    // The second entry adds only `b.cpp`, as its directory and include path were already met, so
    // the count is 4. `/usr/include/fmt` is the same on both sides and must not be drawn into a
    // change by the spaces around it.
    QTest::newRow("compile commands, a host path with a space")
        << QByteArray("[\n{\n  \"directory\": \"/workspace/build\",\n  \"command\": \"/usr/bin/c++ "
                      "-I/workspace/include -isystem /usr/include/fmt -o a.o -c "
                      "/workspace/a.cpp\",\n  \"file\": \"/workspace/a.cpp\"\n},\n{\n"
                      "  \"directory\": \"/workspace/build\",\n  \"command\": \"/usr/bin/c++ "
                      "-I/workspace/include -o b.o -c /workspace/b.cpp\",\n"
                      "  \"file\": \"/workspace/b.cpp\"\n}\n]\n")
        << QByteArray(R"([{"directory":"/my w/build","command":"/usr/bin/c++ )"
                      R"(\"-I/my w/include\" -isystem /usr/include/fmt -o a.o -c )"
                      R"(\"/my w/a.cpp\"","file":"/my w/a.cpp"},)"
                      R"({"directory":"/my w/build","command":"/usr/bin/c++ )"
                      R"(\"-I/my w/include\" -o b.o -c \"/my w/b.cpp\"","file":"/my w/b.cpp"}])")
        << 5 << 4
        << QStringList { QStringLiteral("/workspace/include -> /my w/include"),
               QStringLiteral("/workspace/a.cpp -> /my w/a.cpp"),
               QStringLiteral("/workspace/build -> /my w/build"),
               QStringLiteral("/workspace/b.cpp -> /my w/b.cpp") }
        << QStringList { QStringLiteral("/workspace/build -> /my w/build"),
               QStringLiteral("/workspace/include -> /my w/include"),
               QStringLiteral("/workspace/a.cpp -> /my w/a.cpp"),
               QStringLiteral("/workspace/b.cpp -> /my w/b.cpp") };
    // Split at whitespace alone, the new command would have more tokens than the old one and give
    // one long change; compared by argument it gives two exact ones. The unchanged `fragment`
    // after it must add nothing.
    QTest::newRow("command lines quoted")
        << QByteArray(
               R"({"command":"cc -I/usr/include -c /workspace/a.c","x":[{"fragment":"-g"}]})")
        << QByteArray(R"({"command":"cc \"-I/s p/usr/include\" -c \"/w s/a.c\"",)"
                      R"("x":[{"fragment":"-g"}]})")
        << 5 << 2
        << QStringList { QStringLiteral("/usr/include -> /s p/usr/include"),
               QStringLiteral("/workspace/a.c -> /w s/a.c") }
        << QStringList();
    // The key has to be decoded before it is recognised as the name of a command line; otherwise
    // the quoted arguments would not be paired one by one.
    QTest::newRow("a command line under an escaped name")
        << QByteArray(R"({"comm\u0061nd":"cc -I/usr/include -c /workspace/a.c"})")
        << QByteArray(R"({"command":"cc \"-I/s p/usr/include\" -c \"/w s/a.c\""})") << 5 << 2
        << QStringList { QStringLiteral("/usr/include -> /s p/usr/include"),
               QStringLiteral("/workspace/a.c -> /w s/a.c") }
        << QStringList();
    QTest::newRow("nothing changed") << QByteArray(R"({"a":"/x","b":[1,true,null,{"c":"\"\\"}]})")
                                     << QByteArray(R"({"a":"\/x","b":[1,true,null,{"c":"\"\\"}]})")
                                     << 5 << 0 << QStringList() << QStringList();
}

} // namespace

void PathChangesTest::between_data()
{
    addChangeColumns();
    addSameStructureRows();
    // The members stand in another order in the two texts. That suits pathChangesBetween(), which
    // goes by key, but not the stream, which pairs strings by position, so this row and the next
    // are not among the shared ones.
    QTest::newRow("the layout only")
        << QByteArray(R"({"kind":"cache","entries":[{"name":"A","value":"/usr/lib"}]})")
        << QByteArray("{\n    \"entries\": [\n        {\n            \"name\": \"A\",\n"
                      "            \"value\": \"/usr/lib\"\n        }\n    ],\n"
                      "    \"kind\": \"cache\"\n}\n")
        << 5 << 0 << QStringList() << QStringList();
    QTest::newRow("the layout and a value")
        << QByteArray(R"({"kind":"cache","entries":[{"name":"A","value":"/usr/lib"}]})")
        << QByteArray("{\n    \"entries\": [\n        {\n            \"name\": \"A\",\n"
                      "            \"value\": \"/s/usr/lib\"\n        }\n    ],\n"
                      "    \"kind\": \"cache\"\n}\n")
        << 5 << 1 << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib") } << QStringList();
    // Each text is one string of three tokens, with `and` unchanged between the two paths. The
    // carriage returns stand in the old text only and must not become part of a change.
    QTest::newRow("not JSON") << QByteArray("/usr/include and\r\n/workspace\r\n")
                              << QByteArray("/s/usr/include and\n/w\n") << 5 << 2
                              << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
                                     QStringLiteral("/workspace -> /w") }
                              << QStringList();
    // One element against two: the whole array is told as JSON text, and the equal `/x` is not
    // paired on its own.
    QTest::newRow("another number of elements")
        << QByteArray(R"({"a":["/x"]})") << QByteArray(R"({"a":["/x","/y"]})") << 5 << 1
        << QStringList { QStringLiteral(R"(["/x"] -> ["/x","/y"])") } << QStringList();
    // A number against a string counts as a change although both sides read alike when shown.
    QTest::newRow("another type") << QByteArray(R"({"a":1})") << QByteArray(R"({"a":"1"})") << 5
                                  << 1 << QStringList { QStringLiteral("1 -> 1") } << QStringList();
}

void PathChangesTest::between()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, kept);
    QFETCH(int, count);
    QFETCH(QStringList, first);
    const PathChanges changes = pathChangesBetween(before, after, kept);
    QCOMPARE(changes.count, qsizetype(count));
    QCOMPARE(shown(changes.first), first);
}

namespace {

// The stream gives `count` and `first` however the texts are cut and
// interleaved: at every pair of cut positions where the texts are short,
// either text first, and at random into pieces of a few bytes.
void checkEverySplit(const QByteArray &before, const QByteArray &after, qsizetype kept,
    qsizetype count, const QStringList &first)
{
    // QFAIL returns only from this lambda, not from the function around it, so each call has to be
    // followed by a look at currentTestFailed(); without it the loops would go on after a failure.
    const auto check = [&](const QList<QByteArray> &from, const QList<QByteArray> &to,
                           const QList<bool> &order, const QString &where) {
        const PathChanges changes = streamed(from, to, order, kept);
        if (changes.count != count || shown(changes.first) != first)
            QFAIL(qPrintable(where + u": " + described(changes)));
    };
    // Every pair of cuts for short texts; for longer ones, each cut of one
    // text with the other whole and with the other cut at the same share.
    QList<std::pair<qsizetype, qsizetype>> cuts;
    const qsizetype from = before.size();
    const qsizetype to = after.size();
    // The product is the number of cut pairs, each of which runs the stream twice. Two texts of 70
    // bytes give 71 * 71 = 5041 pairs and are tried in full; two of 80 would give 6561 and take
    // the other branch, with 4 * 81 = 324 pairs.
    if ((from + 1) * (to + 1) <= 6000) {
        for (qsizetype i = 0; i <= from; ++i) {
            for (qsizetype j = 0; j <= to; ++j)
                cuts.append({ i, j });
        }
    } else {
        // The second pair cuts both texts at about the same share: with 100 and 200 bytes, a cut
        // at 25 goes with one at 50. Since `i` is at most `from`, the result stays within the new
        // text; std::max() keeps an empty text from dividing by zero.
        for (qsizetype i = 0; i <= from; ++i)
            cuts << std::pair(i, to) << std::pair(i, i * to / std::max(from, qsizetype(1)));
        for (qsizetype j = 0; j <= to; ++j)
            cuts << std::pair(from, j) << std::pair(j * from / std::max(to, qsizetype(1)), j);
    }
    for (const auto &[i, j] : std::as_const(cuts)) {
        const QList<QByteArray> beforePieces = cutAt(before, { i });
        const QList<QByteArray> afterPieces = cutAt(after, { j });
        const QString where = u"cut at " + QString::number(i) + u" and " + QString::number(j);
        // One cut makes two pieces of each text, so these four entries give them all, in turn.
        check(beforePieces, afterPieces, { true, false, true, false }, where + u", old first");
        if (QTest::currentTestFailed())
            return;
        // Here the new text runs ahead of the old, so its strings are the ones that have to wait
        // for their pair.
        check(beforePieces, afterPieces, { false, true, false, true }, where + u", new first");
        if (QTest::currentTestFailed())
            return;
    }
    QRandomGenerator random(27);
    for (int round = 0; round < 100; ++round) {
        const QList<QByteArray> beforePieces = cutAtRandom(before, random, 3);
        const QList<QByteArray> afterPieces = cutAtRandom(after, random, 3);
        check(beforePieces, afterPieces,
            randomOrder(beforePieces.size() + afterPieces.size(), random),
            u"random cuts, round " + QString::number(round));
        if (QTest::currentTestFailed())
            return;
    }
}

} // namespace

void PathChangesTest::stream_data()
{
    addChangeColumns();
    addSameStructureRows();
}

void PathChangesTest::stream()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, kept);
    QFETCH(QStringList, inTextOrder);
    // The expected count comes from the other implementation instead of the row, which ties the
    // two together; between() checks that one against the numbers in the row.
    const PathChanges whole = pathChangesBetween(before, after, kept);
    QStringList first = shown(whole.first);
    // With more changes than `kept`, each order may keep different ones, so the two lists can be
    // compared as sets only when all changes fit.
    if (!inTextOrder.isEmpty()) {
        // The same changes, met in another order.
        if (whole.count <= kept)
            QCOMPARE(sorted(inTextOrder), sorted(first));
        first = inTextOrder;
    }
    checkEverySplit(before, after, kept, whole.count, first);
}

// These texts part in structure or are not JSON, where the stream need not agree with
// pathChangesBetween(). The expected changes are therefore written out in the rows.
void PathChangesTest::streamParting_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("first");

    QTest::newRow("a string more in the new text")
        << QByteArray(R"(["/usr/lib"])") << QByteArray(R"(["/s/usr/lib","/x"])") << 2
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib"), QStringLiteral(R"( -> "/x")") };
    // The old text has four strings, the new one two. The leftovers are shown as `"b", "xxx...`:
    // the six characters before the first x leave room for 194 of them within the 200 shown, and
    // the dots follow.
    const QByteArray longString(300, 'x');
    QTest::newRow("strings more in the old text, cut")
        << QByteArray(R"({"a":"/usr/lib","b":")" + longString + R"("})")
        << QByteArray(R"({"a":"/s/usr/lib")") << 2
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib"),
               QStringLiteral(R"("b", ")") + QString(194, u'x') + u"... -> " };
    // Brackets are not compared, so the two strings of each text pair up although neither text is
    // balanced.
    QTest::newRow("unbalanced") << QByteArray(R"({"a":[["/usr/lib")")
                                << QByteArray(R"({"a":"/s/usr/lib"]}}})") << 1
                                << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib") };
    // The new text ends in the middle of an escape. The lone backslash is kept as part of the
    // string, which is paired although no quote closes it.
    QTest::newRow("a string not closed")
        << QByteArray(R"(["/usr/lib)") << QByteArray(R"(["/s/usr/lib\)") << 1
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib\\") };
    // The first path differs too but stands outside quotes, so only the quoted one is told.
    QTest::newRow("not JSON, only what is quoted")
        << QByteArray("/usr/include and \"/workspace\"\r\n")
        << QByteArray("/s/usr/include and \"/w\"\n") << 1
        << QStringList { QStringLiteral("/workspace -> /w") };
    QTest::newRow("no strings") << QByteArray("[1, 2]") << QByteArray("[3]") << 0 << QStringList();
}

void PathChangesTest::streamParting()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, count);
    QFETCH(QStringList, first);
    checkEverySplit(before, after, 5, count, first);
}

namespace {

// A compile_commands.json of `entries` entries, as CMake writes it.
QByteArray compileCommands(int entries)
{
    // The keys stand as `directory`, `command`, `file`, `output`, which is not ascending, so
    // streamLong_data() marks this text as not in key order. The define holds a path in escaped
    // quotes, and `i % 7` makes include paths come back in later entries, so repeats have to be
    // recognised across the text.
    QByteArray text = "[\n";
    for (int i = 0; i < entries; ++i) {
        const QByteArray n = QByteArray::number(i);
        text += "{\n  \"directory\": \"/workspace/build/d" + n
            + "\",\n  \"command\": \"/usr/bin/c++ -DNAME=\\\"/workspace/" + n
            + "\\\" -I/workspace/include -isystem /usr/include/x" + QByteArray::number(i % 7)
            + " -o f" + n + ".o -c /workspace/src/f" + n + ".cpp\",\n"
            + "  \"file\": \"/workspace/src/f" + n + ".cpp\",\n  \"output\": \"f" + n + ".o\"\n}"
            + (i + 1 < entries ? ",\n" : "\n");
    }
    return text + "]\n";
}

} // namespace

void PathChangesTest::streamLong_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("keysInOrder"); // every object's keys ascending

    // The host paths hold a space, so that command lines are quoted.
    const MappingPaths paths { QStringLiteral("/my s"), QStringLiteral("/my w") };
    // mapReplyUtf8() changes the text in place; taking it by value leaves the caller's text as the
    // old side of the row.
    const auto mapped = [&](QByteArray text) {
        mapReplyUtf8(paths, text);
        return text;
    };
    const QDir reply(
        QStringLiteral(KORVANE_SOURCE_DIR "/examples/sample-build/.cmake/api/v1/reply"));
    const QStringList names = reply.entryList(QDir::Files, QDir::Name);
    // Without files the loop would add no rows and the sample replies would go untested without
    // notice.
    QVERIFY(!names.isEmpty());
    for (const QString &name : names) {
        QFile file(reply.filePath(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
        const QByteArray text = file.readAll();
        // A file that mapping leaves as it is has no changes to compare.
        if (mapped(text) == text)
            continue;
        QTest::addRow("%s", qPrintable(name)) << text << mapped(text) << true;
        // Slashes escaped, which the mapping writes plain, and Windows' line ends.
        QByteArray escaped = text;
        // JSON has slashes only inside strings, where `\/` means the same as `/`, so the text
        // still says the same. Likewise the line ends replaced below are layout only, since a JSON
        // string can't hold a bare line feed.
        escaped.replace("/", "\\/");
        QTest::addRow("%s, slashes escaped, line ends CR LF", qPrintable(name))
            << escaped << mapped(escaped).replace("\n", "\r\n") << true;
    }
    const QByteArray commands = compileCommands(300);
    QTest::newRow("compile_commands.json") << commands << mapped(commands) << false;
}

void PathChangesTest::streamLong()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, keysInOrder);
    // A limit meant to be above the number of changes in these texts, so that `first` holds them
    // all and can be compared in full.
    const qsizetype all = 1 << 20;
    const PathChanges whole = pathChangesBetween(before, after, all);
    // With an empty order the whole old text is given before any of the new one, so all its
    // strings have to wait. This result is also the reference for the random cuts below.
    const PathChanges inOnePiece = streamed({ before }, { after }, {}, all);
    QCOMPARE(inOnePiece.count, whole.count);
    QCOMPARE(sorted(shown(inOnePiece.first)), sorted(shown(whole.first)));
    // Which changes are the first 3 depends on the order they are met in, and that agrees only
    // where the keys ascend.
    if (keysInOrder) {
        QCOMPARE(shown(streamed({ before }, { after }, {}, 3).first),
            shown(pathChangesBetween(before, after, 3).first));
    }
    QRandomGenerator random(27);
    // Up to 3 bytes cuts inside escapes, 64 inside paths and command lines, and 4096 can put many
    // strings in one piece. The order is compared as well, since it must follow the text and not
    // the cuts.
    for (const int longest : { 3, 64, 4096 }) {
        for (int round = 0; round < 4; ++round) {
            const QList<QByteArray> from = cutAtRandom(before, random, longest);
            const QList<QByteArray> to = cutAtRandom(after, random, longest);
            const PathChanges changes
                = streamed(from, to, randomOrder(from.size() + to.size(), random), all);
            QCOMPARE(changes.count, inOnePiece.count);
            QCOMPARE(shown(changes.first), shown(inOnePiece.first));
        }
    }
}

// Runs without a GUI application, so no display is needed. The include that follows is required
// because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(PathChangesTest)
#include "path_changes_test.moc"
