// The cache rewrite of a whole reply, one entry at a time: it gives byte for
// byte what the rewrite of the whole parsed document gives; a rejected text
// stays byte for byte, an accepted one parses again and differs only in the
// entries' values, each of which is the cache rule set applied to the old one.
#include "cache_reply.h"
#include "fuzz_input.h"
#include "rewrite_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

QByteArray toText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The document with every entry's value taken out. What the rewrite reads as
// empty (no array, an element that is no object) is made empty here too.
QJsonObject maskedValues(QJsonObject root)
{
    QJsonArray entries = root.value(u"entries").toArray();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        QJsonObject entry = it->toObject();
        entry.remove(u"value");
        *it = entry;
    }
    root[u"entries"] = entries;
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzInput input = splitFuzzInput(data, size);
    QByteArray text = input.rest;
    // On two threads where the entries are many, so that joining their runs
    // is held to the whole parse too.
    const bool accepted = mapCacheReplyByEntry(input.paths, text, 2);
    QByteArray wholeText = input.rest;
    if (mapWholeCacheReply(input.paths, wholeText) != accepted)
        fuzzFailure("the whole parse decides otherwise", wholeText, text);
    if (wholeText != text)
        fuzzFailure("the whole parse gives other bytes", wholeText, text);
    if (!accepted) {
        if (text != input.rest)
            fuzzFailure("a rejected reply was changed", input.rest, text);
        return 0;
    }
    // Qt's parser drops a U+FEFF that starts a key and leaves that object out of
    // key order, so lookups in it disagree with one another: such a document
    // cannot be held to anything here, only run for crashes.
    if (input.rest.indexOf("\xEF\xBB\xBF") > 0)
        return 0;

    const QJsonObject before = QJsonDocument::fromJson(input.rest).object();
    if (before.value(u"kind") != QJsonValue(QStringLiteral("cache")))
        fuzzFailure("accepted a reply whose kind is not \"cache\"", input.rest, text);
    QJsonParseError error;
    const QJsonDocument afterDocument = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !afterDocument.isObject())
        fuzzFailure("the rewritten reply does not parse", input.rest, text);
    const QJsonObject after = afterDocument.object();

    if (maskedValues(before) != maskedValues(after))
        fuzzFailure("more than the values changed", toText(maskedValues(before)),
            toText(maskedValues(after)));

    const QJsonArray oldEntries = before.value(u"entries").toArray();
    const QJsonArray newEntries = after.value(u"entries").toArray();
    for (qsizetype i = 0; i < oldEntries.size(); ++i) {
        const QJsonObject entry = oldEntries.at(i).toObject();
        QString expected = entry.value(u"value").toString();
        mapCacheValue(input.paths, entry.value(u"name").toString(), expected);
        const QJsonValue actual = newEntries.at(i).toObject().value(u"value");
        if (actual != QJsonValue(expected))
            fuzzFailure("an entry's value is not the mapped old value", expected.toUtf8(),
                actual.toString().toUtf8());
    }
    return 0;
}
