#include "cache_reply.h"

#include "ordered_work.h"
#include "rewrite_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <optional>

namespace {

// The rewrite of one element of "entries", as an object.
QJsonObject mappedEntry(const MappingPaths &paths, const QJsonValue &element)
{
    QJsonObject entry = element.toObject();
    const QString name = entry.value(QLatin1StringView("name")).toString();
    QString value = entry.value(QLatin1StringView("value")).toString();
    mapCacheValue(paths, name, value);
    entry[QLatin1StringView("value")] = value;
    return entry;
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Finds where the JSON values of a text begin and end, without judging them:
// on valid JSON every position it gives is right, and on anything else it
// stays within the text. Qt's parser judges every piece it finds.
class ValueScanner
{
public:
    explicit ValueScanner(QByteArrayView text) : m_text(text) { }

    qsizetype skipSpace(qsizetype at) const
    {
        while (at < m_text.size() && isJsonSpace(m_text[at]))
            ++at;
        return at;
    }

    bool startsAt(qsizetype at, char c) const { return at < m_text.size() && m_text[at] == c; }

    // The end of the string that opens at `at`, past its closing quote.
    std::optional<qsizetype> stringEnd(qsizetype at) const
    {
        for (++at; at < m_text.size(); ++at) {
            if (m_text[at] == '\\')
                ++at;
            else if (m_text[at] == '"')
                return at + 1;
        }
        return std::nullopt;
    }

    // The end of the value that begins at `at`.
    std::optional<qsizetype> valueEnd(qsizetype at) const
    {
        if (startsAt(at, '"'))
            return stringEnd(at);
        int depth = 0;
        while (at < m_text.size()) {
            const char c = m_text[at];
            if (c == '"') {
                const auto end = stringEnd(at);
                if (!end)
                    return std::nullopt;
                at = *end;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    break;
                if (--depth == 0)
                    return at + 1;
            } else if (depth == 0 && (c == ',' || isJsonSpace(c))) {
                break;
            }
            ++at;
        }
        return depth == 0 ? std::optional<qsizetype>(at) : std::nullopt;
    }

private:
    QByteArrayView m_text;
};

// Where the root's "entries" array lies: the text between its brackets, and
// its elements in order.
struct EntriesArray
{
    qsizetype contentStart = 0;
    qsizetype contentEnd = 0;
    QList<QByteArrayView> elements;
};

// The root's one "entries" member, when it is an array and every root key is
// written without escapes, so that "entries" cannot hide under another
// spelling. Nothing otherwise.
std::optional<EntriesArray> findEntries(QByteArrayView text)
{
    const ValueScanner scan(text);
    qsizetype at = scan.skipSpace(0);
    if (!scan.startsAt(at, '{'))
        return std::nullopt;
    std::optional<EntriesArray> found;
    at = scan.skipSpace(at + 1);
    while (scan.startsAt(at, '"')) {
        const auto keyEnd = scan.stringEnd(at);
        if (!keyEnd)
            return std::nullopt;
        const QByteArrayView key = text.sliced(at + 1, *keyEnd - at - 2);
        if (key.contains('\\'))
            return std::nullopt;
        at = scan.skipSpace(*keyEnd);
        if (!scan.startsAt(at, ':'))
            return std::nullopt;
        at = scan.skipSpace(at + 1);
        if (key == "entries") {
            if (found || !scan.startsAt(at, '['))
                return std::nullopt;
            found.emplace();
            found->contentStart = at + 1;
            at = scan.skipSpace(at + 1);
            while (!scan.startsAt(at, ']')) {
                const auto end = scan.valueEnd(at);
                if (!end || *end == at)
                    return std::nullopt;
                found->elements.append(text.sliced(at, *end - at));
                at = scan.skipSpace(*end);
                // Only this part of the text is not judged by Qt: a comma
                // stands between two elements and nowhere else.
                if (scan.startsAt(at, ',')) {
                    at = scan.skipSpace(at + 1);
                    if (scan.startsAt(at, ']'))
                        return std::nullopt;
                } else if (!scan.startsAt(at, ']')) {
                    return std::nullopt;
                }
            }
            found->contentEnd = at;
            ++at;
        } else {
            const auto end = scan.valueEnd(at);
            if (!end)
                return std::nullopt;
            at = *end;
        }
        at = scan.skipSpace(at);
        if (scan.startsAt(at, ','))
            at = scan.skipSpace(at + 1);
    }
    return found;
}

// `layout` with `prefix` and `suffix` taken off, or nothing when it lacks them.
std::optional<QByteArrayView> between(
    QByteArrayView layout, QByteArrayView prefix, QByteArrayView suffix)
{
    if (!layout.startsWith(prefix) || !layout.endsWith(suffix)
        || layout.size() < prefix.size() + suffix.size())
        return std::nullopt;
    return layout.sliced(prefix.size(), layout.size() - prefix.size() - suffix.size());
}

// The cache rewrite one entry at a time: only the root, without its entries,
// and one entry are ever parsed at once, so memory stays near the size of the
// text and its rewrite. Each piece is parsed by Qt and laid out by Qt at the
// depth it has in the whole document, which gives the whole document's bytes.
// Nothing when the text is not laid out so that this holds; the whole parse
// then decides.
// Appends the laid-out elements first ... last - 1 to `out`, each followed by
// its separator; false when one of them does not come apart as it must.
bool appendMappedElements(const MappingPaths &paths, const QList<QByteArrayView> &elements,
    qsizetype first, qsizetype last, QByteArray &out)
{
    // An element stands at depth two, inside the root and "entries".
    static constexpr QByteArrayView elementOpen = "{\"e\":[";
    static constexpr QByteArrayView elementLayoutPrefix = "{\n    \"e\": [\n";
    static constexpr QByteArrayView elementLayoutSuffix = "\n    ]\n}\n";
    QByteArray wrapped;
    QJsonParseError error;
    for (qsizetype i = first; i < last; ++i) {
        wrapped.clear();
        wrapped += elementOpen;
        wrapped += elements[i];
        wrapped += "]}";
        const QJsonArray one = QJsonDocument::fromJson(wrapped, &error)
                                   .object()
                                   .value(QLatin1StringView("e"))
                                   .toArray();
        if (error.error != QJsonParseError::NoError || one.size() != 1)
            return false;
        const QJsonObject entry = mappedEntry(paths, one.first());
        const QByteArray layout
            = QJsonDocument(QJsonObject { { QStringLiteral("e"), QJsonArray { entry } } }).toJson();
        const auto element = between(layout, elementLayoutPrefix, elementLayoutSuffix);
        if (!element)
            return false;
        out += *element;
        out += i + 1 < elements.size() ? ",\n" : "\n";
    }
    return true;
}

// appendMappedElements() over all of `elements`, in runs of consecutive
// elements on `threads` threads, each run joined to `out` as soon as it and
// those before it are done: the same bytes as one run, and no more than
// `threads` runs' output waiting at once, so the peak stays near one copy.
bool appendMappedElementsInParallel(
    const MappingPaths &paths, const QList<QByteArrayView> &elements, int threads, QByteArray &out)
{
    // Below this, a thread costs more than it saves.
    constexpr qsizetype elementsPerRun = 4096;
    const qsizetype count = elements.size();
    const int runs = int(std::max<qsizetype>(1, count / elementsPerRun));
    if (runs == 1 || threads <= 1)
        return appendMappedElements(paths, elements, 0, count, out);
    OrderedWork<std::optional<QByteArray>> work(runs, threads, threads, [&](int run) {
        QByteArray part;
        if (!appendMappedElements(
                paths, elements, count * run / runs, count * (run + 1) / runs, part))
            return std::optional<QByteArray>();
        return std::optional<QByteArray>(std::move(part));
    });
    for (int run = 0; run < runs; ++run) {
        const std::optional<QByteArray> part = work.take(run);
        if (!part)
            return false;
        out += *part;
    }
    return true;
}

std::optional<QByteArray> mappedByEntry(
    const MappingPaths &paths, const QByteArray &text, int threads)
{
    const std::optional<EntriesArray> entries = findEntries(text);
    if (!entries)
        return std::nullopt;
    const QByteArrayView all(text);
    const QByteArray skeleton
        = all.first(entries->contentStart).toByteArray() + all.sliced(entries->contentEnd);
    // Qt's parser drops a U+FEFF that starts a key and then leaves the object
    // out of key order; only the whole parse can say what it makes of that.
    if (skeleton.contains("\xEF\xBB\xBF"))
        return std::nullopt;
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(skeleton, &error).object();
    if (error.error != QJsonParseError::NoError
        || root.value(QLatin1StringView("kind")) != QJsonValue(QLatin1StringView("cache"))
        || root.value(QLatin1StringView("entries")) != QJsonArray())
        return std::nullopt;

    // Every member of the root stands at depth one.
    static constexpr QByteArrayView memberLayoutPrefix = "{\n";
    static constexpr QByteArrayView memberLayoutSuffix = "\n}\n";

    QByteArray out;
    out.reserve(text.size() + text.size() / 2);
    out += "{\n";
    bool firstMember = true;
    for (auto member = root.begin(); member != root.end(); ++member) {
        if (!firstMember)
            out += ",\n";
        firstMember = false;
        if (member.key() != QLatin1StringView("entries")) {
            const QByteArray layout
                = QJsonDocument(QJsonObject { { member.key(), member.value() } }).toJson();
            const auto line = between(layout, memberLayoutPrefix, memberLayoutSuffix);
            if (!line)
                return std::nullopt;
            out += *line;
            continue;
        }
        out += "    \"entries\": [\n";
        if (!appendMappedElementsInParallel(paths, entries->elements, threads, out))
            return std::nullopt;
        out += "    ]";
    }
    out += "\n}\n";
    return out;
}

} // namespace

bool mapCacheReply(const MappingPaths &paths, QByteArray &text, int threads)
{
    // Below this size the whole parse, which is faster, stays within 50 MB.
    constexpr qsizetype wholeParseBytes = 4 << 20;
    return text.size() < wholeParseBytes ? mapWholeCacheReply(paths, text)
                                         : mapCacheReplyByEntry(paths, text, threads);
}

bool mapCacheReplyByEntry(const MappingPaths &paths, QByteArray &text, int threads)
{
    std::optional<QByteArray> mapped = mappedByEntry(paths, text, threads);
    if (!mapped)
        return mapWholeCacheReply(paths, text);
    text = std::move(*mapped);
    return true;
}

bool mapWholeCacheReply(const MappingPaths &paths, QByteArray &text)
{
    QJsonDocument document = QJsonDocument::fromJson(text);
    QJsonObject root = document.object();
    if (root.value(QLatin1StringView("kind")) != QJsonValue(QLatin1StringView("cache")))
        return false;

    QJsonArray entries = root.value(QLatin1StringView("entries")).toArray();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        *it = mappedEntry(paths, *it);
    root[QLatin1StringView("entries")] = entries;
    document.setObject(root);
    text = document.toJson(QJsonDocument::Indented);
    return true;
}
