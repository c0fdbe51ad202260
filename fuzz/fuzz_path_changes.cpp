// A dry run's changes from two texts given a piece at a time: the same
// however the texts are cut and interleaved, and, for two JSON texts of the
// same shape (the second the first as the rules map it), the count that the
// whole-document walk gives.
#include "fuzz_input.h"
#include "path_changes.h"
#include "rewrite_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>

#include <cstring>
#include <random>

namespace {

QByteArray shown(const PathChanges &changes)
{
    QString text = QString::number(changes.count);
    for (const PathChange &change : changes.first)
        text += u'\n' + change.before + u" -> " + change.after;
    return text.toUtf8();
}

// The changes with both texts cut at random (pieces of 0 to 64 bytes) and
// given in a random interleaving.
PathChanges streamed(const QByteArray &before, const QByteArray &after, std::minstd_rand &random)
{
    PathChangeStream stream(8);
    qsizetype from = 0;
    qsizetype to = 0;
    const auto give = [&](const QByteArray &text, qsizetype &at, bool isBefore) {
        const qsizetype length = std::min(qsizetype(random() % 65), text.size() - at);
        // A buffer of its own, overwritten once given, so that a view kept of
        // it shows.
        QByteArray piece = text.mid(at, length);
        piece.detach();
        if (isBefore)
            stream.addBefore(piece);
        else
            stream.addAfter(piece);
        piece.fill('"');
        at += length;
    };
    while (from < before.size() || to < after.size()) {
        if (to == after.size() || (from < before.size() && random() % 2 == 0))
            give(before, from, true);
        else
            give(after, to, false);
    }
    return stream.finish();
}

PathChanges inOnePiece(const QByteArray &before, const QByteArray &after)
{
    PathChangeStream stream(8);
    stream.addBefore(before);
    stream.addAfter(after);
    return stream.finish();
}

// The strings of a JSON text as it spells them, duplicate keys included.
qsizetype stringsIn(const QByteArray &text)
{
    qsizetype strings = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (inString && text.at(i) == '\\')
            ++i;
        else if (text.at(i) == '"' && !(inString = !inString))
            ++strings;
    }
    return strings;
}

// The strings of a parsed value, keys included; false where the two differ in
// anything but what their strings say.
bool sameShape(const QJsonValue &a, const QJsonValue &b, qsizetype &strings)
{
    if (a.type() != b.type())
        return false;
    if (a.isString()) {
        ++strings;
        return true;
    }
    if (a.isArray()) {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!sameShape(x.at(i), y.at(i), strings))
                return false;
        }
        return true;
    }
    if (a.isObject()) {
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.constBegin(); it != x.constEnd(); ++it) {
            ++strings;
            if (!sameShape(it.value(), y.value(it.key()), strings))
                return false;
        }
        return true;
    }
    return a == b;
}

// Whether every backslash in a string of `text` starts an escape that JSON
// has. Qt also takes a backslash before any other byte, as that byte alone,
// where the rules and the stream read a lone backslash: not JSON, and no case
// for the two to agree on.
bool escapesAreJson(const QByteArray &text)
{
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (inString && c == '\\') {
            if (++i == text.size() || text.at(i) == '\0' || !std::strchr("\"\\/bfnrtu", text.at(i)))
                return false;
        } else if (c == '"') {
            inString = !inString;
        }
    }
    return true;
}

// Both texts JSON of the same shape, no key twice in an object: where the
// stream and the whole-document walk must agree on the count.
bool comparable(const QByteArray &before, const QByteArray &after)
{
    if (!escapesAreJson(before) || !escapesAreJson(after))
        return false;
    QJsonParseError error;
    const QJsonDocument from = QJsonDocument::fromJson(before, &error);
    if (error.error != QJsonParseError::NoError || !(from.isObject() || from.isArray()))
        return false;
    const QJsonDocument to = QJsonDocument::fromJson(after, &error);
    if (error.error != QJsonParseError::NoError || !(to.isObject() || to.isArray()))
        return false;
    const auto rootOf = [](const QJsonDocument &document) {
        return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    };
    qsizetype strings = 0;
    return sameShape(rootOf(from), rootOf(to), strings) && strings == stringsIn(before)
        && strings == stringsIn(after);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input = splitFuzzInput(data, size);
    // The rules take valid UTF-8, as the pass gives them.
    const QByteArray before = QString::fromUtf8(input.rest).toUtf8();
    QByteArray after = before;
    mapReplyUtf8(input.paths, after);

    const PathChanges whole = inOnePiece(before, after);
    std::minstd_rand random(std::minstd_rand::result_type(size) + 1);
    for (int round = 0; round < 4; ++round) {
        const PathChanges cut = streamed(before, after, random);
        if (cut.count != whole.count || !(cut.first == whole.first))
            fuzzFailure("the changes differ with the texts cut", shown(whole), shown(cut));
    }
    if (comparable(before, after)) {
        const PathChanges walked = pathChangesBetween(before, after, 8);
        if (walked.count != whole.count)
            fuzzFailure("the stream counts otherwise than the whole-document walk", shown(walked),
                shown(whole));
    }
    return 0;
}
