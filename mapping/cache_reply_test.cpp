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

QTEST_GUILESS_MAIN(CacheReplyTest)
#include "cache_reply_test.moc"
