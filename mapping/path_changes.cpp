#include "path_changes.h"

#include "command_line.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>

#include <algorithm>
#include <utility>

namespace {

bool isSeparator(QChar c)
{
    switch (c.unicode()) {
    case u' ':
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u'"':
    case u';':
    case u',':
    case u'=':
        return true;
    default:
        return false;
    }
}

// The path flags after which the rules find a path, longest first where one
// starts another.
QStringView pathFlagAtStartOf(QStringView token)
{
    static const char16_t *const flags[]
        = { u"-idirafter", u"-isysroot", u"-isystem", u"-iquote", u"-I", u"-L", u"-F", u"-B" };
    for (const char16_t *flag : flags) {
        const QStringView view(flag);
        if (token.size() > view.size() && token.startsWith(view))
            return token.first(view.size());
    }
    return {};
}

QList<QStringView> tokensOf(QStringView text)
{
    QList<QStringView> tokens;
    qsizetype start = 0;
    const auto take = [&](qsizetype end) {
        if (end > start) {
            const QStringView token = text.sliced(start, end - start);
            const QStringView flag = pathFlagAtStartOf(token);
            if (!flag.isEmpty()) {
                tokens.append(flag);
                tokens.append(token.sliced(flag.size()));
            } else {
                tokens.append(token);
            }
        }
        start = end + 1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isSeparator(text.at(i)))
            take(i);
    }
    take(text.size());
    return tokens;
}

// The text from the start of `first` to the end of `last`, both in one string.
QString spanOf(QStringView first, QStringView last)
{
    return QStringView(first.data(), last.data() + last.size()).toString();
}

// Gathers the distinct changes of one file.
class Changes
{
public:
    explicit Changes(qsizetype kept) : m_kept(kept) { }

    void add(PathChange change)
    {
        QString key = change.before + QChar(0) + change.after;
        if (m_seen.contains(key))
            return;
        m_seen.insert(std::move(key));
        ++m_result.count;
        if (m_result.first.size() < m_kept)
            m_result.first.append(std::move(change));
    }

    void addStrings(QStringView before, QStringView after)
    {
        const QList<PathChange> changes = pathChangesInString(before, after);
        for (const PathChange &change : changes)
            add(change);
    }

    // A command line argument by argument, so that the quotes that a host path
    // with a space gets are not taken for part of a path.
    void addCommandLines(const QString &before, const QString &after)
    {
        const QList<ShellWord> from = shellWords(before);
        const QList<ShellWord> to = shellWords(after);
        if (from.size() != to.size())
            return addStrings(before, after);
        for (qsizetype i = 0; i < from.size(); ++i)
            addStrings(from.at(i).argument, to.at(i).argument);
    }

    void addWhole(const QJsonValue &before, const QJsonValue &after)
    {
        add({ textOf(before), textOf(after) });
    }

    void walk(const QJsonValue &before, const QJsonValue &after);

    PathChanges take() { return std::move(m_result); }

private:
    static QString textOf(const QJsonValue &value)
    {
        if (value.isString())
            return value.toString();
        // A scalar goes in an array to be written, whose brackets then go.
        const QByteArray text = value.isObject()
            ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
            : QJsonDocument(value.isArray() ? value.toArray() : QJsonArray { value })
                  .toJson(QJsonDocument::Compact);
        return value.isObject() || value.isArray()
            ? QString::fromUtf8(text)
            : QString::fromUtf8(text.mid(1, text.size() - 2));
    }

    void walkObjects(const QJsonObject &before, const QJsonObject &after);

    const qsizetype m_kept;
    QSet<QString> m_seen; // before and after, joined by a NUL
    PathChanges m_result;
};

void Changes::walk(const QJsonValue &before, const QJsonValue &after)
{
    if (before.type() != after.type())
        return addWhole(before, after);
    switch (before.type()) {
    case QJsonValue::String:
        return addStrings(before.toString(), after.toString());
    case QJsonValue::Array: {
        const QJsonArray from = before.toArray();
        const QJsonArray to = after.toArray();
        if (from.size() != to.size())
            return addWhole(from, to);
        for (qsizetype i = 0; i < from.size(); ++i)
            walk(from.at(i), to.at(i));
        return;
    }
    case QJsonValue::Object:
        return walkObjects(before.toObject(), after.toObject());
    default:
        if (before != after)
            addWhole(before, after);
        return;
    }
}

// Members of the same key are walked in step; keys that mapping changed (Qt
// keeps members sorted by key) are paired in order where as many are left on
// both sides.
void Changes::walkObjects(const QJsonObject &before, const QJsonObject &after)
{
    QJsonObject onlyBefore;
    QJsonObject onlyAfter;
    auto from = before.constBegin();
    auto to = after.constBegin();
    while (from != before.constEnd() || to != after.constEnd()) {
        if (to == after.constEnd() || (from != before.constEnd() && from.key() < to.key())) {
            onlyBefore.insert(from.key(), from.value());
            ++from;
        } else if (from == before.constEnd() || to.key() < from.key()) {
            onlyAfter.insert(to.key(), to.value());
            ++to;
        } else {
            if (isCommandLineName(from.key()) && from.value().isString() && to.value().isString())
                addCommandLines(from.value().toString(), to.value().toString());
            else
                walk(from.value(), to.value());
            ++from;
            ++to;
        }
    }
    if (onlyBefore.size() != onlyAfter.size())
        return addWhole(onlyBefore, onlyAfter);
    for (from = onlyBefore.constBegin(), to = onlyAfter.constBegin(); from != onlyBefore.constEnd();
         ++from, ++to) {
        addStrings(from.key(), to.key());
        walk(from.value(), to.value());
    }
}

} // namespace

QList<PathChange> pathChangesInString(QStringView before, QStringView after)
{
    QList<PathChange> changes;
    if (before == after)
        return changes;
    const QList<QStringView> from = tokensOf(before);
    const QList<QStringView> to = tokensOf(after);
    if (from.size() == to.size()) {
        for (qsizetype i = 0; i < from.size(); ++i) {
            if (from.at(i) != to.at(i))
                changes.append({ from.at(i).toString(), to.at(i).toString() });
        }
        // Only separators differ: the strings are the change.
        if (changes.isEmpty())
            changes.append({ before.toString(), after.toString() });
        return changes;
    }
    // Tokens equal at both ends are left out of the one change.
    const qsizetype shorter = std::min(from.size(), to.size());
    qsizetype head = 0;
    while (head < shorter && from.at(head) == to.at(head))
        ++head;
    qsizetype tail = 0;
    while (tail < shorter - head && from.at(from.size() - 1 - tail) == to.at(to.size() - 1 - tail))
        ++tail;
    if (head + tail == from.size() || head + tail == to.size())
        changes.append({ before.toString(), after.toString() });
    else
        changes.append({ spanOf(from.at(head), from.at(from.size() - 1 - tail)),
            spanOf(to.at(head), to.at(to.size() - 1 - tail)) });
    return changes;
}

PathChanges pathChangesBetween(const QByteArray &before, const QByteArray &after, qsizetype kept)
{
    Changes changes(kept);
    QJsonParseError beforeError;
    QJsonParseError afterError;
    const QJsonDocument from = QJsonDocument::fromJson(before, &beforeError);
    const QJsonDocument to = QJsonDocument::fromJson(after, &afterError);
    const bool parsed = beforeError.error == QJsonParseError::NoError
        && afterError.error == QJsonParseError::NoError && (from.isObject() || from.isArray())
        && (to.isObject() || to.isArray());
    // Carriage returns are no content: mapping drops them, and Windows writes
    // them back.
    if (!parsed) {
        changes.addStrings(
            QString::fromUtf8(before).remove(u'\r'), QString::fromUtf8(after).remove(u'\r'));
        return changes.take();
    }
    const auto rootOf = [](const QJsonDocument &document) {
        return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    };
    changes.walk(rootOf(from), rootOf(to));
    return changes.take();
}
