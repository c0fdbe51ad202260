#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <array>

// Whether bytes given a piece at a time are one JSON document, exactly as
// Qt's parser judges it (QJsonDocument::fromJson without error), whatever the
// split; memory bounded by the nesting depth, not by the size.
//
// Qt's parser is laxer than the JSON grammar in places and stricter in others;
// the checker follows it in both (the rules are in json_check.cpp). Only where
// Qt cannot judge at all does it differ: Qt takes the length of its input as an
// int, so 2 GiB or more is judged on a wrapped length, and a number of 2^30 or
// more characters overflows its arithmetic; the checker judges the whole bytes.
class JsonChecker
{
public:
    void add(QByteArrayView piece); // any split, even inside a token or a UTF-8 sequence
    [[nodiscard]] bool finish(); // true when the whole was one JSON document; once

    // Qt's limit: objects and arrays open at once, the outermost included.
    static constexpr int nestingLimit = 1024;
    // Significant digits of a number kept to judge its range: more than the
    // 752 of the smallest magnitude that rounds to zero.
    static constexpr int keptDigits = 768;

private:
    enum class State : quint8
    {
        Start, // a byte-order mark may come
        ByteOrderMark2,
        ByteOrderMark3,
        Document, // before the outermost object or array
        ArrayFirst, // after '['
        Value, // after ':' or an array's ','
        ObjectFirst, // after '{'
        Key, // after an object's ','
        Colon, // after a key
        After, // after a value
        Done, // after the outermost object or array
        String,
        Escape, // after a backslash in a string
        Hex, // in the digits of a \u escape
        Literal, // in true, false or null
        // A number, its states in the order of its parts (compared as such).
        NumberMinus,
        NumberZero, // after a leading 0
        NumberInteger,
        NumberFraction, // after the point
        NumberExponent, // after the e
        NumberExponentSign,
        NumberExponentDigits,
        Failed,
    };

    const uchar *structure(const uchar *p, const uchar *end);
    bool skipSpace(const uchar *&p, const uchar *end, State state);
    const uchar *failed(const uchar *p);
    const uchar *string(const uchar *p, const uchar *end);
    void scalar(uchar c);
    bool topIsObject() const;
    void startNumber(State state);
    void significantDigit(uchar digit);
    bool numberIsValid() const;
    int compareDigits(const char *threshold, int length) const;

    State m_state = State::Start;
    bool m_finished = false;
    bool m_key = false; // the string being read is a key
    int m_depth = 0;
    std::array<quint64, nestingLimit / 64> m_objects {}; // a bit for each depth: an object
    // In a string: the UTF-8 continuation bytes still to come and the range
    // the next must be in; the hexadecimal digits still to come.
    int m_continuations = 0;
    uchar m_low = 0x80;
    uchar m_high = 0xBF;
    int m_hexDigits = 0;
    const char *m_literal = nullptr; // what is still to come of it
    // A number: its significant digits as 0.DIGITS times ten to the point
    // exponent plus the written exponent.
    std::array<char, keptDigits> m_digits {};
    int m_digitCount = 0;
    bool m_droppedNonZero = false; // a non-zero digit beyond the kept ones
    bool m_mantissaDigit = false; // a digit before the exponent, zero or not
    qint64 m_pointExponent = 0;
    qint64 m_exponent = 0;
    bool m_exponentNegative = false;
};
