#include "path_changes.h"

#include <QTest>

namespace {

// Each change as "OLD -> NEW", as a dry run shows it.
QStringList shown(const QList<PathChange> &changes)
{
    QStringList lines;
    for (const PathChange &change : changes)
        lines.append(change.before + u" -> " + change.after);
    return lines;
}

} // namespace

class PathChangesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void inString_data();
    void inString();
    void between_data();
    void between();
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
    QTest::newRow("path flags, joined and apart")
        << QStringLiteral("-I/usr/include -isystem /usr/local/include -isystem/opt/i -L/usr/lib")
        << QStringLiteral(
               "-I/s/usr/include -isystem /s/usr/local/include -isystem/h/i -L/s/usr/lib")
        << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
               QStringLiteral("/usr/local/include -> /s/usr/local/include"),
               QStringLiteral("/opt/i -> /h/i"), QStringLiteral("/usr/lib -> /s/usr/lib") };
    QTest::newRow("after = and , and in quotes")
        << QStringLiteral("--sysroot=/opt/x,-rpath,/usr/lib -DDIR=\"/workspace/d\"")
        << QStringLiteral("--sysroot=/h,-rpath,/s/usr/lib -DDIR=\"/w/d\"")
        << QStringList { QStringLiteral("/opt/x -> /h"), QStringLiteral("/usr/lib -> /s/usr/lib"),
               QStringLiteral("/workspace/d -> /w/d") };
    QTest::newRow("a flag that is no path flag stays whole")
        << QStringLiteral("-specs=/usr/lib/x.specs -Wl,-rpath-link=/usr/lib")
        << QStringLiteral("-specs=/usr/lib/x.specs -Wl,-rpath-link=/s/usr/lib")
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib") };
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
    QTest::newRow("an inserted space, two paths")
        << QStringLiteral("cc -I/usr/include -o a.o /workspace/a.c")
        << QStringLiteral("cc -I/my s/usr/include -o a.o /my w/a.c")
        << QStringList { QStringLiteral(
               "/usr/include -o a.o /workspace/a.c -> /my s/usr/include -o a.o /my w/a.c") };
    QTest::newRow("an inserted space, whole")
        << QStringLiteral("/workspace") << QStringLiteral("/my w")
        << QStringList { QStringLiteral("/workspace -> /my w") };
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

void PathChangesTest::between_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("first");

    QTest::newRow("a reply file, one path twice")
        << QByteArray(R"({"paths":{"build":"/workspace/b","source":"/workspace"},)"
                      R"("includes":[{"path":"/usr/include"},{"path":"/usr/include"}],"n":1})")
        << QByteArray(R"({"paths":{"build":"/w/b","source":"/w"},)"
                      R"("includes":[{"path":"/s/usr/include"},{"path":"/s/usr/include"}],"n":1})")
        << 5 << 3
        << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
               QStringLiteral("/workspace/b -> /w/b"), QStringLiteral("/workspace -> /w") };
    QTest::newRow("the same path in two strings")
        << QByteArray(R"(["/usr/lib;/usr/lib64","/usr/lib"])")
        << QByteArray(R"(["/s/usr/lib;/usr/lib64","/s/usr/lib"])") << 5 << 1
        << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib") };
    QTest::newRow("the layout only")
        << QByteArray(R"({"kind":"cache","entries":[{"name":"A","value":"/usr/lib"}]})")
        << QByteArray("{\n    \"entries\": [\n        {\n            \"name\": \"A\",\n"
                      "            \"value\": \"/usr/lib\"\n        }\n    ],\n"
                      "    \"kind\": \"cache\"\n}\n")
        << 5 << 0 << QStringList();
    QTest::newRow("line ends only")
        << QByteArray("{\n\"a\": \"/usr/lib\"\n}\n")
        << QByteArray("{\r\n\"a\": \"/usr/lib\"\r\n}\r\n") << 5 << 0 << QStringList();
    QTest::newRow("the layout and a value")
        << QByteArray(R"({"kind":"cache","entries":[{"name":"A","value":"/usr/lib"}]})")
        << QByteArray("{\n    \"entries\": [\n        {\n            \"name\": \"A\",\n"
                      "            \"value\": \"/s/usr/lib\"\n        }\n    ],\n"
                      "    \"kind\": \"cache\"\n}\n")
        << 5 << 1 << QStringList { QStringLiteral("/usr/lib -> /s/usr/lib") };
    QTest::newRow("escaped in JSON")
        << QByteArray(R"({"a":"/workspace/x"})") << QByteArray(R"({"a":"C:\\w\"q/x"})") << 5 << 1
        << QStringList { QStringLiteral("/workspace/x -> C:\\w") + u'"' + u"q/x" };
    QTest::newRow("more than kept")
        << QByteArray(R"(["/workspace/1","/workspace/2","/workspace/3","/workspace/4"])")
        << QByteArray(R"(["/w/1","/w/2","/w/3","/w/4"])") << 2 << 4
        << QStringList { QStringLiteral("/workspace/1 -> /w/1"),
               QStringLiteral("/workspace/2 -> /w/2") };
    QTest::newRow("a key") << QByteArray(R"({"/usr/include":{"x":"/usr/include/x"},"z":0})")
                           << QByteArray(R"({"/s/usr/include":{"x":"/s/usr/include/x"},"z":0})")
                           << 5 << 2
                           << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
                                  QStringLiteral("/usr/include/x -> /s/usr/include/x") };
    QTest::newRow("compile commands")
        << QByteArray(R"([{"directory":"/workspace/build","command":"cc -I/usr/include )"
                      R"(-o a.o -c /workspace/a.c","file":"/workspace/a.c"}])")
        << QByteArray(R"([{"directory":"/w/build","command":"cc -I/s/usr/include )"
                      R"(-o a.o -c /w/a.c","file":"/w/a.c"}])")
        << 5 << 3
        << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
               QStringLiteral("/workspace/a.c -> /w/a.c"),
               QStringLiteral("/workspace/build -> /w/build") };
    QTest::newRow("command lines quoted")
        << QByteArray(
               R"({"command":"cc -I/usr/include -c /workspace/a.c","x":[{"fragment":"-g"}]})")
        << QByteArray(R"({"command":"cc \"-I/s p/usr/include\" -c \"/w s/a.c\"",)"
                      R"("x":[{"fragment":"-g"}]})")
        << 5 << 2
        << QStringList { QStringLiteral("/usr/include -> /s p/usr/include"),
               QStringLiteral("/workspace/a.c -> /w s/a.c") };
    QTest::newRow("not JSON") << QByteArray("/usr/include and\r\n/workspace\r\n")
                              << QByteArray("/s/usr/include and\n/w\n") << 5 << 2
                              << QStringList { QStringLiteral("/usr/include -> /s/usr/include"),
                                     QStringLiteral("/workspace -> /w") };
    QTest::newRow("another number of elements")
        << QByteArray(R"({"a":["/x"]})") << QByteArray(R"({"a":["/x","/y"]})") << 5 << 1
        << QStringList { QStringLiteral(R"(["/x"] -> ["/x","/y"])") };
    QTest::newRow("another type") << QByteArray(R"({"a":1})") << QByteArray(R"({"a":"1"})") << 5
                                  << 1 << QStringList { QStringLiteral("1 -> 1") };
    QTest::newRow("nothing changed")
        << QByteArray(R"({"a":"/x"})") << QByteArray(R"({"a":"/x"})") << 5 << 0 << QStringList();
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

QTEST_GUILESS_MAIN(PathChangesTest)
#include "path_changes_test.moc"
