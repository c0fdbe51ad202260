#include "command_line.h"

#include "json_text.h"

#include <vector>

namespace {

// What ends an argument outside quotes: a space or a tab, the separators that
// CMake writes; a newline, which ends a shell's command; a carriage return,
// which Python's shlex splits at, and the vertical tab and form feed, white
// space to C's isspace().
bool isShellSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

// The characters that make CMake quote an argument for a POSIX shell, and the
// white space beyond a space and a tab, which it does not quote but every
// reader takes as itself in double quotes.
bool needsQuotes(char16_t c)
{
    if (isShellSpace(c))
        return true;
    switch (c) {
    case u'\'':
    case u'`':
    case u';':
    case u'#':
    case u'&':
    case u'$':
    case u'(':
    case u')':
    case u'~':
    case u'<':
    case u'>':
    case u'|':
    case u'*':
    case u'^':
    case u'\\':
        return true;
    default:
        return false;
    }
}

// The characters that CMake escapes with a backslash, in quotes or not.
bool needsBackslash(char16_t c)
{
    return c == u'\\' || c == u'"' || c == u'`' || c == u'$';
}

// End of the JSON string whose content starts at `start`: the offset of its
// closing quote, or -1 when it has none.
qsizetype stringEnd(QByteArrayView json, qsizetype start)
{
    for (qsizetype pos = json.indexOf('"', start); pos >= 0; pos = json.indexOf('"', pos + 1)) {
        // Escaped by an odd run of backslashes in front of it.
        qsizetype backslashes = 0;
        while (pos - backslashes > start && json[pos - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return pos;
    }
    return -1;
}

// `text` as the content of a JSON string. A lone surrogate, which UTF-8 cannot
// hold, stays the escape it was read from.
QByteArray jsonContent(const QString &text)
{
    if (text.isValidUtf16())
        return jsonEscaped(text).toUtf8();
    QByteArray out;
    qsizetype plain = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !text[i].isSurrogate())
            continue;
        out += jsonEscaped(text.mid(plain, i - plain)).toUtf8();
        if (i < text.size())
            out += "\\u" + QByteArray::number(text[i].unicode(), 16);
        plain = i + 1;
    }
    return out;
}

char16_t unitOf(QChar c)
{
    return c.unicode();
}

char16_t unitOf(char c)
{
    return char16_t(uchar(c));
}

// shellArgument() over the code units of UTF-16 or UTF-8, appended to `out`:
// every character it looks at is ASCII, and no unit of another character is.
// `quote` and `backslash` are how `out` spells the two that it adds.
template<typename String, typename View>
void appendQuotedForShell(View argument, View quote, View backslash, String &out)
{
    bool quoted = argument.isEmpty();
    for (qsizetype i = 0; i < argument.size() && !quoted; ++i)
        quoted = needsQuotes(unitOf(argument[i]));
    if (argument.size() == 1) {
        const char16_t c = unitOf(argument[0]);
        quoted = quoted || c == u'?' || c == u'&' || c == u'^' || c == u'|' || c == u'#';
    }
    if (quoted)
        out += quote;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < argument.size(); ++i) {
        if (needsBackslash(unitOf(argument[i]))) {
            out += argument.sliced(copied, i - copied);
            out += backslash;
            copied = i;
        }
    }
    out += argument.sliced(copied);
    if (quoted)
        out += quote;
}

// Whether the bytes of JSON string content say the same once unescaped: no
// backslash and no control character.
bool isLiteralJson(QByteArrayView content)
{
    for (const char c : content) {
        if (c == '\\' || uchar(c) < 0x20)
            return false;
    }
    return true;
}

// Maps one argument of a command line, spelt `raw` in the JSON string and
// saying `argument`, onto `out`: its bytes where its value stays, else its new
// value as shellArgument() writes it.
bool mapArgument(QByteArrayView raw, const QString &argument,
    const std::function<bool(QByteArray &)> &map, QByteArray &out)
{
    QByteArray value = jsonContent(argument);
    if (!map(value))
        return false;
    const QString mapped = jsonUnescaped(value);
    if (mapped == argument)
        out += raw;
    else
        out += jsonContent(shellArgument(mapped));
    return true;
}

// mapArgument() for an argument whose bytes are its value (literal JSON, no
// shell quote), on the bytes where the new value is literal JSON too.
bool mapLiteralArgument(
    QByteArrayView raw, const std::function<bool(QByteArray &)> &map, QByteArray &out)
{
    QByteArray mapped = raw.toByteArray();
    if (!map(mapped))
        return false;
    if (mapped == raw) {
        out += raw;
        return true;
    }
    if (!isLiteralJson(mapped))
        return mapArgument(raw, QString::fromUtf8(raw), map, out);
    // What quoting adds is all that JSON escapes.
    appendQuotedForShell(
        QByteArrayView(mapped), QByteArrayView("\\\""), QByteArrayView("\\\\"), out);
    return true;
}

} // namespace

bool isCommandLineName(QStringView name)
{
    return name == u"command" || name == u"fragment";
}

bool namesCommandLine(QByteArrayView name)
{
    // Nearly every string of a reply is neither, and spelt without escapes.
    if (!name.contains('\\'))
        return name == "command" || name == "fragment";
    return name.size() < 64 && isCommandLineName(jsonUnescaped(name));
}

bool needsShellQuoting(QStringView text)
{
    for (const QChar c : text) {
        if (needsQuotes(c.unicode()) || needsBackslash(c.unicode()))
            return true;
    }
    return false;
}

bool mapsCommandLinesByArgument(const MappingPaths &paths)
{
    if (needsShellQuoting(paths.sysrootPath) || needsShellQuoting(paths.workspacePath))
        return true;
    for (const PathMapping &mapping : paths.userMappings) {
        if (needsShellQuoting(mapping.to) || needsShellQuoting(mapping.from))
            return true;
    }
    return false;
}

QString shellArgument(QStringView argument)
{
    QString out;
    out.reserve(argument.size() + 2);
    appendQuotedForShell(argument, QStringView(u"\""), QStringView(u"\\"), out);
    return out;
}

QList<ShellWord> shellWords(QStringView commandLine)
{
    QList<ShellWord> words;
    const qsizetype size = commandLine.size();
    qsizetype pos = 0;
    while (pos < size) {
        if (isShellSpace(commandLine[pos].unicode())) {
            ++pos;
            continue;
        }
        ShellWord word;
        word.start = pos;
        // Most words are quoted nowhere: their text is what they say.
        qsizetype end = pos;
        bool plain = true;
        for (; end < size && !isShellSpace(commandLine[end].unicode()); ++end) {
            const char16_t c = commandLine[end].unicode();
            plain = plain && c != u'\\' && c != u'\'' && c != u'"';
        }
        if (plain) {
            word.end = end;
            word.argument = commandLine.sliced(pos, end - pos).toString();
            pos = end;
            words.append(std::move(word));
            continue;
        }
        while (pos < size && !isShellSpace(commandLine[pos].unicode())) {
            const QChar c = commandLine[pos++];
            if (c == u'\\') {
                word.argument += pos < size ? commandLine[pos++] : c;
            } else if (c == u'\'') {
                while (pos < size && commandLine[pos] != u'\'')
                    word.argument += commandLine[pos++];
                pos += pos < size;
            } else if (c == u'"') {
                while (pos < size && commandLine[pos] != u'"') {
                    const QChar inner = commandLine[pos++];
                    if (inner == u'\\' && pos < size
                        && (needsBackslash(commandLine[pos].unicode())
                            || commandLine[pos] == u'\n')) {
                        // An escaped newline continues the line and stands for nothing.
                        if (commandLine[pos] != u'\n')
                            word.argument += commandLine[pos];
                        ++pos;
                    } else {
                        word.argument += inner;
                    }
                }
                pos += pos < size;
            } else {
                word.argument += c;
            }
        }
        word.end = pos;
        words.append(std::move(word));
    }
    return words;
}

QList<TextSpan> commandLineStrings(QByteArrayView json)
{
    // What came last before the current token, white space aside.
    enum class Before
    {
        Other,
        CommandLineName, // a string that names a command line
        NameAndColon, // such a string and a colon: a value follows
    };
    QList<TextSpan> spans;
    Before before = Before::Other;
    for (qsizetype pos = 0; pos < json.size(); ++pos) {
        const char c = json[pos];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c == '"') {
            const qsizetype end = stringEnd(json, pos + 1);
            if (end < 0)
                break;
            const QByteArrayView content = json.sliced(pos + 1, end - pos - 1);
            if (before == Before::NameAndColon)
                spans.append({ pos + 1, end });
            before = namesCommandLine(content) ? Before::CommandLineName : Before::Other;
            pos = end;
        } else if (c == ':') {
            before = before == Before::CommandLineName ? Before::NameAndColon : Before::Other;
        } else {
            before = Before::Other;
        }
    }
    return spans;
}

bool mapQuotingArguments(QByteArray &text, const std::function<bool(QByteArray &)> &map)
{
    const QList<TextSpan> spans = commandLineStrings(text);
    if (spans.isEmpty())
        return map(text);
    QByteArray out;
    out.reserve(text.size() + text.size() / 4);
    qsizetype copied = 0;
    const auto mapUpTo = [&](qsizetype end) {
        QByteArray piece = text.mid(copied, end - copied);
        if (!map(piece))
            return false;
        out += piece;
        copied = end;
        return true;
    };
    for (const TextSpan &span : spans) {
        if (!mapUpTo(span.start))
            return false;
        const QByteArrayView content
            = QByteArrayView(text).sliced(span.start, span.end - span.start);
        qsizetype written = 0; // in `content`
        if (isLiteralJson(content) && !content.contains('\'')) {
            // Nothing is escaped or quoted: the arguments are the runs
            // between spaces, their bytes their values.
            for (qsizetype start = 0; start < content.size(); ++start) {
                if (content[start] == ' ')
                    continue;
                qsizetype end = start;
                while (end < content.size() && content[end] != ' ')
                    ++end;
                out += content.sliced(written, start - written);
                if (!mapLiteralArgument(content.sliced(start, end - start), map, out))
                    return false;
                written = start = end;
            }
        } else {
            std::vector<qsizetype> offsets;
            const QString line = jsonUnescaped(content, &offsets);
            for (const ShellWord &word : shellWords(line)) {
                const qsizetype wordStart = offsets[std::size_t(word.start)];
                out += content.sliced(written, wordStart - written);
                written = offsets[std::size_t(word.end)];
                if (!mapArgument(
                        content.sliced(wordStart, written - wordStart), word.argument, map, out))
                    return false;
            }
        }
        out += content.sliced(written);
        copied = span.end;
    }
    if (!mapUpTo(text.size()))
        return false;
    text = std::move(out);
    return true;
}
