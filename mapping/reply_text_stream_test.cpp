#include "reply_file.h"
#include "reply_text_stream.h"
#include "rewrite_rules.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <random>
#include <vector>

// The stream and its cuts held to the whole-file rewrite: every split of the
// raw bytes, every safe cut of the text, each under host paths that map
// command lines as they stand, one argument at a time, and with user mappings.

Q_DECLARE_METATYPE(MappingPaths)

namespace {

QByteArray wholeMapped(const MappingPaths &paths, const QByteArray &raw)
{
    QByteArray text = normalizedReplyBytes(raw);
    mapReplyUtf8(paths, text);
    return withNativeLineEnds(text);
}

QByteArray mapped(const MappingPaths &paths, QByteArray text)
{
    mapReplyUtf8(paths, text);
    return text;
}

// The raw bytes given to the stream in pieces that end at `splits` (ascending).
QByteArray streamed(const MappingPaths &paths, const QByteArray &raw,
    const std::vector<qsizetype> &splits, qsizetype window, int threads = 1)
{
    ReplyTextStream stream(paths, window, threads);
    QByteArrayList out;
    qsizetype from = 0;
    for (const qsizetype split : splits) {
        stream.add(QByteArrayView(raw).sliced(from, split - from), out);
        from = split;
    }
    stream.add(QByteArrayView(raw).sliced(from), out);
    stream.finish(out);
    return out.join();
}

// Every safe cut of `text`, each asked for as soon as the text in front of it
// has come.
std::vector<qsizetype> safeCuts(const MappingPaths &paths, QByteArrayView text)
{
    ReplyTextCutter cutter(paths);
    std::vector<qsizetype> cuts;
    for (qsizetype end = 1; end <= text.size(); ++end) {
        const qsizetype cut = cutter.lastSafeCut(text.first(end));
        if (cut > 0 && (cuts.empty() || cuts.back() != cut))
            cuts.push_back(cut);
    }
    return cuts;
}

struct PathsCase
{
    const char *name;
    MappingPaths paths;
};

const std::vector<PathsCase> &pathsCases()
{
    static const std::vector<PathsCase> cases {
        { "plain", { QStringLiteral("/sysroot"), QStringLiteral("/host/ws") } },
        { "user mappings",
            { QStringLiteral("/sysroot"), QStringLiteral("/host/ws"),
                { { QStringLiteral("/src"), QStringLiteral("/home/u/src") },
                    { QStringLiteral("/workspace/a"), QStringLiteral("/m/a") } } } },
        // A space in a host path: command lines are mapped one argument at a time.
        { "quoting",
            { QStringLiteral("/sys root"), QStringLiteral("/host dir/ws"),
                { { QStringLiteral("/src"), QStringLiteral("/home/u s/src") } } } },
        // An inserted sysroot that a later rule matches in: the rules one by one.
        { "rules one by one", { QStringLiteral("/s,x/usr/lib"), QStringLiteral("/w/usr/share") } },
        { "comma in a from",
            { QStringLiteral("/sysroot"), QStringLiteral("/host/ws"),
                { { QStringLiteral("/a,b"), QStringLiteral("/x y") } } } },
        // Which a raw newline never spells: JSON text writes it escaped.
        { "newline in a from",
            { QStringLiteral("/sysroot"), QStringLiteral("/host/ws"),
                { { QStringLiteral("/n\nm"), QStringLiteral("/z") } } } },
    };
    return cases;
}

// Texts that put what a rule or the tokenizer looks across at every boundary.
const std::vector<std::pair<const char *, QByteArray>> &nastyTexts()
{
    static const std::vector<std::pair<const char *, QByteArray>> texts {
        { "cross prefix over commas and newlines",
            "{\"a\": \"/opt/cross/x,\\ny/sys-root/usr/include\"},\n/opt/cross/a,\nb/sys-root/usr/"
            "lib,\n/opt/cross/c\n/sys-root/usr/share /opt/cross/\"q,/sys-root/usr/lib\n" },
        { "specs",
            "\"-specs=/usr/lib/x\",\n-specs=/usr/lib,\n-specs=\n/usr/lib,-specs=,/usr/lib64 "
            "-specs=/opt/cross/a,b/sys-root/usr/lib\n" },
        { "command line name over a newline",
            "{\"command\" :\n \"cc /workspace/a b /usr/include -I/src/x\",\n\"fragment\"\n:\n"
            "\"-I/workspace/x, -L/usr/lib\", \"comm\\u0061nd\":\n\"/workspace/y z\"}\n" },
        { "escaped quotes and commas",
            "{\"command\": \"cc -DX=\\\"a, b\\\" /workspace/a,b\", \"x\": \"\\\\\", \"y\": "
            "\",\\\\\",\n\"command\":\"\\\\\\\", /workspace/q\"}\n" },
        { "escaped slashes",
            "{\"a\": \"\\/workspace\\/x\", \"b\": \"\\\\/usr\\/include\", \"c\": "
            "\"\\/opt\\/cross\\/n,m\\/sys-root\\/usr\\/lib\"},\n\\/opt\\/cross\\/a,b\\/sys-root\\/"
            "usr\\/share, \\\\/opt/cross\\/a,\n/sys-root/usr/include\n" },
        { "unicode escapes and user mappings",
            "{\"a\": \"\\u002fsrc\\u002fx\", \"b\": \"-I\\u002Fsrc,\\/src\\/y\", \"c\": "
            "\"\\/src\\u002c/src\",\n\"d\": \"/a,b/c /n\\nm/o\",\n/a,b /n\nm}\n" },
        { "crlf", "{\r\n\"a\": \"/workspace\",\r\n\"b\": \"/usr/lib\"\r\n}\r\n\r" },
        { "byte-order marks", "\xEF\xBB\xBF{\"a\": \"/workspace\"},\n\xEF\xBB\xBF,\xEF\xBB\xBF" },
        { "invalid utf-8",
            "{\"a\": \"/workspace\xFF\xE2\x82\",\n\"b\": \"\xC0\x80/usr/lib\"},\xE2\x82,\n\xF0\x9F"
            "\x98\x80\xED\xA0\x80\n\xE2\x82" },
        { "unterminated string",
            "{\"a\": \"/workspace/x\",\n \"command\": \"/usr/include, /workspace/y\n, /usr/lib" },
        { "backslashes in front of cuts",
            "\\,/workspace\\\n/usr/lib\\,\\/usr/include, \"\\\\\", \"x\\\\\\\\\",\n\"\\\\\\\",\\/"
            "workspace\"\n\\" },
        { "flags at cuts", "-I,/src/x,-isystem\n/src,-I/src -iquote\\/src,\n-L\\u002fsrc" },
        { "workspace and words",
            "/workspace,/workspaces\n/usr/lib64,/usr/lib6,/usr/local/include_x\n"
            "/usr/share,\n/usr/sharex" },
    };
    return texts;
}

// The split points to try: every one, and for short texts every pair.
std::vector<std::vector<qsizetype>> splitsOf(qsizetype size, qsizetype pairsUpTo)
{
    std::vector<std::vector<qsizetype>> splits { {} };
    for (qsizetype a = 0; a <= size; ++a) {
        splits.push_back({ a });
        for (qsizetype b = a; size <= pairsUpTo && b <= size; ++b)
            splits.push_back({ a, b });
    }
    return splits;
}

QByteArray describe(const std::vector<qsizetype> &splits, qsizetype window)
{
    QByteArray text = "splits";
    for (const qsizetype split : splits)
        text += ' ' + QByteArray::number(split);
    return text + ", window " + QByteArray::number(window);
}

// A reply-like text of about `size` bytes: compile commands whose arguments
// hold every kind of path a rule maps.
QByteArray generatedReply(qsizetype size, unsigned seed)
{
    std::minstd_rand random(seed);
    const char *arguments[] = { "-I/workspace/src", "-isystem /usr/include", "-L/usr/lib64",
        "-specs=/usr/lib/x.specs", "--sysroot=/opt/cross/arm,v7/sys-root/usr/lib",
        "-DX=\\\"a, b\\\"", "/src/file.cpp", "\\/usr\\/share\\/x", "-I\\u002fsrc", "-o x.o" };
    QByteArray text = "[\n";
    for (int entry = 0; text.size() < size; ++entry) {
        text += "{\n  \"directory\": \"/workspace/build\",\n  \"command\": \"/usr/bin/c++";
        const int count = int(random() % 30);
        for (int i = 0; i < count; ++i)
            text += ' ' + QByteArray(arguments[random() % std::size(arguments)]);
        text += "\",\n  \"file\": \"/workspace/src/f" + QByteArray::number(entry) + ".cpp\"\n},\n";
    }
    return text + "{}\n]\n";
}

} // namespace

class ReplyTextStreamTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everySplitMatchesTheWholeText_data();
    void everySplitMatchesTheWholeText();
    void everySafeCutIsSafe_data();
    void everySafeCutIsSafe();
    void refusedCuts_data();
    void refusedCuts();
    void recordedReplies();
    void generatedReplyInPieces_data();
    void generatedReplyInPieces();
    void wrongGuessOnThreads_data();
    void wrongGuessOnThreads();
    void heldTextStaysBounded();
    void textWithoutCutIsHeldToTheEnd();
};

void ReplyTextStreamTest::everySplitMatchesTheWholeText_data()
{
    QTest::addColumn<MappingPaths>("paths");
    QTest::addColumn<QByteArray>("raw");
    for (const auto &[name, raw] : nastyTexts()) {
        for (const PathsCase &paths : pathsCases())
            QTest::addRow("%s, %s", name, paths.name) << paths.paths << raw;
    }
}

// Each raw split, with a window of one byte (a cut taken wherever one is safe)
// and with a wider one.
void ReplyTextStreamTest::everySplitMatchesTheWholeText()
{
    QFETCH(MappingPaths, paths);
    QFETCH(QByteArray, raw);
    const QByteArray expected = wholeMapped(paths, raw);
    for (const std::vector<qsizetype> &splits : splitsOf(raw.size(), 96)) {
        for (const qsizetype window : { 1, 16 }) {
            const QByteArray actual = streamed(paths, raw, splits, window);
            if (actual != expected)
                QFAIL(QByteArray(
                    describe(splits, window) + "\n" + actual + "\n--- expected\n" + expected)
                          .constData());
        }
    }
}

void ReplyTextStreamTest::everySafeCutIsSafe_data()
{
    everySplitMatchesTheWholeText_data();
}

// Each safe cut alone, and for short texts each pair, mapped part by part.
void ReplyTextStreamTest::everySafeCutIsSafe()
{
    QFETCH(MappingPaths, paths);
    QFETCH(QByteArray, raw);
    const QByteArray text = normalizedReplyBytes(raw);
    const QByteArray expected = mapped(paths, text);
    const std::vector<qsizetype> cuts = safeCuts(paths, text);
    QVERIFY(!cuts.empty());
    for (std::size_t a = 0; a < cuts.size(); ++a) {
        for (std::size_t b = a; b < cuts.size(); ++b) {
            const QByteArray joined = mapped(paths, text.first(cuts[a]))
                + mapped(paths, text.sliced(cuts[a], cuts[b] - cuts[a]))
                + mapped(paths, text.sliced(cuts[b]));
            if (joined != expected)
                QFAIL(QByteArray("cuts at " + QByteArray::number(cuts[a]) + " and "
                    + QByteArray::number(cuts[b]) + "\n" + joined + "\n--- expected\n" + expected)
                          .constData());
        }
    }
}

void ReplyTextStreamTest::refusedCuts_data()
{
    QTest::addColumn<MappingPaths>("paths");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("cutAfter");
    const MappingPaths plain { QStringLiteral("/sysroot"), QStringLiteral("/host/ws") };
    const MappingPaths quoting { QStringLiteral("/sysroot"), QStringLiteral("/host dir/ws") };
    QTest::newRow("in a cross prefix's name")
        << plain << QByteArray("x /opt/cross/a,b/sys-root/usr/include") << QByteArray("a,");
    QTest::newRow("in a cross prefix's name, slashes escaped")
        << plain << QByteArray("x \\/opt\\/cross\\/a\nb\\/sys-root\\/usr\\/lib")
        << QByteArray("a\n");
    QTest::newRow("after a command line's name and colon")
        << quoting << QByteArray("{\"command\":\n\"/workspace/a b\"}") << QByteArray(":\n");
    QTest::newRow("after a command line's name")
        << quoting << QByteArray("{\"command\"\n: \"/workspace/a b\"}") << QByteArray("\"\n");
    QTest::newRow("in a string") << quoting << QByteArray("{\"command\": \"/workspace/a, b\"}")
                                 << QByteArray("a,");
    QTest::newRow("in a string behind an escaped quote")
        << quoting << QByteArray("{\"command\": \"\\\", /workspace/a b\"}") << QByteArray("\\\",");
    QTest::newRow("in a from") << MappingPaths { QStringLiteral("/sysroot"),
        QStringLiteral("/host/ws"), { { QStringLiteral("/a,b"), QStringLiteral("/x") } } }
                               << QByteArray("/a,b/c") << QByteArray("/a,");
}

// Each rule of the cut refuses a cut that would change the result.
void ReplyTextStreamTest::refusedCuts()
{
    QFETCH(MappingPaths, paths);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, cutAfter);
    const qsizetype cut = text.indexOf(cutAfter) + cutAfter.size();
    QVERIFY(cut >= cutAfter.size());
    QVERIFY(
        mapped(paths, text.first(cut)) + mapped(paths, text.sliced(cut)) != mapped(paths, text));
    const std::vector<qsizetype> cuts = safeCuts(paths, text);
    QVERIFY(std::find(cuts.begin(), cuts.end(), cut) == cuts.end());
}

// The recorded example reply, file by file, in pieces of several sizes.
void ReplyTextStreamTest::recordedReplies()
{
    const QString reply
        = QStringLiteral(KORVANE_SOURCE_DIR "/examples/sample-build/.cmake/api/v1/reply");
    QDirIterator files(reply, { QStringLiteral("*.json") }, QDir::Files);
    int count = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray raw = file.readAll();
        for (const PathsCase &paths : pathsCases()) {
            const QByteArray expected = wholeMapped(paths.paths, raw);
            QVERIFY(safeCuts(paths.paths, normalizedReplyBytes(raw)).size() > 2);
            for (const qsizetype piece : { 1, 7, 4096 }) {
                std::vector<qsizetype> splits;
                for (qsizetype split = piece; split < raw.size(); split += piece)
                    splits.push_back(split);
                for (const qsizetype window : { 1, 256 })
                    QCOMPARE(streamed(paths.paths, raw, splits, window), expected);
            }
        }
        ++count;
    }
    QVERIFY(count > 5);
}

void ReplyTextStreamTest::generatedReplyInPieces_data()
{
    QTest::addColumn<MappingPaths>("paths");
    for (const PathsCase &paths : pathsCases())
        QTest::addRow("%s", paths.name) << paths.paths;
}

// Half a megabyte in random pieces, with a window that takes some of them.
void ReplyTextStreamTest::generatedReplyInPieces()
{
    QFETCH(MappingPaths, paths);
    const QByteArray raw = generatedReply(512 << 10, 1);
    const QByteArray expected = wholeMapped(paths, raw);
    std::minstd_rand random(2);
    std::vector<qsizetype> splits;
    for (qsizetype split = 0; split < raw.size(); split += qsizetype(random() % 25000))
        splits.push_back(split);
    QCOMPARE(streamed(paths, raw, splits, 50000), expected);

    // The same text in parts between the cuts for threads, each mapped apart.
    const QByteArray text = normalizedReplyBytes(raw);
    const std::vector<qsizetype> cuts = replyTextCuts(paths, text, 25000);
    QVERIFY(cuts.size() > 10);
    QByteArray joined;
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        QVERIFY(cut > from && cut - from <= 25000);
        joined += mapped(paths, text.sliced(from, cut - from));
        from = cut;
    }
    joined += mapped(paths, text.sliced(from));
    QCOMPARE(withNativeLineEnds(joined), expected);
}

void ReplyTextStreamTest::wrongGuessOnThreads_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("threads");
    const QByteArray reply = generatedReply(256 << 10, 4);
    // A line end after a comma that is no safe cut, with lines that end as
    // CMake's do on both sides, and the last such before a long line: the one
    // a guess takes.
    const QByteArray longLine = "\"" + QByteArray(3000, 'x') + "\",\n";
    const QByteArray inString = "\"x\": \"/workspace/a,\n/usr/lib -I/src\",\n" + longLine;
    const QByteArray inCrossPrefix = "/opt/cross/a,\nb/sys-root/usr/include,\n" + longLine;
    for (const int threads : { 2, 6 }) {
        const QByteArray t = " on " + QByteArray::number(threads) + " threads";
        QTest::addRow("none wrong%s", t.constData()) << reply << threads;
        QTest::addRow("in a string, early%s", t.constData())
            << QByteArray(reply).insert(5000, inString) << threads;
        QTest::addRow("in a cross prefix, midway%s", t.constData())
            << QByteArray(reply).insert(reply.size() / 2, inCrossPrefix) << threads;
        QTest::addRow("in a string, in the last parts%s", t.constData())
            << QByteArray(reply).insert(reply.size() - 3000, inString) << threads;
        QTest::addRow("no line ends%s", t.constData())
            << QByteArray(reply).replace('\n', ' ') << threads;
    }
}

// Parts mapped on threads while the guess in front of them proves wrong: the
// stream goes back to it and gives the whole-text rewrite all the same.
void ReplyTextStreamTest::wrongGuessOnThreads()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, threads);
    const MappingPaths paths { QStringLiteral("/sys root"), QStringLiteral("/host dir/ws") };
    const QByteArray expected = wholeMapped(paths, raw);
    std::minstd_rand random(5);
    for (int round = 0; round < 4; ++round) {
        std::vector<qsizetype> splits;
        for (qsizetype split = 0; split < raw.size(); split += qsizetype(random() % 3000))
            splits.push_back(split);
        QCOMPARE(streamed(paths, raw, splits, 2000, threads), expected);
    }
}

void ReplyTextStreamTest::heldTextStaysBounded()
{
    const MappingPaths paths { QStringLiteral("/sys root"), QStringLiteral("/host dir/ws") };
    const QByteArray raw = generatedReply(2 << 20, 3);
    constexpr qsizetype window = 256 << 10;
    constexpr qsizetype piece = 16 << 10;
    ReplyTextStream stream(paths, window);
    QByteArrayList out;
    qsizetype mostHeld = 0;
    for (qsizetype from = 0; from < raw.size(); from += piece) {
        stream.add(QByteArrayView(raw).sliced(from, std::min(piece, raw.size() - from)), out);
        mostHeld = std::max(mostHeld, stream.held());
    }
    stream.finish(out);
    QCOMPARE(out.join(), wholeMapped(paths, raw));
    // The window, a piece and the rest of a line of the generated text.
    QVERIFY2(mostHeld <= window + piece + 4096, QByteArray::number(mostHeld).constData());
}

void ReplyTextStreamTest::textWithoutCutIsHeldToTheEnd()
{
    const MappingPaths paths { QStringLiteral("/sysroot"), QStringLiteral("/host/ws") };
    const QByteArray raw = "\"" + QByteArray(4096, 'x').replace(100, 10, "/workspace") + ",\n\"";
    ReplyTextStream stream(paths, 16);
    QByteArrayList out;
    for (qsizetype from = 0; from < raw.size(); from += 100)
        stream.add(
            QByteArrayView(raw).sliced(from, std::min<qsizetype>(100, raw.size() - from)), out);
    QVERIFY(out.isEmpty());
    QCOMPARE(stream.held(), raw.size());
    stream.finish(out);
    QCOMPARE(out.join(), wholeMapped(paths, raw));
}

QTEST_GUILESS_MAIN(ReplyTextStreamTest)
#include "reply_text_stream_test.moc"
