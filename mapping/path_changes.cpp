#include "path_changes.h"

#include "command_line.h"
#include "json_text.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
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
        const qsizetype seen = m_seen.size();
        m_seen.insert(digestOf(change));
        if (m_seen.size() == seen)
            return;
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
    // A change told apart by a 128-bit digest of it, a fraction of the room
    // of its text where a file holds millions of them: two of ten million
    // changes share one with a chance below 2^-80.
    struct Digest
    {
        quint64 high;
        quint64 low;

        friend bool operator==(const Digest &a, const Digest &b)
        {
            return a.high == b.high && a.low == b.low;
        }
        friend size_t qHash(const Digest &digest, size_t seed = 0) noexcept
        {
            return size_t(digest.low) ^ seed;
        }
    };

    Digest digestOf(const PathChange &change)
    {
        m_hash.reset();
        const auto addText = [this](const QString &text) {
            const quint64 size = quint64(text.size());
            m_hash.addData(QByteArrayView(reinterpret_cast<const char *>(&size), sizeof size));
            m_hash.addData(QByteArrayView(reinterpret_cast<const char *>(text.utf16()),
                text.size() * qsizetype(sizeof(char16_t))));
        };
        addText(change.before);
        addText(change.after);
        Digest digest;
        const QByteArrayView result = m_hash.resultView();
        std::memcpy(&digest.high, result.data(), sizeof digest.high);
        std::memcpy(&digest.low, result.data() + sizeof digest.high, sizeof digest.low);
        return digest;
    }

    QCryptographicHash m_hash { QCryptographicHash::Blake2s_128 };
    QSet<Digest> m_seen;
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

namespace {

bool isJsonWhitespace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The strings of one text that wait for their pair, as the text spells them,
// in one buffer whose front is dropped as they are paired.
class WaitingStrings
{
public:
    bool isEmpty() const { return m_entries.empty(); }

    void push(QByteArrayView spelt, bool commandLine)
    {
        m_entries.push_back({ m_dropped + qsizetype(m_bytes.size()), spelt.size(), commandLine });
        m_bytes.append(spelt.data(), size_t(spelt.size()));
    }

    QByteArrayView front() const
    {
        const Entry &entry = m_entries.front();
        return QByteArrayView(m_bytes.data() + (entry.start - m_dropped), entry.size);
    }

    bool frontIsCommandLine() const { return m_entries.front().commandLine; }

    void pop()
    {
        m_entries.pop_front();
        if (m_entries.empty()) {
            m_dropped += qsizetype(m_bytes.size());
            m_bytes.clear();
        } else if (const qsizetype head = m_entries.front().start - m_dropped;
                   head >= 4096 && head >= qsizetype(m_bytes.size()) / 2) {
            // Moved down once half of it is paired: each byte moves a few
            // times at most.
            m_bytes.erase(0, size_t(head));
            m_dropped += head;
        }
    }

    // The strings as JSON strings, cut after `limit` characters.
    QString shown(qsizetype limit) const
    {
        QString text;
        for (const Entry &entry : m_entries) {
            if (text.size() >= limit)
                return text + u"...";
            text += text.isEmpty() ? u"\"" : u", \"";
            const qsizetype room = std::max(limit - text.size(), qsizetype(0));
            const QByteArrayView spelt(m_bytes.data() + (entry.start - m_dropped), entry.size);
            text += QString::fromUtf8(spelt.first(std::min(room, entry.size)));
            if (room < entry.size)
                return text + u"...";
            text += u'"';
        }
        return text;
    }

private:
    struct Entry
    {
        qsizetype start; // counted from the first byte ever pushed
        qsizetype size;
        bool commandLine;
    };
    std::string m_bytes;
    qsizetype m_dropped = 0; // bytes no longer in m_bytes
    std::deque<Entry> m_entries;
};

// Finds the strings of a JSON text given a piece at a time, each told as it
// is spelt (escapes and all) and whether it is the value of a member whose
// key names a command line. A string is a key where a colon follows it.
class StringScanner
{
public:
    // Calls tell(QByteArrayView spelt, bool commandLine) for each string that
    // ends in `piece`; `spelt` lasts for the call only.
    template<typename Tell> void add(QByteArrayView piece, const Tell &tell);

    // Tells a string that waits for what follows it, and one not closed.
    template<typename Tell> void finish(const Tell &tell);

private:
    enum class State
    {
        Outside,
        InString,
        AfterString,
        AfterCommandLineKey
    };

    template<typename Tell> void tellClosed(bool key, const Tell &tell);

    // Whether the string's content before `end` in this piece, which starts
    // at `contentStart`, ends in an odd run of backslashes.
    bool oddBackslashesBefore(const char *data, qsizetype contentStart, qsizetype end) const;

    State m_state = State::Outside;
    bool m_commandLine = false; // the string read is a command line's
    bool m_oddBackslashes = false; // the string so far ends in an odd run of them
    std::string m_held; // the string so far where it started in an earlier piece
    QByteArrayView m_closed; // a closed string that waits to be told: in the piece or m_held
};

template<typename Tell> void StringScanner::add(QByteArrayView piece, const Tell &tell)
{
    const char *const data = piece.data();
    const qsizetype size = piece.size();
    qsizetype pos = 0;
    qsizetype contentStart = 0; // where the string's content starts in this piece
    while (pos < size) {
        switch (m_state) {
        case State::Outside: {
            const void *quote = std::memchr(data + pos, '"', size_t(size - pos));
            if (!quote)
                return;
            pos = static_cast<const char *>(quote) - data + 1;
            contentStart = pos;
            m_state = State::InString;
            m_commandLine = false;
            m_oddBackslashes = false;
            break;
        }
        case State::AfterCommandLineKey:
            while (pos < size && isJsonWhitespace(data[pos]))
                ++pos;
            if (pos == size)
                break;
            if (data[pos] == '"') {
                contentStart = ++pos;
                m_state = State::InString;
                m_commandLine = true;
                m_oddBackslashes = false;
            } else {
                m_state = State::Outside;
            }
            break;
        case State::InString: {
            const void *quote = std::memchr(data + pos, '"', size_t(size - pos));
            if (!quote) {
                pos = size;
                break;
            }
            const qsizetype end = static_cast<const char *>(quote) - data;
            pos = end + 1;
            if (oddBackslashesBefore(data, contentStart, end))
                break; // an escaped quote
            if (m_held.empty()) {
                m_closed = QByteArrayView(data + contentStart, end - contentStart);
            } else {
                m_held.append(data + contentStart, size_t(end - contentStart));
                m_closed = QByteArrayView(m_held.data(), qsizetype(m_held.size()));
            }
            m_state = State::AfterString;
            break;
        }
        case State::AfterString:
            while (pos < size && isJsonWhitespace(data[pos]))
                ++pos;
            if (pos == size)
                break;
            if (data[pos] == ':') {
                ++pos;
                tellClosed(true, tell);
            } else {
                tellClosed(false, tell);
            }
            break;
        }
    }
    if (m_state == State::InString) {
        m_oddBackslashes = oddBackslashesBefore(data, contentStart, size);
        m_held.append(data + contentStart, size_t(size - contentStart));
    } else if (m_state == State::AfterString && m_closed.data() != m_held.data()) {
        m_held.assign(m_closed.data(), size_t(m_closed.size()));
        m_closed = QByteArrayView(m_held.data(), qsizetype(m_held.size()));
    }
}

bool StringScanner::oddBackslashesBefore(
    const char *data, qsizetype contentStart, qsizetype end) const
{
    qsizetype at = end;
    while (at > contentStart && data[at - 1] == '\\')
        --at;
    // A run from the start of the piece goes on the one the string had so far.
    return bool((end - at) & 1) != (at == contentStart && m_oddBackslashes);
}

template<typename Tell> void StringScanner::tellClosed(bool key, const Tell &tell)
{
    tell(m_closed, !key && m_commandLine);
    m_state = key && namesCommandLine(m_closed) ? State::AfterCommandLineKey : State::Outside;
    m_closed = {};
    // A huge string's room goes with it.
    if (m_held.capacity() > 1 << 20)
        std::string().swap(m_held);
    else
        m_held.clear();
}

template<typename Tell> void StringScanner::finish(const Tell &tell)
{
    if (m_state == State::AfterString) {
        tellClosed(false, tell);
    } else if (m_state == State::InString) {
        m_closed = QByteArrayView(m_held.data(), qsizetype(m_held.size()));
        tellClosed(false, tell);
    }
}

} // namespace

class PathChangeStream::Private
{
public:
    explicit Private(qsizetype kept) : changes(kept) { }

    // A string of the one text: paired with the other's first waiting one,
    // else waiting itself.
    void add(bool fromBefore, QByteArrayView spelt, bool commandLine)
    {
        WaitingStrings &other = fromBefore ? afterWaiting : beforeWaiting;
        if (other.isEmpty()) {
            (fromBefore ? beforeWaiting : afterWaiting).push(spelt, commandLine);
            return;
        }
        const QByteArrayView paired = other.front();
        const bool pairedCommandLine = other.frontIsCommandLine();
        // Nearly every string is spelt alike in both.
        if (paired != spelt)
            compare(fromBefore ? spelt : paired, fromBefore ? paired : spelt,
                commandLine && pairedCommandLine);
        other.pop();
    }

    void compare(QByteArrayView before, QByteArrayView after, bool commandLines)
    {
        const QString from = jsonUnescaped(before);
        const QString to = jsonUnescaped(after);
        if (commandLines)
            changes.addCommandLines(from, to);
        else
            changes.addStrings(from, to);
    }

    Changes changes;
    StringScanner beforeScanner;
    StringScanner afterScanner;
    WaitingStrings beforeWaiting;
    WaitingStrings afterWaiting;
};

PathChangeStream::PathChangeStream(qsizetype kept) : d(std::make_unique<Private>(kept)) { }

PathChangeStream::~PathChangeStream() = default;

void PathChangeStream::addBefore(QByteArrayView piece)
{
    d->beforeScanner.add(piece,
        [this](QByteArrayView spelt, bool commandLine) { d->add(true, spelt, commandLine); });
}

void PathChangeStream::addAfter(QByteArrayView piece)
{
    d->afterScanner.add(piece,
        [this](QByteArrayView spelt, bool commandLine) { d->add(false, spelt, commandLine); });
}

PathChanges PathChangeStream::finish()
{
    d->beforeScanner.finish(
        [this](QByteArrayView spelt, bool commandLine) { d->add(true, spelt, commandLine); });
    d->afterScanner.finish(
        [this](QByteArrayView spelt, bool commandLine) { d->add(false, spelt, commandLine); });
    // Strings left on one side: the texts part there, so the rest is one
    // change, kept short.
    if (!d->beforeWaiting.isEmpty() || !d->afterWaiting.isEmpty()) {
        constexpr qsizetype shownLength = 200;
        d->changes.add({ d->beforeWaiting.shown(shownLength), d->afterWaiting.shown(shownLength) });
    }
    return d->changes.take();
}
