#include "json_check.h"

#include "byte_words.h"

#include <algorithm>
#include <cstring>

// Qt's rules, from its parser (qjsonparser.cpp) and the number conversion
// behind it (double-conversion), where they are not the JSON grammar's:
// - The document is an object or an array; a scalar alone is refused.
// - White space is space, tab, line feed and carriage return only; one UTF-8
//   byte-order mark may come first.
// - In a string any byte below 0x20, NUL included, stands for itself. A
//   backslash followed by any byte but 'u' is an escape of that one byte (so
//   "\x" is taken, and "\é" is not, as the backslash takes only the first byte
//   of the character). \u takes any four hexadecimal digits, a lone surrogate
//   included. Other bytes are strict UTF-8: no overlong forms, no surrogates,
//   nothing beyond U+10FFFF; noncharacters are taken.
// - A number is what -?(0|[0-9]*)(\.[0-9]*)?([eE][+-]?[0-9]*)? takes, the
//   next byte then judged as what follows a value (so 01 is refused there).
//   It needs a digit before the exponent, on either side of the point ("1."
//   and ".5" are taken, "." and "-" not), and a digit in its exponent if it has
//   one. It is refused where its value rounds to infinity or, not being zero,
//   to zero.
// - At most 1024 objects and arrays open at once. Duplicate keys are taken.

namespace {

constexpr bool isSpace(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool isDigit(uchar c)
{
    return c >= '0' && c <= '9';
}

constexpr bool isHexDigit(uchar c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first byte from `p` that is not white space, runs of spaces (the
// indentation) taken a word at a time.
const uchar *pastSpace(const uchar *p, const uchar *end)
{
    for (;;) {
        while (end - p >= 8) {
            const quint64 other = nonZeroBytes(eightBytes(p) ^ eachByte(' '));
            if (other != 0) {
                p += qCountTrailingZeroBits(other) / 8;
                break;
            }
            p += 8;
        }
        if (p == end || !isSpace(*p))
            return p;
        ++p;
    }
}

// The first byte from `p` that is not ASCII, or a quote or a backslash, found
// a word at a time; near the end, where no word is left, `p` as it is.
const uchar *pastPlainAscii(const uchar *p, const uchar *end)
{
    while (end - p >= 8) {
        const quint64 word = eightBytes(p);
        const quint64 special = (word & eachByte(0x80)) | zeroBytes(word ^ eachByte('"'))
            | zeroBytes(word ^ eachByte('\\'));
        if (special != 0)
            return p + qCountTrailingZeroBits(special) / 8;
        p += 8;
    }
    return p;
}

// The least magnitude that rounds to infinity, 2^1024 - 2^970 (halfway from
// the largest double to 2^1024, which ties round to), as 0.DIGITS × 10^309.
constexpr char overflowDigits[]
    = "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
      "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
      "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
      "559699508093042880177904174497792";
constexpr int overflowExponent = 309;

// The greatest magnitude that rounds to zero, 2^-1075 (halfway from zero to
// the least double, a tie that rounds to the even zero), as 0.DIGITS × 10^-323.
constexpr char underflowDigits[]
    = "24703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818"
      "08179961898982823477228588654633283551779698981993873980053909390631503565951557022639229085"
      "83924491051844359318028499365361525003193704576782492193656236698636584807570015857692699037"
      "06311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499"
      "97709659947045402082816622623785739345073633900796776193057750674017632467360096895134053553"
      "74585166611342237666786041621596804619144672918403005300575308490487653917113865916462395249"
      "12623653881879636239373280423891018672348497668235089863388587925628302755995657524455507255"
      "18931369083625477918694866799496832404970582102851318545139621383772282614543769341253209859"
      "1327667236328125";
constexpr int underflowExponent = -323;

static_assert(sizeof underflowDigits - 1 <= JsonChecker::keptDigits);

// What an exponent's value stops at, as in double-conversion.
constexpr qint64 largestExponent = 1073741823;

} // namespace

void JsonChecker::add(QByteArrayView piece)
{
    Q_ASSERT(!m_finished);
    const auto *p = reinterpret_cast<const uchar *>(piece.data());
    const auto *const end = p + piece.size();
    while (p < end) {
        const uchar c = *p;
        switch (m_state) {
        case State::Start:
            if (c == 0xEF) {
                m_state = State::ByteOrderMark2;
                ++p;
            } else {
                m_state = State::Document;
            }
            break;
        case State::ByteOrderMark2:
        case State::ByteOrderMark3:
            if (c != (m_state == State::ByteOrderMark2 ? 0xBB : 0xBF)) {
                m_state = State::Failed;
                return;
            }
            m_state = m_state == State::ByteOrderMark2 ? State::ByteOrderMark3 : State::Document;
            ++p;
            break;
        case State::Document:
        case State::ArrayFirst:
        case State::Value:
        case State::ObjectFirst:
        case State::Key:
        case State::Colon:
        case State::After:
        case State::Done:
        case State::String:
            p = structure(p, end);
            break;
        case State::Escape:
            m_state = c == 'u' ? State::Hex : State::String;
            m_hexDigits = 4;
            ++p;
            break;
        case State::Hex:
            if (!isHexDigit(c)) {
                m_state = State::Failed;
                return;
            }
            if (--m_hexDigits == 0)
                m_state = State::String;
            ++p;
            break;
        case State::Literal:
            if (char(c) != *m_literal) {
                m_state = State::Failed;
                return;
            }
            if (*++m_literal == '\0')
                m_state = State::After;
            ++p;
            break;
        case State::NumberMinus:
        case State::NumberZero:
        case State::NumberInteger:
        case State::NumberFraction:
        case State::NumberExponent:
        case State::NumberExponentSign:
        case State::NumberExponentDigits: {
            // Each state takes what Qt's lexer takes there; any other byte
            // ends the number and is judged as what follows a value.
            const State state = m_state;
            if (isDigit(c)) {
                if (state == State::NumberMinus) {
                    m_mantissaDigit = true;
                    if (c == '0') {
                        m_state = State::NumberZero;
                    } else {
                        m_state = State::NumberInteger;
                        significantDigit(c);
                        ++m_pointExponent;
                    }
                    ++p;
                    break;
                }
                if (state == State::NumberInteger) {
                    significantDigit(c);
                    ++m_pointExponent;
                    ++p;
                    break;
                }
                if (state == State::NumberFraction) {
                    m_mantissaDigit = true;
                    if (m_digitCount == 0 && c == '0')
                        --m_pointExponent;
                    else
                        significantDigit(c);
                    ++p;
                    break;
                }
                if (state != State::NumberZero) {
                    m_state = State::NumberExponentDigits;
                    m_exponent = std::min(m_exponent * 10 + (c - '0'), largestExponent);
                    ++p;
                    break;
                }
            } else if (c == '.'
                && (state == State::NumberMinus || state == State::NumberZero
                    || state == State::NumberInteger)) {
                m_state = State::NumberFraction;
                ++p;
                break;
            } else if ((c == 'e' || c == 'E') && state < State::NumberExponent) {
                m_state = State::NumberExponent;
                ++p;
                break;
            } else if ((c == '+' || c == '-') && state == State::NumberExponent) {
                m_exponentNegative = c == '-';
                m_state = State::NumberExponentSign;
                ++p;
                break;
            }
            if (!numberIsValid()) {
                m_state = State::Failed;
                return;
            }
            m_state = State::After;
            break;
        }
        case State::Failed:
            return;
        }
    }
}

bool JsonChecker::finish()
{
    Q_ASSERT(!m_finished);
    m_finished = true;
    return m_state == State::Done;
}

inline bool JsonChecker::skipSpace(const uchar *&p, const uchar *end, State state)
{
    if (p < end && !isSpace(*p))
        return true;
    p = pastSpace(p, end);
    if (p < end)
        return true;
    m_state = state;
    return false;
}

inline bool JsonChecker::topIsObject() const
{
    const int top = m_depth - 1;
    return (m_objects[size_t(top / 64)] >> (top % 64) & 1) != 0;
}

const uchar *JsonChecker::structure(const uchar *p, const uchar *end)
{
    // Where the code is tells the state, so that the common steps from one
    // token to the next are direct jumps; m_state is set only where the piece
    // ends or a state of the byte loop in add() begins.
    uchar c = 0;
    switch (m_state) {
    case State::Document:
        goto document;
    case State::ArrayFirst:
        goto arrayFirst;
    case State::Value:
        goto value;
    case State::ObjectFirst:
        goto objectFirst;
    case State::Key:
        goto key;
    case State::Colon:
        goto colon;
    case State::After:
        goto after;
    case State::Done:
        goto done;
    case State::String:
        goto string;
    default:
        Q_UNREACHABLE();
    }

document:
    if (!skipSpace(p, end, State::Document))
        return p;
    c = *p++;
    if (c != '[' && c != '{')
        return failed(p);
    goto open;
open: // c opens an object or an array
    if (m_depth == nestingLimit)
        return failed(p);
    {
        const quint64 bit = quint64(1) << (m_depth % 64);
        quint64 &word = m_objects[size_t(m_depth / 64)];
        word = c == '{' ? word | bit : word & ~bit;
    }
    ++m_depth;
    if (c == '{')
        goto objectFirst;
    goto arrayFirst;
arrayFirst:
    if (!skipSpace(p, end, State::ArrayFirst))
        return p;
    if (*p == ']') {
        ++p;
        goto close;
    }
    goto value;
value:
    if (!skipSpace(p, end, State::Value))
        return p;
    c = *p++;
    if (c == '"') {
        m_key = false;
        goto string;
    }
    if (c == '[' || c == '{')
        goto open;
    scalar(c);
    return p;
objectFirst:
    if (!skipSpace(p, end, State::ObjectFirst))
        return p;
    if (*p == '}') {
        ++p;
        goto close;
    }
    goto key;
key:
    if (!skipSpace(p, end, State::Key))
        return p;
    if (*p++ != '"')
        return failed(p);
    m_key = true;
    goto string;
colon:
    if (!skipSpace(p, end, State::Colon))
        return p;
    if (*p++ != ':')
        return failed(p);
    goto value;
after:
    if (!skipSpace(p, end, State::After))
        return p;
    c = *p++;
    if (c == ',') {
        if (topIsObject())
            goto key;
        goto value;
    }
    if (c != (topIsObject() ? '}' : ']'))
        return failed(p);
    goto close;
close:
    if (--m_depth > 0)
        goto after;
    goto done;
done:
    if (!skipSpace(p, end, State::Done))
        return p;
    return failed(p); // anything but white space after the document
string:
    p = string(p, end);
    if (m_state == State::Colon)
        goto colon;
    if (m_state == State::After)
        goto after;
    return p; // the piece ended in the string, or at a backslash, or it failed
}

const uchar *JsonChecker::failed(const uchar *p)
{
    m_state = State::Failed;
    return p;
}

const uchar *JsonChecker::string(const uchar *p, const uchar *end)
{
    int continuations = m_continuations;
    uchar low = m_low;
    uchar high = m_high;
    m_state = State::String;
    for (; p < end; ++p) {
        if (continuations == 0) {
            p = pastPlainAscii(p, end);
            if (p == end)
                break;
        }
        const uchar c = *p;
        if (continuations > 0) {
            if (c < low || c > high)
                return failed(p);
            --continuations;
            low = 0x80;
            high = 0xBF;
        } else if (c < 0x80) {
            if (c == '"' || c == '\\') {
                m_state = c == '\\' ? State::Escape : m_key ? State::Colon : State::After;
                ++p;
                break;
            }
        } else if (c < 0xC2 || c > 0xF4) {
            // A continuation byte alone, a lead byte of an overlong form only
            // or of a code point beyond U+10FFFF.
            return failed(p);
        } else if (c < 0xE0) {
            continuations = 1;
        } else if (c < 0xF0) {
            continuations = 2;
            low = c == 0xE0 ? 0xA0 : 0x80; // not overlong
            high = c == 0xED ? 0x9F : 0xBF; // no surrogate
        } else {
            continuations = 3;
            low = c == 0xF0 ? 0x90 : 0x80; // not overlong
            high = c == 0xF4 ? 0x8F : 0xBF; // not beyond U+10FFFF
        }
    }
    m_continuations = continuations;
    m_low = low;
    m_high = high;
    return p;
}

void JsonChecker::scalar(uchar c)
{
    switch (c) {
    case 't':
        m_literal = "rue";
        m_state = State::Literal;
        break;
    case 'f':
        m_literal = "alse";
        m_state = State::Literal;
        break;
    case 'n':
        m_literal = "ull";
        m_state = State::Literal;
        break;
    case '-':
        startNumber(State::NumberMinus);
        break;
    case '0':
        startNumber(State::NumberZero);
        m_mantissaDigit = true;
        break;
    case '.':
        startNumber(State::NumberFraction);
        break;
    default:
        // Qt's lexer takes an exponent alone too ("e5"), which its conversion
        // refuses.
        if (c < '1' || c > '9') {
            m_state = State::Failed;
            break;
        }
        startNumber(State::NumberInteger);
        m_mantissaDigit = true;
        significantDigit(c);
        ++m_pointExponent;
        break;
    }
}

void JsonChecker::startNumber(State state)
{
    m_state = state;
    m_digitCount = 0;
    m_droppedNonZero = false;
    m_mantissaDigit = false;
    m_pointExponent = 0;
    m_exponent = 0;
    m_exponentNegative = false;
}

void JsonChecker::significantDigit(uchar digit)
{
    if (m_digitCount < keptDigits)
        m_digits[size_t(m_digitCount++)] = char(digit);
    else if (digit != '0')
        m_droppedNonZero = true;
}

bool JsonChecker::numberIsValid() const
{
    if (!m_mantissaDigit || m_state == State::NumberExponent
        || m_state == State::NumberExponentSign)
        return false;
    if (m_digitCount == 0)
        return true; // zero, however written
    // The value lies in [10^(exponent - 1), 10^exponent).
    const qint64 exponent = m_pointExponent + (m_exponentNegative ? -m_exponent : m_exponent);
    if (exponent == overflowExponent)
        return compareDigits(overflowDigits, int(sizeof overflowDigits - 1)) < 0;
    if (exponent == underflowExponent)
        return compareDigits(underflowDigits, int(sizeof underflowDigits - 1)) > 0;
    return exponent < overflowExponent && exponent > underflowExponent;
}

int JsonChecker::compareDigits(const char *threshold, int length) const
{
    // Negative, zero or positive as 0.DIGITS is below, at or above
    // 0.THRESHOLD, whose last digit is not zero.
    const int common = std::min(m_digitCount, length);
    const int order = std::memcmp(m_digits.data(), threshold, size_t(common));
    if (order != 0)
        return order;
    if (m_digitCount < length)
        return -1;
    const bool moreNonZero = std::any_of(m_digits.begin() + length, m_digits.begin() + m_digitCount,
        [](char digit) { return digit != '0'; });
    return moreNonZero || m_droppedNonZero ? 1 : 0;
}
