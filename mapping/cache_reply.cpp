#include "cache_reply.h"

#include "byte_words.h"
#include "ordered_work.h"
#include "rewrite_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

// What ends a run of string bytes: a quote or a backslash.
quint64 markedInStrings(quint64 word)
{
    return zeroBytes(word ^ eachByte('"')) | zeroBytes(word ^ eachByte('\\'));
}

// What a value nested in brackets can change at: a quote or a bracket. With
// the case bit set, '[' and ']' read as '{' and '}', and no other byte does.
quint64 markedInBrackets(quint64 word)
{
    const quint64 folded = word | eachByte(0x20);
    return zeroBytes(word ^ eachByte('"')) | zeroBytes(folded ^ eachByte('{'))
        | zeroBytes(folded ^ eachByte('}'));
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

// Each piece of the one-entry-at-a-time rewrite is parsed by Qt and laid out
// by Qt at the depth it has in the whole document, which gives the whole
// document's bytes.

// Appends the layout of the root's member `key`, which stands at depth one.
bool appendMemberLayout(const QString &key, const QJsonValue &value, QByteArray &out)
{
    static constexpr QByteArrayView memberLayoutPrefix = "{\n";
    static constexpr QByteArrayView memberLayoutSuffix = "\n}\n";
    const QByteArray layout = QJsonDocument(QJsonObject { { key, value } }).toJson();
    const auto line = between(layout, memberLayoutPrefix, memberLayoutSuffix);
    if (!line)
        return false;
    out += *line;
    return true;
}

// The entries that CMake writes hold only strings of printable ASCII, in
// objects and arrays. Such an element is parsed and laid out here, as Qt
// would lay it out at depth two, at a fraction of Qt's cost; any other (a
// number, a literal, a \u escape, a byte beyond ASCII, a repeated key, deep
// nesting, invalid JSON) is left to Qt.
struct PlainValue
{
    enum class Kind
    {
        String,
        Object,
        Array
    };
    Kind kind = Kind::String;
    QByteArray text; // a string's bytes, unescaped
    std::vector<std::pair<QByteArray, PlainValue>> members; // by key, as Qt orders them
    std::vector<PlainValue> elements;
};

class PlainParser
{
public:
    explicit PlainParser(QByteArrayView text) : m_text(text) { }

    // The whole text, with space around it, as one value.
    bool parse(PlainValue &value)
    {
        skipSpace();
        if (!parseValue(value, 0))
            return false;
        skipSpace();
        return m_at == m_text.size();
    }

private:
    // Deeper than CMake nests, shallow enough for the stack.
    static constexpr int mostDepth = 16;

    char next() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }

    void skipSpace()
    {
        while (m_at < m_text.size() && isJsonSpace(m_text[m_at]))
            ++m_at;
    }

    bool parseValue(PlainValue &value, int depth)
    {
        switch (next()) {
        case '"':
            value.kind = PlainValue::Kind::String;
            return parseString(value.text);
        case '{':
            return depth < mostDepth && parseObject(value, depth + 1);
        case '[':
            return depth < mostDepth && parseArray(value, depth + 1);
        default:
            return false;
        }
    }

    bool parseString(QByteArray &out)
    {
        ++m_at; // the opening quote
        const qsizetype end = m_text.size();
        for (;;) {
            const qsizetype start = m_at;
            while (m_at < end && m_text[m_at] != '"' && m_text[m_at] != '\\'
                && uchar(m_text[m_at]) >= 0x20 && uchar(m_text[m_at]) < 0x80)
                ++m_at;
            out.append(m_text.sliced(start, m_at - start));
            if (m_at == end)
                return false;
            const char c = m_text[m_at++];
            if (c == '"')
                return true;
            if (c != '\\' || m_at == end)
                return false; // a control character, or a byte beyond ASCII
            switch (m_text[m_at++]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                return false;
            }
        }
    }

    bool parseObject(PlainValue &value, int depth)
    {
        value.kind = PlainValue::Kind::Object;
        ++m_at;
        skipSpace();
        if (next() == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            QByteArray key;
            if (next() != '"' || !parseString(key))
                return false;
            skipSpace();
            if (next() != ':')
                return false;
            ++m_at;
            skipSpace();
            PlainValue member;
            if (!parseValue(member, depth))
                return false;
            value.members.emplace_back(std::move(key), std::move(member));
            skipSpace();
            const char after = next();
            ++m_at;
            if (after == '}')
                break;
            if (after != ',')
                return false;
            skipSpace();
        }
        auto &members = value.members;
        std::sort(members.begin(), members.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
        return std::adjacent_find(members.begin(), members.end(), [](const auto &a, const auto &b) {
            return a.first == b.first;
        }) == members.end();
    }

    bool parseArray(PlainValue &value, int depth)
    {
        value.kind = PlainValue::Kind::Array;
        ++m_at;
        skipSpace();
        if (next() == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            value.elements.emplace_back();
            if (!parseValue(value.elements.back(), depth))
                return false;
            skipSpace();
            const char after = next();
            ++m_at;
            if (after == ']')
                return true;
            if (after != ',')
                return false;
            skipSpace();
        }
    }

    QByteArrayView m_text;
    qsizetype m_at = 0;
};

// The letter of Qt's short escape of `c`, or 0 where it writes \u00XX.
char shortEscapeOf(char c)
{
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    default:
        return 0;
    }
}

// A string of ASCII as Qt's writer escapes it.
void appendPlainString(QByteArrayView text, QByteArray &out)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    out += '"';
    qsizetype plain = 0; // where the bytes not yet appended begin
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (uchar(c) >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.sliced(plain, i - plain));
        plain = i + 1;
        out += '\\';
        if (const char letter = shortEscapeOf(c)) {
            out += letter;
        } else {
            out += "u00";
            out += hexDigits[uchar(c) >> 4];
            out += hexDigits[uchar(c) & 0xf];
        }
    }
    out.append(text.sliced(plain));
    out += '"';
}

// Qt's indented layout of `value` at `depth`, from its first bracket or quote.
void appendPlainValue(const PlainValue &value, int depth, QByteArray &out)
{
    const qsizetype inner = 4 * (depth + 1);
    switch (value.kind) {
    case PlainValue::Kind::String:
        appendPlainString(value.text, out);
        return;
    case PlainValue::Kind::Object:
        out += "{\n";
        for (std::size_t i = 0; i < value.members.size(); ++i) {
            if (i > 0)
                out += ",\n";
            out.append(inner, ' ');
            appendPlainString(value.members[i].first, out);
            out += ": ";
            appendPlainValue(value.members[i].second, depth + 1, out);
        }
        if (!value.members.empty())
            out += '\n';
        out.append(4 * depth, ' ');
        out += '}';
        return;
    case PlainValue::Kind::Array:
        out += "[\n";
        for (std::size_t i = 0; i < value.elements.size(); ++i) {
            if (i > 0)
                out += ",\n";
            out.append(inner, ' ');
            appendPlainValue(value.elements[i], depth + 1, out);
        }
        if (!value.elements.empty())
            out += '\n';
        out.append(4 * depth, ' ');
        out += ']';
        return;
    }
}

// The member `key` of a plain object, or null.
PlainValue *plainMember(PlainValue &object, QByteArrayView key)
{
    const auto found = std::lower_bound(object.members.begin(), object.members.end(), key,
        [](const auto &member, QByteArrayView k) { return QByteArrayView(member.first) < k; });
    return found != object.members.end() && QByteArrayView(found->first) == key ? &found->second
                                                                                : nullptr;
}

// mappedEntry() of a plain element laid out at depth two, as
// appendMappedElements() lays it out through Qt; false, with `out` as it was,
// where the element is not plain or its mapped value is not ASCII.
bool appendPlainMappedElement(const MappingPaths &paths, QByteArrayView element, QByteArray &out)
{
    PlainValue entry;
    if (!PlainParser(element).parse(entry) || entry.kind != PlainValue::Kind::Object)
        return false;
    PlainValue *name = plainMember(entry, "name");
    PlainValue *value = plainMember(entry, "value");
    if (!name || !value || name->kind != PlainValue::Kind::String
        || value->kind != PlainValue::Kind::String)
        return false;
    QString mapped = QString::fromLatin1(value->text);
    mapCacheValue(paths, QString::fromLatin1(name->text), mapped);
    if (std::any_of(mapped.cbegin(), mapped.cend(), [](QChar c) { return c.unicode() >= 0x80; }))
        return false;
    value->text = mapped.toLatin1();
    out.append(8, ' ');
    appendPlainValue(entry, 2, out);
    return true;
}

// Appends the laid-out elements first ... last - 1 of "entries" to `out`,
// each preceded by its separator unless it is the array's first
// (`afterOthers` false and the first here); false when one of them does not
// come apart as it must.
bool appendMappedElements(const MappingPaths &paths, const QList<QByteArrayView> &elements,
    qsizetype first, qsizetype last, bool afterOthers, QByteArray &out)
{
    // An element stands at depth two, inside the root and "entries".
    static constexpr QByteArrayView elementOpen = "{\"e\":[";
    static constexpr QByteArrayView elementLayoutPrefix = "{\n    \"e\": [\n";
    static constexpr QByteArrayView elementLayoutSuffix = "\n    ]\n}\n";
    QByteArray wrapped;
    QJsonParseError error;
    for (qsizetype i = first; i < last; ++i) {
        if (i > first || afterOthers)
            out += ",\n";
        if (appendPlainMappedElement(paths, elements[i], out))
            continue;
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
    }
    return true;
}

// Around the elements: the array's closing bracket follows a line feed after
// the last element, if any.
constexpr QByteArrayView entriesOpening = "    \"entries\": [\n";
constexpr QByteArrayView closingBracket = "    ]";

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
        return appendMappedElements(paths, elements, 0, count, false, out);
    OrderedWork<std::optional<QByteArray>> work(runs, threads, threads, [&](int run) {
        QByteArray part;
        const qsizetype first = count * run / runs;
        if (!appendMappedElements(
                paths, elements, first, count * (run + 1) / runs, first > 0, part))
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

// Qt's parser drops a U+FEFF that starts a key and then leaves the object out
// of key order; only the whole parse can say what it makes of that.
bool mayHoldByteOrderMark(QByteArrayView skeleton)
{
    return skeleton.contains("\xEF\xBB\xBF");
}

// The cache rewrite one entry at a time: only the root, without its entries,
// and one entry are ever parsed at once, so memory stays near the size of the
// text and its rewrite. Nothing when the text is not laid out so that this
// holds; the whole parse then decides.
std::optional<QByteArray> mappedByEntry(
    const MappingPaths &paths, const QByteArray &text, int threads)
{
    const std::optional<EntriesArray> entries = findEntries(text);
    if (!entries)
        return std::nullopt;
    const QByteArrayView all(text);
    const QByteArray skeleton
        = all.first(entries->contentStart).toByteArray() + all.sliced(entries->contentEnd);
    if (mayHoldByteOrderMark(skeleton))
        return std::nullopt;
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(skeleton, &error).object();
    if (error.error != QJsonParseError::NoError
        || root.value(QLatin1StringView("kind")) != QJsonValue(QLatin1StringView("cache"))
        || root.value(QLatin1StringView("entries")) != QJsonArray())
        return std::nullopt;

    QByteArray out;
    out.reserve(text.size() + text.size() / 2);
    out += "{\n";
    bool firstMember = true;
    for (auto member = root.begin(); member != root.end(); ++member) {
        if (!firstMember)
            out += ",\n";
        firstMember = false;
        if (member.key() != QLatin1StringView("entries")) {
            if (!appendMemberLayout(member.key(), member.value(), out))
                return std::nullopt;
            continue;
        }
        out += entriesOpening;
        if (!appendMappedElementsInParallel(paths, entries->elements, threads, out))
            return std::nullopt;
        if (!entries->elements.isEmpty())
            out += "\n";
        out += closingBracket;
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

namespace {

// A run of consecutive elements of "entries", copied out of the stream.
struct ElementRun
{
    QByteArray text;
    QList<qsizetype> ends; // where each element ends in `text`
    bool afterOthers = false; // elements came before it in the array

    qsizetype heldBytes() const
    {
        return text.capacity() + ends.capacity() * qsizetype(sizeof(qsizetype));
    }
};

bool appendMappedRun(const MappingPaths &paths, const ElementRun &run, QByteArray &out)
{
    QList<QByteArrayView> elements;
    elements.reserve(run.ends.size());
    qsizetype start = 0;
    for (const qsizetype end : run.ends) {
        elements.append(QByteArrayView(run.text).sliced(start, end - start));
        start = end;
    }
    return appendMappedElements(paths, elements, 0, elements.size(), run.afterOthers, out);
}

// Runs rewritten on threads and handed back in the order they came, with no
// more than `window` of them queued, under way or waiting to be taken. The
// caller, which reads the text, is one of the `threads`: while the window is
// full it rewrites queued runs itself, so that it never waits idle while
// there is work, and on one thread every run is rewritten as it comes.
class RunPipeline
{
public:
    RunPipeline(const MappingPaths &paths, int threads)
        : m_paths(paths), m_threads(std::max(1, threads)), m_window(2 * size_t(m_threads) + 2)
    { }

    ~RunPipeline()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
        }
        m_workable.notify_all();
        for (std::thread &thread : m_workers)
            thread.join();
    }

    // Queues `run`, appending to `out` what is done in order before it; waits
    // while the window is full. False once a run did not come apart. A reply
    // of one run, the `last`, costs no thread.
    bool add(ElementRun run, bool last, QByteArray &out)
    {
        if (m_threads == 1 || (last && m_workers.empty()))
            return appendMappedRun(m_paths, run, out);
        if (m_workers.empty()) {
            for (int i = 1; i < m_threads; ++i)
                m_workers.emplace_back([this] { work(); });
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_slots.push_back(std::make_unique<Slot>());
            m_slots.back()->run = std::move(run);
            m_queued.push_back(m_slots.back().get());
        }
        m_workable.notify_one();
        return take(out, m_window - 1);
    }

    // Appends every run to `out`, in order, once it is done.
    bool finish(QByteArray &out) { return take(out, 0); }

    // A buffer for the text of the next run, with room left by one before.
    QByteArray spareText()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return takeSpare(m_spareTexts);
    }

    // What the runs out hold now, their text and their rewrite, and the
    // buffers kept for the next ones.
    qsizetype heldBytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        qsizetype held = 0;
        for (const std::unique_ptr<Slot> &slot : m_slots)
            held += slot->run.heldBytes() + slot->layout.capacity();
        for (const QByteArray &spare : m_spareTexts)
            held += spare.capacity();
        for (const QByteArray &spare : m_spareLayouts)
            held += spare.capacity();
        return held;
    }

private:
    struct Slot
    {
        ElementRun run;
        bool done = false;
        bool mapped = false;
        QByteArray layout;
    };

    // Takes the runs done in order, while more than `keep` are out; rewrites
    // queued ones meanwhile.
    bool take(QByteArray &out, size_t keep)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_slots.empty() && (m_slots.size() > keep || m_slots.front()->done)) {
            if (m_slots.front()->done) {
                std::unique_ptr<Slot> slot = std::move(m_slots.front());
                m_slots.pop_front();
                lock.unlock();
                if (!slot->mapped)
                    return false;
                out += slot->layout;
                lock.lock();
                // Their buffers serve the next runs: a buffer this large is
                // mapped and unmapped by the allocator each time otherwise.
                keepSpare(m_spareTexts, std::move(slot->run.text));
                keepSpare(m_spareLayouts, std::move(slot->layout));
            } else if (!m_queued.empty()) {
                mapQueued(lock);
            } else {
                m_taken.wait(lock);
            }
        }
        return true;
    }

    // Rewrites the first queued run, with `lock` held on entry and on return.
    void mapQueued(std::unique_lock<std::mutex> &lock)
    {
        Slot *slot = m_queued.front();
        m_queued.pop_front();
        QByteArray layout = takeSpare(m_spareLayouts);
        lock.unlock();
        const bool mapped = appendMappedRun(m_paths, slot->run, layout);
        lock.lock();
        slot->layout = std::move(layout);
        slot->mapped = mapped;
        slot->done = true;
    }

    // Keeps `buffer` for later, unless a large element made it too large.
    static void keepSpare(std::vector<QByteArray> &spares, QByteArray buffer)
    {
        constexpr qsizetype largestSpare = 1 << 20;
        if (buffer.capacity() > largestSpare)
            return;
        buffer.resize(0);
        spares.push_back(std::move(buffer));
    }

    static QByteArray takeSpare(std::vector<QByteArray> &spares)
    {
        if (spares.empty())
            return QByteArray();
        QByteArray spare = std::move(spares.back());
        spares.pop_back();
        return spare;
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_workable.wait(lock, [this] { return m_cancelled || !m_queued.empty(); });
            if (m_cancelled)
                return;
            mapQueued(lock);
            m_taken.notify_one();
        }
    }

    const MappingPaths &m_paths;
    const int m_threads;
    const size_t m_window;
    std::mutex m_mutex;
    std::condition_variable m_workable; // a run was queued, or the end came
    std::condition_variable m_taken; // a run is done
    std::deque<std::unique_ptr<Slot>> m_slots; // in order, the first to be taken first
    std::deque<Slot *> m_queued; // not yet started
    std::vector<QByteArray> m_spareTexts; // empty, with their room
    std::vector<QByteArray> m_spareLayouts;
    bool m_cancelled = false;
    std::vector<std::thread> m_workers; // last: they end before the rest goes
};

} // namespace

// The root is read member by member. Every byte outside the entries' array is
// kept (the skeleton, as the one-entry-at-a-time rewrite has it) and judged by
// Qt at the end; the members that sort before "entries" are written when the
// array opens and held to that judgement. The array's elements are cut out
// one at a time with the bytes of their strings and brackets counted, each
// then judged by Qt in its run.
class CacheReplyStream::Private
{
public:
    Private(const MappingPaths &paths, int threads) : m_paths(paths), m_runs(m_paths, threads) { }

    // No more than these are held of the root's other members, or of one
    // element: past them the whole text is better read at once.
    static constexpr qsizetype skeletonLimit = 4 << 20;
    static constexpr qsizetype elementLimit = 16 << 20;
    // A run of elements, at most this many and about this many bytes, goes to
    // a thread at once: enough to pay for the hand-over, few enough to keep the
    // window small.
    static constexpr qsizetype elementsPerRun = 1024;
    static constexpr qsizetype runBytes = 128 << 10;

    enum class Phase
    {
        Start, // before the root's opening brace
        FirstKey, // after it
        Key, // after a comma between members
        InKey,
        Colon,
        Value,
        InValue,
        AfterMember,
        ElementFirst, // in "entries", before the first element
        ElementNext, // before another
        InElement,
        AfterElement,
        AfterRoot,
        Stopped, // m_outcome says why
    };

    const MappingPaths m_paths;
    RunPipeline m_runs;
    Phase m_phase = Phase::Start;
    Outcome m_outcome = Outcome::CannotStream;

    // The piece at hand, how far it is read, and from where on its bytes are
    // the root's and not yet in the skeleton.
    QByteArrayView m_text;
    qsizetype m_at = 0;
    qsizetype m_rootFrom = 0;

    QByteArray m_skeleton; // the text outside the entries' array
    qsizetype m_keyStart = 0; // in m_skeleton, of the key being read
    qsizetype m_valueStart = 0; // in m_skeleton, of the member's value
    QByteArray m_key; // the member's key, once read
    bool m_entriesSeen = false;
    QByteArray m_head; // the members written before "entries"

    ElementRun m_run; // its last element may be under way
    qsizetype m_elementStart = 0; // in m_text, while in an element
    bool m_anyElement = false;

    // Where the value being read stands.
    int m_depth = 0;
    bool m_inString = false;
    bool m_escaped = false;

    qsizetype m_peak = 0;

    bool stop(Outcome outcome)
    {
        m_phase = Phase::Stopped;
        m_outcome = outcome;
        m_skeleton.clear();
        m_run = ElementRun();
        return false;
    }

    bool inEntries() const
    {
        return m_phase == Phase::ElementFirst || m_phase == Phase::ElementNext
            || m_phase == Phase::InElement || m_phase == Phase::AfterElement;
    }

    bool add(QByteArrayView text, QByteArray &out)
    {
        if (m_phase == Phase::Stopped)
            return false;
        m_text = text;
        m_at = 0;
        m_rootFrom = 0;
        m_elementStart = 0;
        if (!advance(out))
            return false;
        // What is left of the piece goes where it belongs: the root's bytes
        // to the skeleton, an element's begun to its run.
        if (m_phase == Phase::InElement) {
            m_run.text += m_text.sliced(m_elementStart);
            if (m_run.text.size() - (m_run.ends.isEmpty() ? 0 : m_run.ends.last()) > elementLimit)
                return stop(Outcome::CannotStream);
        } else if (!inEntries()) {
            flushRoot(m_text.size());
            if (m_skeleton.size() > skeletonLimit)
                return stop(Outcome::CannotStream);
        }
        m_text = QByteArrayView();
        noteHeld();
        return true;
    }

    void flushRoot(qsizetype to)
    {
        m_skeleton += m_text.sliced(m_rootFrom, to - m_rootFrom);
        m_rootFrom = to;
    }

    void noteHeld()
    {
        m_peak = std::max(m_peak, m_skeleton.capacity() + m_run.heldBytes() + m_runs.heldBytes());
    }

    // Reads on in the piece as far as it goes; false once stopped.
    bool advance(QByteArray &out)
    {
        for (;;) {
            if (m_phase != Phase::InKey && m_phase != Phase::InValue
                && m_phase != Phase::InElement) {
                while (m_at < m_text.size() && isJsonSpace(m_text[m_at]))
                    ++m_at;
            }
            if (m_at == m_text.size())
                return true;
            const char c = m_text[m_at];
            switch (m_phase) {
            case Phase::Start:
                if (c == '{') {
                    ++m_at;
                    m_phase = Phase::FirstKey;
                    break;
                }
                // Qt reads a top level that is no object as an empty object,
                // which has no kind; a byte order mark it may skip.
                return stop(uchar(c) == 0xEF ? Outcome::CannotStream : Outcome::NotCache);
            case Phase::FirstKey:
                if (c == '}') {
                    ++m_at;
                    m_phase = Phase::AfterRoot;
                    break;
                }
                [[fallthrough]];
            case Phase::Key:
                if (c != '"')
                    return stop(Outcome::CannotStream);
                m_keyStart = m_skeleton.size() + m_at - m_rootFrom;
                beginValue(c);
                m_phase = Phase::InKey;
                break;
            case Phase::InKey: {
                const qsizetype end = valueEnd();
                if (end < 0)
                    return true;
                flushRoot(end);
                m_key = QByteArrayView(m_skeleton)
                            .sliced(m_keyStart + 1, m_skeleton.size() - m_keyStart - 2)
                            .toByteArray();
                // An escape could spell "entries" otherwise.
                if (m_key.contains('\\'))
                    return stop(Outcome::CannotStream);
                m_phase = Phase::Colon;
                break;
            }
            case Phase::Colon:
                if (c != ':')
                    return stop(Outcome::CannotStream);
                ++m_at;
                m_phase = Phase::Value;
                break;
            case Phase::Value:
                if (m_key == "entries") {
                    if (m_entriesSeen || c != '[')
                        return stop(Outcome::CannotStream);
                    m_entriesSeen = true;
                    ++m_at;
                    flushRoot(m_at);
                    if (!openEntries(out))
                        return false;
                    m_phase = Phase::ElementFirst;
                    break;
                }
                m_valueStart = m_skeleton.size() + m_at - m_rootFrom;
                beginValue(c);
                m_phase = Phase::InValue;
                break;
            case Phase::InValue: {
                const qsizetype end = valueEnd();
                if (end < 0)
                    return true;
                if (m_skeleton.size() + end - m_rootFrom == m_valueStart)
                    return stop(Outcome::CannotStream);
                m_phase = Phase::AfterMember;
                break;
            }
            case Phase::AfterMember:
                if (c == ',') {
                    m_phase = Phase::Key;
                } else if (c == '}') {
                    m_phase = Phase::AfterRoot;
                } else {
                    return stop(Outcome::CannotStream);
                }
                ++m_at;
                break;
            case Phase::ElementFirst:
            case Phase::ElementNext:
                if (c == ']') {
                    // A comma stands between two elements and nowhere else.
                    if (m_phase == Phase::ElementNext)
                        return stop(Outcome::CannotStream);
                    if (!closeEntries(out))
                        return false;
                    break;
                }
                if (c == ',')
                    return stop(Outcome::CannotStream);
                m_elementStart = m_at;
                beginValue(c);
                m_phase = Phase::InElement;
                break;
            case Phase::InElement: {
                const qsizetype end = valueEnd();
                if (end < 0)
                    return true;
                if (!endElement(end, out))
                    return false;
                break;
            }
            case Phase::AfterElement:
                if (c == ',') {
                    ++m_at;
                    m_phase = Phase::ElementNext;
                } else if (c == ']') {
                    if (!closeEntries(out))
                        return false;
                } else {
                    return stop(Outcome::CannotStream);
                }
                break;
            case Phase::AfterRoot:
                return stop(Outcome::CannotStream);
            case Phase::Stopped:
                return false;
            }
        }
    }

    // A value begins at m_at with `c`.
    void beginValue(char c)
    {
        m_depth = c == '{' || c == '[' ? 1 : 0;
        m_inString = c == '"';
        m_escaped = false;
        if (m_depth == 1 || m_inString)
            ++m_at;
    }

    // Reads on in the value begun, with its strings and brackets counted:
    // where it ends in the piece, or -1 when the piece ends first. On valid
    // JSON that is where the value ends; on anything else it is a place that
    // Qt then judges.
    qsizetype valueEnd()
    {
        const char *const data = m_text.data();
        const qsizetype size = m_text.size();
        qsizetype at = m_at;
        while (at < size) {
            if (m_inString) {
                if (m_escaped) {
                    m_escaped = false;
                    ++at;
                    continue;
                }
                at = firstMarkedByte(data, at, size, markedInStrings);
                if (at == size)
                    break;
                if (data[at] == '\\') {
                    m_escaped = true;
                    ++at;
                    continue;
                }
                m_inString = false;
                ++at;
                if (m_depth == 0)
                    return m_at = at;
                continue;
            }
            // Indentation and numbers between the strings: skipped a word
            // at a time.
            if (m_depth > 0) {
                at = firstMarkedByte(data, at, size, markedInBrackets);
                if (at == size)
                    break;
            }
            const char c = data[at];
            if (c == '"') {
                m_inString = true;
            } else if (c == '{' || c == '[') {
                ++m_depth;
            } else if (c == '}' || c == ']') {
                if (m_depth == 0)
                    return m_at = at;
                if (--m_depth == 0)
                    return m_at = at + 1;
            } else if (m_depth == 0 && (c == ',' || isJsonSpace(c))) {
                return m_at = at;
            }
            ++at;
        }
        m_at = at;
        return -1;
    }

    // The element ends at `end` in the piece: it goes to the run, and a full
    // run to the threads.
    bool endElement(qsizetype end, QByteArray &out)
    {
        m_run.text += m_text.sliced(m_elementStart, end - m_elementStart);
        if (m_run.text.size() == (m_run.ends.isEmpty() ? 0 : m_run.ends.last()))
            return stop(Outcome::CannotStream);
        m_run.ends.append(m_run.text.size());
        m_phase = Phase::AfterElement;
        if (m_run.ends.size() >= elementsPerRun || m_run.text.size() >= runBytes)
            return sendRun(false, out);
        return true;
    }

    bool sendRun(bool last, QByteArray &out)
    {
        if (m_run.ends.isEmpty())
            return true;
        m_run.afterOthers = m_anyElement;
        m_anyElement = true;
        noteHeld();
        ElementRun run = std::move(m_run);
        m_run = ElementRun();
        m_run.text = m_runs.spareText();
        if (!m_runs.add(std::move(run), last, out))
            return stop(Outcome::CannotStream);
        noteHeld();
        return true;
    }

    // The members before "entries", as Qt orders and lays them out, from the
    // root so far; held to the whole root at the end.
    bool openEntries(QByteArray &out)
    {
        const QByteArray sofar = m_skeleton + "]}";
        if (mayHoldByteOrderMark(sofar))
            return stop(Outcome::CannotStream);
        QJsonParseError error;
        const QJsonObject root = QJsonDocument::fromJson(sofar, &error).object();
        if (error.error != QJsonParseError::NoError || !head(root, m_head))
            return stop(Outcome::CannotStream);
        out += "{\n";
        out += m_head;
        out += entriesOpening;
        return true;
    }

    // The layout of the members of `root` before "entries", each followed
    // by its separator.
    static bool head(const QJsonObject &root, QByteArray &out)
    {
        for (auto member = root.begin(); member != root.end(); ++member) {
            if (member.key() == QLatin1StringView("entries"))
                return true;
            if (!appendMemberLayout(member.key(), member.value(), out))
                return false;
            out += ",\n";
        }
        return false;
    }

    // At the array's closing bracket, which is the root's again.
    bool closeEntries(QByteArray &out)
    {
        if (!sendRun(true, out) || !m_runs.finish(out))
            return stop(Outcome::CannotStream);
        if (m_anyElement)
            out += "\n";
        out += closingBracket;
        m_rootFrom = m_at;
        ++m_at;
        m_phase = Phase::AfterMember;
        return true;
    }

    Outcome finish(QByteArray &out)
    {
        // Nothing but spaces came: no JSON at all.
        if (m_phase == Phase::Start)
            stop(Outcome::NotCache);
        else if (m_phase != Phase::AfterRoot && m_phase != Phase::Stopped)
            stop(Outcome::CannotStream);
        if (m_phase == Phase::Stopped)
            return m_outcome;
        if (!m_entriesSeen) {
            // Nothing is written yet, and the whole text is the skeleton.
            QByteArray text = std::move(m_skeleton);
            const bool mapped = mapWholeCacheReply(m_paths, text);
            if (mapped)
                out += text;
            stop(mapped ? Outcome::Mapped : Outcome::NotCache);
            return m_outcome;
        }
        stop(tail(out));
        return m_outcome;
    }

    // The rest of the root, once it has been judged whole.
    Outcome tail(QByteArray &out)
    {
        if (mayHoldByteOrderMark(m_skeleton))
            return Outcome::CannotStream;
        QJsonParseError error;
        const QJsonObject root = QJsonDocument::fromJson(m_skeleton, &error).object();
        if (error.error != QJsonParseError::NoError)
            return Outcome::CannotStream;
        if (root.value(QLatin1StringView("kind")) != QJsonValue(QLatin1StringView("cache")))
            return Outcome::NotCache;
        QByteArray written;
        if (root.value(QLatin1StringView("entries")) != QJsonArray() || !head(root, written)
            || written != m_head)
            return Outcome::CannotStream;
        auto member = root.find(QLatin1StringView("entries"));
        for (++member; member != root.end(); ++member) {
            out += ",\n";
            if (!appendMemberLayout(member.key(), member.value(), out))
                return Outcome::CannotStream;
        }
        out += "\n}\n";
        return Outcome::Mapped;
    }
};

CacheReplyStream::CacheReplyStream(const MappingPaths &paths, int threads)
    : d(std::make_unique<Private>(paths, threads))
{ }

CacheReplyStream::~CacheReplyStream() = default;

bool CacheReplyStream::add(QByteArrayView text, QByteArray &out)
{
    return d->add(text, out);
}

CacheReplyStream::Outcome CacheReplyStream::finish(QByteArray &out)
{
    return d->finish(out);
}

qsizetype CacheReplyStream::peakHeldBytes() const
{
    return d->m_peak;
}
