/*
 * Tests the rewriting of cache replies, which maps the paths in the entries' values to host paths.
 * Small tables spell out the expected rewrite, and one test pins the exact layout. The other tests
 * use one implementation as the measure of another: the whole parse for the rewrite entry by
 * entry, and mapCacheReply for the stream. The data functions build on each other, from
 * rejected_data through sameAsWholeParse_data to stream_data, so a row added to the first also
 * runs in the tests of the other two. Random input comes from generators with a fixed seed, so a
 * failing row or cut comes back on the next run.
 */
#include "cache_reply.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <functional>

namespace {

// The expected texts below spell these two roots out: /usr/include becomes
// /home/u/sysroot/usr/include, and /workspace/demo becomes /home/u/proj/demo. Changing a root here
// means changing those strings too.
const MappingPaths hostPaths { QStringLiteral("/home/u/sysroot"), QStringLiteral("/home/u/proj") };

// Lets two texts be compared by content, whatever their white space and key order. A parse error
// is only a warning here, and the caller gets the null document that fromJson returns.
QJsonDocument parsed(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("not JSON: %s", qPrintable(error.errorString()));
    return document;
}

using Outcome = CacheReplyStream::Outcome;

// The stream's verdict on `text` given in the pieces that `pieceEnds` cuts,
// with what it wrote; the stream's peak in `peak`.
Outcome streamed(const QByteArray &text, const QList<qsizetype> &pieceEnds, int threads,
    QByteArray &out, qsizetype *peak = nullptr)
{
    // A stream is built anew for each run, so no state carries over from one way of cutting the
    // text to the next.
    CacheReplyStream stream(hostPaths, threads);
    qsizetype start = 0;
    // The ends are ascending offsets, the last being the text's size: { 3, 10 } feeds bytes 0 to
    // 2, then 3 to 9. An end of 0 feeds an empty first piece, and an empty list goes straight to
    // finish().
    for (const qsizetype end : pieceEnds) {
        // A false from add() ends the feeding, but the verdict still comes from finish() below.
        if (!stream.add(QByteArrayView(text).sliced(start, end - start), out))
            break;
        start = end;
    }
    const Outcome outcome = stream.finish(out);
    // Read after finish(), so that the peak covers the work done there as well.
    if (peak)
        *peak = stream.peakHeldBytes();
    return outcome;
}

// Serves the warning of sameAsMapCacheReply. The switch has no default, so a compiler can point
// out an enumerator that is added and not named here.
const char *outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Mapped:
        return "mapped";
    case Outcome::NotCache:
        return "not a cache reply";
    case Outcome::CannotStream:
        return "cannot stream";
    }
    return "?";
}

// What mapCacheReply gives a text: its rewrite, or nothing.
struct Expected
{
    bool mapped = false;
    // The rewrite when `mapped` is true, else whatever mapCacheReply left of its input.
    QByteArray text;
};

// Kept apart from the comparison so that a caller computes it once and holds many ways of cutting
// the text to it.
Expected expectedOf(const QByteArray &text, int threads)
{
    // The text starts as a copy of the input because mapCacheReply rewrites its argument in place.
    Expected expected { false, text };
    expected.mapped = mapCacheReply(hostPaths, expected.text, threads);
    return expected;
}

// Holds the stream's verdict on `text` to mapCacheReply's: the same bytes
// when mapped, false when not a cache reply; "cannot stream" only where
// `mayRefuse`.
bool sameAsMapCacheReply(const QByteArray &text, const Expected &expected,
    const QList<qsizetype> &pieceEnds, int threads, bool mayRefuse, qsizetype *peak = nullptr)
{
    // Starts empty and gathers the output of every add() and of finish(), so it can be compared as
    // one text.
    QByteArray out;
    const Outcome outcome = streamed(text, pieceEnds, threads, out, peak);
    // The bytes count only for Mapped. With the other two outcomes `out` may hold the start of a
    // rewrite that was given up, so it is not looked at. A refusal passes on `mayRefuse` alone,
    // whatever mapCacheReply made of the text.
    const bool same = outcome == Outcome::Mapped ? expected.mapped && out == expected.text
        : outcome == Outcome::NotCache           ? !expected.mapped
                                                 : mayRefuse;
    if (!same) {
        // For a text cut in two, the first end is the whole description of the cut; for random
        // pieces it is just where the first one ended.
        qWarning("stream: %s on %d threads after a cut at %lld; mapCacheReply: %s",
            outcomeName(outcome), threads, static_cast<long long>(pieceEnds.first()),
            expected.mapped ? "mapped" : "not a cache reply");
        if (outcome == Outcome::Mapped && expected.mapped)
            qWarning("expected\n%s\nstreamed\n%s", expected.text.constData(), out.constData());
    }
    return same;
}

// A reply of at least `size` bytes whose entries hold the stream's hard
// cases: brackets, commas and quotes in strings, escapes, non-ASCII text,
// elements of other types, and members on either side of "entries".
QByteArray generatedReply(qsizetype size)
{
    QByteArray text = R"({"version":{"major":2,"minor":0},"entries":[)";
    // The size is checked before an element is added, so the text ends up past `size` by at most
    // one round of the loop and the closing members. The number in the names tells apart the
    // entries of the cases that use it.
    for (int i = 0; text.size() < size; ++i) {
        const QByteArray n = QByteArray::number(i);
        // Every case leaves a comma behind it, which the empty object after the loop needs in
        // order to close the array validly.
        switch (i % 5) {
        case 0:
            text
                += R"({"name":"N)" + n + R"(","type":"PATH","value":"/usr/include;/workspace/x"},)";
            break;
        // White space stands on both sides of this element and the value comes before the name.
        // The value holds a closing bracket, a comma, an escaped quote and an escaped backslash,
        // so a scan that ignores strings or escapes would end the element too early.
        case 1:
            text += R"( {"value":"/opt/cross/a/sys-root/usr/lib],{\"x\\","name":"S)" + n
                + R"(","properties":[{"name":"HELPSTRING","value":"[{,}]"}]} ,)";
            break;
        case 2:
            // The literal is split before the "e" because a hexadecimal escape in C++ takes every
            // hex digit that follows: \x9F and "e" together would read as one number too large for
            // a char.
            text += "\n{\"name\":\"\\u00e9" + n
                + "\",\"value\":\"/workspace/Gr\xC3\xB6\xC3\x9F"
                  "e \xE2\x82\xAC\\ud83d\\ude00\"},";
            break;
        // Adds three elements at once, a string, a number and null, none of which is an object.
        case 3:
            text += R"("/usr/lib",)" + n + ",null,";
            break;
        case 4:
            text += R"({"name":"LIB_INSTALL_DIR","value":"/usr/lib /usr/include"},)";
            break;
        }
    }
    // "version" came before the entries, while "kind" comes after them, so the stream meets
    // megabytes of entries before it can know that this is a cache reply.
    text += R"({}],"kind":"cache","paths":{"build":"/workspace/build"}})";
    return text;
}

// Cuts `size` bytes into pieces of random sizes up to `largest`.
QList<qsizetype> randomCuts(qsizetype size, qsizetype largest, QRandomGenerator &random)
{
    // Each piece has 1 to `largest` bytes, since bounded() gives 0 to `largest` - 1, and the last
    // is clipped to end at `size`. With `largest` 1 the text is cut after every byte; a size of 0
    // gives an empty list.
    QList<qsizetype> ends;
    for (qsizetype end = 0; end < size;) {
        end = std::min(size, end + 1 + qsizetype(random.bounded(quint64(largest))));
        ends.append(end);
    }
    return ends;
}

} // namespace

class CacheReplyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the private slots as tests, except those ending in _data, which it calls first
    // to fill the rows of the test they are named after.
    void rejected_data();
    void rejected();
    void rewritten_data();
    void rewritten();
    void layout();
    void sameAsWholeParse_data();
    void sameAsWholeParse();
    void plainEntriesAsQtLaysThemOut_data();
    void plainEntriesAsQtLaysThemOut();
    void largeReply();
    void stream_data();
    void stream();
    void largeStream();
};

// Each row is either not valid JSON or has no top-level "kind" that is the string "cache". The
// names matter too: stream() looks its rows up by name.
void CacheReplyTest::rejected_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not json") << QByteArray("kind: cache");
    // The kind is already known to be right when the text breaks off, yet the whole reply has to
    // be refused.
    QTest::newRow("truncated") << QByteArray(R"({"kind":"cache","entries":[)");
    // The right kind one level down does not count; the root itself must be the object that has
    // it.
    QTest::newRow("array") << QByteArray(R"([{"kind":"cache"}])");
    QTest::newRow("no kind") << QByteArray(R"({"entries":[]})");
    QTest::newRow("other kind") << QByteArray(R"({"kind":"codemodel","entries":[]})");
    QTest::newRow("capital kind") << QByteArray(R"({"kind":"Cache"})");
    QTest::newRow("number kind") << QByteArray(R"({"kind":2})");
    QTest::newRow("null kind") << QByteArray(R"({"kind":null})");
    QTest::newRow("kind in array") << QByteArray(R"({"kind":["cache"]})");
}

void CacheReplyTest::rejected()
{
    QFETCH(QByteArray, text);
    // The rewrite works in place, so a copy is passed and then compared: a refused text must come
    // back byte for byte.
    QByteArray mapped = text;
    QVERIFY(!mapCacheReply(hostPaths, mapped));
    QCOMPARE(mapped, text);
}

void CacheReplyTest::rewritten_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    // A cache reply without entries is still accepted, and gains an empty array.
    QTest::newRow("kind only") << QByteArray(R"({"kind":"cache"})")
                               << QByteArray(R"({"entries":[],"kind":"cache"})");
    // Anything but an array under "entries" is replaced by an empty array, not refused and not
    // searched for paths.
    QTest::newRow("entries object") << QByteArray(R"({"kind":"cache","entries":{"name":"X"}})")
                                    << QByteArray(R"({"entries":[],"kind":"cache"})");
    QTest::newRow("entries string") << QByteArray(R"({"kind":"cache","entries":"/usr/lib"})")
                                    << QByteArray(R"({"entries":[],"kind":"cache"})");
    // An element that is no object becomes an object with just an empty value, so the number of
    // elements stays the same: four in, four out.
    QTest::newRow("elements not objects")
        << QByteArray(R"({"kind":"cache","entries":["/usr/lib",1,null,[2]]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"value":""},{"value":""},{"value":""},{"value":""}]})");
    // A value that is missing or no string comes out as an empty string, while the other members
    // of the entry stay.
    QTest::newRow("values not strings")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"A"},{"name":"B","value":3},{"name":"C","value":true},{"name":"D","value":null}]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"A","value":""},{"name":"B","value":""},{"name":"C","value":""},{"name":"D","value":""}]})");
    // Under this name /usr/lib stays as it is, but the exception covers that path alone:
    // /usr/include in the same value is still mapped.
    QTest::newRow("exception honoured")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"LIB_INSTALL_DIR","value":"/usr/lib /usr/include"}]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"LIB_INSTALL_DIR","value":"/usr/lib /home/u/sysroot/usr/include"}]})");
    // The same /usr/lib is mapped when the name is missing or is a number, and the number itself
    // is kept.
    QTest::newRow("missing name gets no exception")
        << QByteArray(
               R"({"kind":"cache","entries":[{"value":"/usr/lib"},{"name":7,"value":"/usr/lib"}]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"value":"/home/u/sysroot/usr/lib"},{"name":7,"value":"/home/u/sysroot/usr/lib"}]})");
    // The paths in "paths" and in the HELPSTRING property stay, although that property has a
    // "value" of its own: only the value directly in the entry is mapped. Both parts of the list
    // separated by a semicolon change, and the whole prefix up to sys-root gives way to the host's
    // sysroot.
    QTest::newRow("only values change")
        << QByteArray(
               R"({"kind":"cache","version":{"major":2,"minor":0},"paths":{"source":"/workspace"},
                         "entries":[{"name":"demo_INCLUDE_DIR","type":"PATH",
                                     "properties":[{"name":"HELPSTRING","value":"see /usr/include"}],
                                     "value":"/opt/cross/armv7/sys-root/usr/include;/workspace/demo/include"}]})")
        << QByteArray(
               R"({"kind":"cache","version":{"major":2,"minor":0},"paths":{"source":"/workspace"},
                         "entries":[{"name":"demo_INCLUDE_DIR","type":"PATH",
                                     "properties":[{"name":"HELPSTRING","value":"see /usr/include"}],
                                     "value":"/home/u/sysroot/usr/include;/home/u/proj/demo/include"}]})");
    QTest::newRow("unchanged values")
        << QByteArray(R"({"kind":"cache","entries":[{"name":"X","value":"ON"}]})")
        << QByteArray(R"({"kind":"cache","entries":[{"name":"X","value":"ON"}]})");
    QTest::newRow("non-ascii")
        << QByteArray(R"({"kind":"cache","entries":[{"name":"Größe","value":"/workspace/ü €"}]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"Größe","value":"/home/u/proj/ü €"}]})");
    // A surrogate without its partner has no UTF-8 form, so it must survive as an escape while the
    // path right after it is mapped.
    QTest::newRow("lone surrogate still mapped")
        << QByteArray(R"({"kind":"cache","entries":[{"name":"X","value":"\ud800/usr/include"}]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"X","value":"\ud800/home/u/sysroot/usr/include"}]})");
}

void CacheReplyTest::rewritten()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QVERIFY(mapCacheReply(hostPaths, text));
    // Both sides are parsed, so these rows say nothing of key order or indentation; layout() holds
    // the rewrite to exact bytes.
    QCOMPARE(parsed(text), parsed(expected));
}

void CacheReplyTest::layout()
{
    // The keys are given out of order at each level, so the expected text shows them sorted
    // everywhere, with an indent of four spaces and a newline at the end.
    QByteArray text = R"({"version":{"minor":0,"major":2},"kind":"cache","entries":[
        {"value":"/usr/share/x","type":"PATH","name":"A","properties":[{"name":"ADVANCED","value":"1"}]}]})";
    QVERIFY(mapCacheReply(hostPaths, text));
    QCOMPARE(text, QByteArray(R"({
    "entries": [
        {
            "name": "A",
            "properties": [
                {
                    "name": "ADVANCED",
                    "value": "1"
                }
            ],
            "type": "PATH",
            "value": "/home/u/sysroot/usr/share/x"
        }
    ],
    "kind": "cache",
    "version": {
        "major": 2,
        "minor": 0
    }
}
)"));
}

// Rows need no expected text, since the whole parse supplies it. A row may therefore be valid or
// broken, as long as both ways treat it alike.
void CacheReplyTest::sameAsWholeParse_data()
{
    QTest::addColumn<QByteArray>("text");
    rejected_data();
    QTest::newRow("empty entries") << QByteArray(R"({"kind":"cache","entries":[ ]})");
    QTest::newRow("spaced") << QByteArray(
        " \r\n{ \"kind\" :\t\"cache\" , \"entries\" : [ {\"value\":\"/usr/share\"} , 3 ] } \n");
    QTest::newRow("other members") << QByteArray(
        R"({"a":[{"b":"/usr/lib"}],"kind":"cache","z":{"y":[1,2.5,-0,1e300]},"entries":[]})");
    QTest::newRow("elements of every type") << QByteArray(
        R"({"kind":"cache","entries":[1,"x",null,true,[1,[2]],{},{"value":"/usr/lib"}]})");
    QTest::newRow("brackets in strings") << QByteArray(
        R"({"kind":"cache","entries":[{"name":"a]\"}[{","value":"/usr/lib,]\\"}],"x":"]"})");
    QTest::newRow("escapes") << QByteArray(
        R"({"kind":"cache","entries":[{"name":"\u00e9\ud83d\ude00\n","value":"\/usr\/lib"}]})");
    // The bytes are compared, so number spelling counts: an integer beyond the signed 64-bit
    // range, a trailing zero and a capital exponent must come out as the whole parse writes them.
    QTest::newRow("numbers") << QByteArray(
        R"({"kind":"cache","entries":[{"n":12345678901234567890,"m":-1.50,"o":1E2,"value":""}]})");
    // 1e400 is beyond the largest double, about 1.8e308.
    QTest::newRow("out of range number")
        << QByteArray(R"({"kind":"cache","entries":[{"n":1e400,"value":""}]})");
    // Here a key is repeated within an entry and "kind" at the top level, so both ways must agree
    // on which value counts.
    QTest::newRow("duplicate keys") << QByteArray(
        R"({"kind":"cache","entries":[{"value":"/usr/lib","value":"/usr/include"}],"kind":"cache"})");
    QTest::newRow("duplicate entries") << QByteArray(
        R"({"kind":"cache","entries":[{"value":"/usr/lib"}],"entries":[{"value":"/workspace"}]})");
    QTest::newRow("escaped entries key")
        << QByteArray(R"({"kind":"cache","entri\u0065s":[{"value":"/usr/lib"}]})");
    QTest::newRow("byte order mark in a key") << QByteArray(
        "{\"kind\":\"cache\",\"\xEF\xBB\xBFz\":1,\"entries\":[{\"value\":\"/usr\"}]}");
    QTest::newRow("trailing comma") << QByteArray(R"({"kind":"cache","entries":[{},]})");
    QTest::newRow("missing element") << QByteArray(R"({"kind":"cache","entries":[,{}]})");
    QTest::newRow("bad element") << QByteArray(R"({"kind":"cache","entries":[{"a":}]})");
    QTest::newRow("two values in an element") << QByteArray(R"({"kind":"cache","entries":[1 2]})");
    QTest::newRow("unclosed") << QByteArray(R"({"kind":"cache","entries":[{"value":"x"})");
    QTest::newRow("garbage after") << QByteArray(R"({"kind":"cache","entries":[]} x)");
    QTest::newRow("entries not array") << QByteArray(R"({"kind":"cache","entries":{"a":[]}})");
    // Qt's parser takes a limited depth; an element is parsed at its own.
    for (const int depth : { 1020, 1021, 1022, 1023 }) {
        // The root object and the entries array add two levels, so 1022 brackets lie 1024 deep in
        // the reply and 1023 lie 1025 deep. Parsed by itself, an element would seem two levels
        // shallower than it is.
        const QByteArray element = QByteArray(depth, '[') + QByteArray(depth, ']');
        QTest::addRow("nested %d deep", depth)
            << QByteArray("{\"kind\":\"cache\",\"entries\":[" + element + "]}");
    }
}

// Entry by entry, the rewrite gives what the whole parse gives, accepted or not.
void CacheReplyTest::sameAsWholeParse()
{
    QFETCH(QByteArray, text);
    // Each way gets its own copy, as both rewrite in place. The verdicts are compared first and
    // then the bytes, which must agree after a refusal too.
    QByteArray byEntry = text;
    QByteArray whole = text;
    QCOMPARE(mapCacheReplyByEntry(hostPaths, byEntry), mapWholeCacheReply(hostPaths, whole));
    QCOMPARE(byEntry, whole);
}

// A random entry of the kind CMake writes, now and then with what only Qt
// takes: a number, a literal, an escape beyond the short ones, a byte beyond
// ASCII, a repeated key.
QByteArray randomEntry(QRandomGenerator &random)
{
    // The pieces are spelt as JSON string content, so "\\\"" is a backslash and a quote in the
    // reply. A new piece must be valid there by itself, because pieces are joined in any order.
    static const QList<QByteArray> pieces { "/usr/lib", "/usr/include/c++", "/workspace/src",
        "-L/usr/lib64 -I/usr/local/include", ";", " ", "x", "\\\"", "\\\\", "\\/", "\\b", "\\f",
        "\\n", "\\r", "\\t", "\x7f", "{[,:]}" };
    static const QList<QByteArray> rare { "\\u00e9", "\xC3\xA9", "\\ud83d\\ude00" };
    // Joins 0 to 5 pieces, each with a chance of 1 in 40 of being a rare one, so most strings stay
    // plain ASCII.
    const auto string = [&]() -> QByteArray {
        QByteArray text = "\"";
        for (int n = int(random.bounded(6)); n > 0; --n)
            text += random.bounded(40) == 0 ? rare.at(random.bounded(rare.size()))
                                            : pieces.at(random.bounded(pieces.size()));
        return text + '"';
    };
    QList<QByteArray> members { "\"name\":" + string(), "\"type\":\"PATH\"",
        "\"value\":" + string() };
    // Holds 0 to 2 properties. As n counts down, a comma follows only while another property is to
    // come.
    QByteArray properties = "\"properties\":[";
    for (int n = int(random.bounded(3)); n > 0; --n)
        properties += "{\"name\":\"HELPSTRING\",\"value\":" + string() + (n > 1 ? "}," : "}");
    members.append(properties + ']');
    // Four of the twelve draws add a member, so about a third of the entries hold something extra.
    // The nested one is still made of plain strings, objects and arrays.
    switch (random.bounded(12)) {
    case 0:
        members.append("\"n\":1.5");
        break;
    case 1:
        members.append("\"t\":true");
        break;
    case 2:
        // A second "value"; the shuffle below decides which of the two comes last.
        members.append("\"value\":\"again\"");
        break;
    case 3:
        members.append("\"o\":{\"a\":[],\"b\":{},\"c\":[[\"d\"],{}]}");
        break;
    default:
        break;
    }
    // In any order, as CMake's writer and a hand may put them.
    for (qsizetype i = members.size() - 1; i > 0; --i)
        members.swapItemsAt(i, qsizetype(random.bounded(quint32(i + 1))));
    return '{' + members.join(random.bounded(2) ? "," : ",\n\t\t\t") + '}';
}

// Elements of plain ASCII strings in objects and arrays are laid out without
// Qt's parser; each, and each near miss that Qt must take, comes out as the
// whole parse lays it out, entry by entry and streamed.
void CacheReplyTest::plainEntriesAsQtLaysThemOut_data()
{
    QTest::addColumn<QByteArray>("entries");
    QTest::addColumn<QString>("sysroot");
    const QString sysroot = hostPaths.sysrootPath;
    const QByteArray cmakeEntry = R"({"name":"CMAKE_C_FLAGS","properties":[{"name":"HELPSTRING",)"
                                  R"("value":"Flags"}],"type":"STRING","value":"-I/usr/include"})";
    QTest::newRow("an entry as CMake writes it") << cmakeEntry << sysroot;
    // The entry is plain ASCII but its new value is not, so the text that is put in matters as
    // much as the text that is read.
    QTest::newRow("a host path beyond ASCII")
        << cmakeEntry << QStringLiteral("/home/j\u00fcrgen/sysroot");
    QTest::newRow("keys out of order")
        << QByteArray(R"({"value":"/usr/lib","type":"PATH","properties":[],"name":"X"})")
        << sysroot;
    // DEL, 0x7F, is the last ASCII character, and JSON lets it stand unescaped.
    QTest::newRow("every short escape and DEL") << QByteArray(
        "{\"name\":\"E\",\"value\":\"q\\\"b\\\\s\\/b\\bf\\fn\\nr\\rt\\t\x7f/usr/lib\"}")
                                                << sysroot;
    QTest::newRow("empty and nested containers") << QByteArray(
        R"({"name":"N","value":"/usr/share","a":{},"b":[],"c":[{},[],"x",{"y":[["z"]]}]})")
                                                 << sysroot;
    // "value" is an array here, not a string, and "value2" merely begins like the key that is
    // mapped, so its path must stay.
    QTest::newRow("space around every token") << QByteArray(
        " {\n\t\"name\" :\t\"N\" ,\r\n \"value\" : [ \"x\" ] , \"value2\" : "
        "\"/workspace\" } ") << sysroot;
    QTest::newRow("a unicode escape")
        << QByteArray(R"({"name":"N","value":"\u00e9/usr/lib"})") << sysroot;
    QTest::newRow("a byte beyond ASCII")
        << QByteArray("{\"name\":\"N\",\"value\":\"\xC3\xA9/usr/lib\"}") << sysroot;
    QTest::newRow("a number") << QByteArray(R"({"name":"N","value":"/usr/lib","n":-0})") << sysroot;
    QTest::newRow("literals") << QByteArray(R"({"name":"N","value":"/usr/lib","t":true,"f":null})")
                              << sysroot;
    QTest::newRow("a name that is no string")
        << QByteArray(R"({"name":["N"],"value":"/usr/lib"})") << sysroot;
    // The path stands under "type", where it must not be mapped, and the entry has no value of its
    // own.
    QTest::newRow("no value") << QByteArray(R"({"name":"N","type":"/usr/lib"})") << sysroot;
    QTest::newRow("no name") << QByteArray(R"({"value":"/usr/lib"})") << sysroot;
    QTest::newRow("a repeated key")
        << QByteArray(R"({"name":"N","value":"/usr/lib","value":"/usr/include"})") << sysroot;
    // JSON wants characters below 0x20 escaped. The row claims no result of its own, only that all
    // ways do what the whole parse does with a raw one.
    QTest::newRow("a control character")
        << QByteArray("{\"name\":\"N\",\"value\":\"a\x01/usr/lib\"}") << sysroot;
    QTest::newRow("nested 20 deep") << QByteArray(
        R"({"name":"N","value":"/usr/lib","d":)" + QByteArray(20, '[') + QByteArray(20, ']') + '}')
                                    << sysroot;
    QTest::newRow("a trailing comma")
        << QByteArray(R"({"name":"N","value":"/usr/lib",})") << sysroot;
    QTest::newRow("a missing colon") << QByteArray(R"({"name" "N","value":"/usr/lib"})") << sysroot;
    // The fixed seed gives the same 40 rows of 50 entries on each run, so a row's number is enough
    // to find a failing text again.
    QRandomGenerator random(27);
    for (int row = 0; row < 40; ++row) {
        QByteArray entries;
        for (int n = 0; n < 50; ++n)
            entries += (n > 0 ? "," : "") + randomEntry(random);
        QTest::addRow("random entries %d", row) << entries << sysroot;
    }
}

void CacheReplyTest::plainEntriesAsQtLaysThemOut()
{
    QFETCH(QByteArray, entries);
    QFETCH(QString, sysroot);
    const MappingPaths paths { sysroot, hostPaths.workspacePath };
    // The entries go in twice, so each is also met after others of its kind and no result may
    // depend on being first in the array.
    const QByteArray text = R"({"kind":"cache","entries":[)" + entries + ',' + entries + "]}";
    QByteArray whole = text;
    const bool mapped = mapWholeCacheReply(paths, whole);
    QByteArray byEntry = text;
    QCOMPARE(mapCacheReplyByEntry(paths, byEntry), mapped);
    QCOMPARE(byEntry, whole);
    CacheReplyStream stream(paths);
    QByteArray streamed;
    // The whole text goes in as one piece, and the result of add() can be passed over because
    // finish() gives the verdict.
    stream.add(text, streamed);
    const Outcome outcome = stream.finish(streamed);
    // A refusal to stream counts as not mapped, so every row that the whole parse accepts must
    // also be streamed, not just left alone.
    QCOMPARE(outcome == Outcome::Mapped, mapped);
    if (mapped)
        QCOMPARE(streamed, whole);
}

// A reply of several megabytes is rewritten entry by entry, to the same bytes.
void CacheReplyTest::largeReply()
{
    QByteArray text = R"({"kind":"cache","entries":[)";
    // 5 << 20 is 5 MiB. Each round leaves a comma, which the empty object after the loop closes
    // off.
    for (int i = 0; text.size() < (5 << 20); ++i) {
        text += QByteArrayLiteral(R"({"name":"N)") + QByteArray::number(i)
            + R"(","type":"PATH","value":"/usr/include;/workspace/x"},)";
    }
    text += R"({}]})";
    QByteArray whole = text;
    QVERIFY(mapWholeCacheReply(hostPaths, whole));
    // Checks the measure itself: if the whole parse left the paths as they were, the comparisons
    // below could still agree with it.
    QVERIFY(whole.contains("/home/u/sysroot/usr/include;/home/u/proj/x"));
    // On one thread and on several, whose runs of entries are joined in order.
    for (const int threads : { 1, 3, 8 }) {
        QByteArray mapped = text;
        QVERIFY(mapCacheReply(hostPaths, mapped, threads));
        QCOMPARE(mapped, whole);
    }
}

void CacheReplyTest::stream_data()
{
    sameAsWholeParse_data();
    // Output keys are sorted, as layout() shows, and here the input already has that order. The
    // kind follows the entries, so it is not known while they are read.
    QTest::newRow("cmake order") << QByteArray(
        R"({"entries":[{"name":"A","value":"/usr/lib"}],"kind":"cache","version":{"major":2,"minor":0}})");
    QTest::newRow("kind last") << QByteArray(
        R"({"version":{"minor":0,"major":2},"entries":[{"value":"/usr/share/x","name":"A"}],"kind":"cache"})");
    QTest::newRow("members before entries sorting before it") << QByteArray(
        R"({"b":1,"a":{"x":"/usr/lib"},"kind":"cache","entries":[{"value":"/workspace"}],"z":[]})");
    QTest::newRow("members before entries sorting after it") << QByteArray(
        R"({"z":"/usr/lib","kind":"cache","version":{"major":2},"entries":[{"value":"/workspace"},{}]})");
    // "a" has to be written before "entries" but is read after them, when their output may already
    // have been handed out. This is one of the rows that may be refused.
    QTest::newRow("member after entries sorting before it")
        << QByteArray(R"({"kind":"cache","entries":[{"value":"/workspace"}],"a":1})");
    // The wrong kind turns up only after the entries, so the verdict has to be "not a cache reply"
    // even if something was written by then.
    QTest::newRow("not cache after entries")
        << QByteArray(R"({"entries":[{"name":"A","value":"/usr/lib"}],"kind":"codemodel"})");
    // This row and the next are not among those that may be refused, so the stream must settle on
    // the same "kind" as mapCacheReply does.
    QTest::newRow("kind twice, cache last")
        << QByteArray(R"({"kind":"index","entries":[{"value":"/usr/lib"}],"kind":"cache"})");
    QTest::newRow("kind twice, cache first")
        << QByteArray(R"({"kind":"cache","entries":[{"value":"/usr/lib"}],"kind":"index"})");
    QTest::newRow("string elements with brackets") << QByteArray(
        R"({"kind":"cache","entries":["],{","{\"[",{"name":"]","value":"/usr/lib,{\\"},"x"]})");
    QTest::newRow("unicode") << QByteArray(
        "{\"kind\":\"cache\",\"\xC3\xA9t\xC3\xA9\":\"\xE2\x82\xAC\",\"entries\":[{\"name\":"
        "\"Gr\xC3\xB6\xC3\x9F"
        "e\",\"value\":\"/workspace/\xF0\x9F\x98\x80\"}]}");
    QTest::newRow("scalar elements")
        << QByteArray(R"({"kind":"cache","entries":[1,-2.5e3,true,false,null,"/usr/lib"]})");
    QTest::newRow("spaces everywhere")
        << QByteArray(" {\n\t\"kind\" : \"cache\" ,\n \"entries\" :\n[\n 1 ,\t{ \"value\" : "
                      "\"/usr/lib\" }\n ]\n } \n");
    QTest::newRow("spaces only") << QByteArray(" \n\t ");
    QTest::newRow("empty root") << QByteArray("{}");
    QTest::newRow("empty array only") << QByteArray(R"({"entries":[]})");
    QTest::newRow("top level string") << QByteArray(R"("cache")");
    QTest::newRow("comma after the last member") << QByteArray(R"({"kind":"cache",})");
    QTest::newRow("missing colon") << QByteArray(R"({"kind":"cache","entries"[]})");
}

// Fed the text in pieces cut anywhere, the stream gives mapCacheReply's bytes
// or its refusal, on one thread and on several; it says that it cannot
// stream a text only where that text is not laid out for it.
void CacheReplyTest::stream()
{
    QFETCH(QByteArray, text);
    // These are row names from the data functions, and a renamed row has to be renamed here too.
    // Being listed permits a refusal without asking for one: if the stream does map such a text,
    // its bytes must still be right.
    static const QSet<QByteArray> unstreamable = {
        "truncated",
        "duplicate entries",
        "escaped entries key",
        "byte order mark in a key",
        "trailing comma",
        "missing element",
        "bad element",
        "two values in an element",
        "unclosed",
        "garbage after",
        "entries not array",
        "nested 1023 deep",
        "out of range number",
        "member after entries sorting before it",
        "comma after the last member",
        "missing colon",
    };
    const bool mayRefuse = unstreamable.contains(QTest::currentDataTag());
    // Every cut of a short text, random ones of a long one.
    QRandomGenerator random(27);
    QList<QList<qsizetype>> cuts;
    // Runs from 0 to the size inclusive, so that an empty first piece and an empty last piece are
    // tried as well.
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        // Texts under 400 bytes get every cut. A longer one keeps each cut with a chance of 400 in
        // its size: about 400 of the 2076 cuts of the 2075 bytes nested 1023 deep.
        if (text.size() < 400 || random.bounded(text.size()) < 400)
            cuts.append({ cut, text.size() });
    }
    for (const qsizetype largest : { 1, 3, 16 }) {
        // Pieces of at most one byte can be cut in just one way, so one list will do; the sizes 3
        // and 16 get 20 random lists each.
        for (int i = 0; i < (largest == 1 ? 1 : 20); ++i)
            cuts.append(randomCuts(text.size(), largest, random));
    }
    for (const int threads : { 1, 3 }) {
        // Worked out once for each thread count and then used for every cut.
        const Expected expected = expectedOf(text, threads);
        for (const QList<qsizetype> &ends : cuts)
            QVERIFY(sameAsMapCacheReply(text, expected, ends, threads, mayRefuse));
    }
}

// A reply of many megabytes, fed in random pieces, comes out as
// mapCacheReply gives it, while the stream holds no more than a small part
// of it at any time, whatever the threads.
void CacheReplyTest::largeStream()
{
    const QByteArray text = generatedReply(6 << 20);
    QRandomGenerator random(27);
    // One thread gives the measure for all the counts below, so the output must not depend on the
    // number of threads.
    const Expected expected = expectedOf(text, 1);
    QVERIFY(expected.mapped);
    for (const int threads : { 1, 2, 5 }) {
        // The limit checked below is 1.5 MiB for one thread, 2 MiB for two and 3.5 MiB for five.
        // All lie well under the 6 MiB of text, so a stream that gathered the whole reply would
        // fail.
        qsizetype peak = 0;
        QVERIFY(sameAsMapCacheReply(
            text, expected, randomCuts(text.size(), 256 << 10, random), threads, false, &peak));
        // A window of runs, a few hundred kilobytes each, whatever the text.
        QVERIFY2(peak < (threads + 2) * qsizetype(512 << 10), qPrintable(QString::number(peak)));
        // Pieces of 1 to 7 bytes make about one and a half million calls of add(), and cut through
        // keys, escapes and multi-byte characters all over the text.
        if (threads == 2)
            QVERIFY(sameAsMapCacheReply(
                text, expected, randomCuts(text.size(), 7, random), threads, false));
    }
}

// Gives a main() with a QCoreApplication, so the test needs no display. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(CacheReplyTest)
#include "cache_reply_test.moc"
