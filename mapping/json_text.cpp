/*
 * Converts between plain text and the content of a JSON string. Escaping goes one UTF-16 code unit
 * at a time, while unescaping copies whole runs of UTF-8 bytes and leaves only the backslashes to
 * jsonTokenAt(). On request it also maps each resulting code unit back to the byte it came from.
 */
#include "json_text.h"

QString jsonEscaped(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
            escaped += u"\\\"";
            break;
        case u'\\':
            escaped += u"\\\\";
            break;
        case u'\b':
            escaped += u"\\b";
            break;
        case u'\f':
            escaped += u"\\f";
            break;
        case u'\n':
            escaped += u"\\n";
            break;
        case u'\r':
            escaped += u"\\r";
            break;
        case u'\t':
            escaped += u"\\t";
            break;
        default:
            if (c.unicode() < 0x20)
                escaped += u"\\u00" + QString::number(c.unicode(), 16).rightJustified(2, u'0');
            else
                escaped += c;
        }
    }
    return escaped;
}

QString jsonUnescaped(QByteArrayView content, std::vector<qsizetype> *offsets)
{
    QString decoded;
    decoded.reserve(content.size());
    const auto put = [&](qsizetype from, qsizetype to) {
        decoded += QString::fromUtf8(content.sliced(from, to - from));
        // One offset per code unit: a sequence of four bytes is two of them.
        for (qsizetype i = from; offsets && i < to; ++i) {
            const auto byte = uchar(content[i]);
            if ((byte & 0xC0) == 0x80)
                continue;
            offsets->push_back(i);
            if (byte >= 0xF0)
                offsets->push_back(i);
        }
    };
    qsizetype pos = 0;
    qsizetype plain = 0; // start of the run of bytes without escapes
    while (pos < content.size()) {
        if (content[pos] != '\\') {
            ++pos;
            continue;
        }
        put(plain, pos);
        const JsonToken token = jsonTokenAt(content.data(), content.size(), pos);
        if (offsets)
            offsets->push_back(pos);
        decoded += QChar(char16_t(token.character));
        pos += token.length;
        plain = pos;
    }
    put(plain, pos);
    // The content a\nb, four bytes with its escape written, gives 0, 1, 3, 4. Offsets are
    // appended, so the vector must come in empty.
    if (offsets)
        offsets->push_back(content.size());
    return decoded;
}
