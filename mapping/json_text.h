#pragma once

#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <vector>

// JSON string content as the reply files hold it: escaping, unescaping and
// the tokens a JSON reader takes, shared by the rules, the command lines and
// the record.

// `text` as the content of a JSON string: backslash, double quote and control
// characters escaped.
QString jsonEscaped(const QString &text);

// The content of a JSON string as a JSON reader decodes it: `content` is valid
// UTF-8 with its escapes still written, and a backslash that starts no escape
// stands for itself. With `offsets`, the byte offset in `content` of each code
// unit of the result, and then of its end.
QString jsonUnescaped(QByteArrayView content, std::vector<qsizetype> *offsets = nullptr);

// One token of JSON text, as its reader takes it: an escape, a lone backslash
// or one character. Every token that holds a backslash starts with it.
struct JsonToken
{
    qsizetype length;
    char32_t character; // what it stands for; 0x80 for any character beyond ASCII
    bool escape; // a lone backslash is none
};

// The value of the hexadecimal digit `c`, or -1.
inline int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The token at `pos` of the `size` bytes of `text`; inline, as the rules'
// scanner reads text token by token.
inline JsonToken jsonTokenAt(const char *text, qsizetype size, qsizetype pos)
{
    const auto byte = uchar(text[pos]);
    if (byte != '\\') {
        const qsizetype length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        return { std::min(length, size - pos), byte < 0x80 ? char32_t(byte) : char32_t(0x80),
            false };
    }
    if (pos + 1 < size) {
        switch (text[pos + 1]) {
        case '"':
            return { 2, U'"', true };
        case '\\':
            return { 2, U'\\', true };
        case '/':
            return { 2, U'/', true };
        case 'b':
            return { 2, U'\b', true };
        case 'f':
            return { 2, U'\f', true };
        case 'n':
            return { 2, U'\n', true };
        case 'r':
            return { 2, U'\r', true };
        case 't':
            return { 2, U'\t', true };
        case 'u':
            if (size - pos >= 6) {
                char32_t unit = 0;
                int digit = 0;
                for (qsizetype i = pos + 2; i < pos + 6 && (digit = hexDigit(text[i])) >= 0; ++i)
                    unit = unit * 16 + char32_t(digit);
                if (digit >= 0)
                    return { 6, unit, true };
            }
            break;
        default:
            break;
        }
    }
    return { 1, U'\\', false };
}
