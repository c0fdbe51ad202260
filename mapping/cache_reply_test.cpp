#include "cache_reply.h"

#include <QJsonDocument>
#include <QTest>

namespace {

const MappingPaths hostPaths { QStringLiteral("/home/u/sysroot"), QStringLiteral("/home/u/proj") };

QJsonDocument parsed(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("not JSON: %s", qPrintable(error.errorString()));
    return document;
}

} // namespace

class CacheReplyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rejected_data();
    void rejected();
    void rewritten_data();
    void rewritten();
    void layout();
    void sameAsWholeParse_data();
    void sameAsWholeParse();
    void largeReply();
};

void CacheReplyTest::rejected_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not json") << QByteArray("kind: cache");
    QTest::newRow("truncated") << QByteArray(R"({"kind":"cache","entries":[)");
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
    QByteArray mapped = text;
    QVERIFY(!mapCacheReply(hostPaths, mapped));
    QCOMPARE(mapped, text);
}

void CacheReplyTest::rewritten_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("kind only") << QByteArray(R"({"kind":"cache"})")
                               << QByteArray(R"({"entries":[],"kind":"cache"})");
    QTest::newRow("entries object") << QByteArray(R"({"kind":"cache","entries":{"name":"X"}})")
                                    << QByteArray(R"({"entries":[],"kind":"cache"})");
    QTest::newRow("entries string") << QByteArray(R"({"kind":"cache","entries":"/usr/lib"})")
                                    << QByteArray(R"({"entries":[],"kind":"cache"})");
    QTest::newRow("elements not objects")
        << QByteArray(R"({"kind":"cache","entries":["/usr/lib",1,null,[2]]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"value":""},{"value":""},{"value":""},{"value":""}]})");
    QTest::newRow("values not strings")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"A"},{"name":"B","value":3},{"name":"C","value":true},{"name":"D","value":null}]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"A","value":""},{"name":"B","value":""},{"name":"C","value":""},{"name":"D","value":""}]})");
    QTest::newRow("exception honoured")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"LIB_INSTALL_DIR","value":"/usr/lib /usr/include"}]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"name":"LIB_INSTALL_DIR","value":"/usr/lib /home/u/sysroot/usr/include"}]})");
    QTest::newRow("missing name gets no exception")
        << QByteArray(
               R"({"kind":"cache","entries":[{"value":"/usr/lib"},{"name":7,"value":"/usr/lib"}]})")
        << QByteArray(
               R"({"kind":"cache","entries":[{"value":"/home/u/sysroot/usr/lib"},{"name":7,"value":"/home/u/sysroot/usr/lib"}]})");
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
    QCOMPARE(parsed(text), parsed(expected));
}

void CacheReplyTest::layout()
{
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
    QTest::newRow("numbers") << QByteArray(
        R"({"kind":"cache","entries":[{"n":12345678901234567890,"m":-1.50,"o":1E2,"value":""}]})");
    QTest::newRow("out of range number")
        << QByteArray(R"({"kind":"cache","entries":[{"n":1e400,"value":""}]})");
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
        const QByteArray element = QByteArray(depth, '[') + QByteArray(depth, ']');
        QTest::addRow("nested %d deep", depth)
            << QByteArray("{\"kind\":\"cache\",\"entries\":[" + element + "]}");
    }
}

// Entry by entry, the rewrite gives what the whole parse gives, accepted or not.
void CacheReplyTest::sameAsWholeParse()
{
    QFETCH(QByteArray, text);
    QByteArray byEntry = text;
    QByteArray whole = text;
    QCOMPARE(mapCacheReplyByEntry(hostPaths, byEntry), mapWholeCacheReply(hostPaths, whole));
    QCOMPARE(byEntry, whole);
}

// A reply of several megabytes is rewritten entry by entry, to the same bytes.
void CacheReplyTest::largeReply()
{
    QByteArray text = R"({"kind":"cache","entries":[)";
    for (int i = 0; text.size() < (5 << 20); ++i) {
        text += QByteArrayLiteral(R"({"name":"N)") + QByteArray::number(i)
            + R"(","type":"PATH","value":"/usr/include;/workspace/x"},)";
    }
    text += R"({}]})";
    QByteArray whole = text;
    QVERIFY(mapWholeCacheReply(hostPaths, whole));
    QVERIFY(whole.contains("/home/u/sysroot/usr/include;/home/u/proj/x"));
    // On one thread and on several, whose runs of entries are joined in order.
    for (const int threads : { 1, 3, 8 }) {
        QByteArray mapped = text;
        QVERIFY(mapCacheReply(hostPaths, mapped, threads));
        QCOMPARE(mapped, whole);
    }
}

QTEST_GUILESS_MAIN(CacheReplyTest)
#include "cache_reply_test.moc"
