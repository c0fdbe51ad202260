/*
 * Holds the incremental JSON checker to Qt's parser, byte for byte. One table pairs each input
 * with the verdict both must give: verdict() puts the whole input to Qt and to the checker, and
 * everySplit() reuses the rows to show that the checker's verdict doesn't depend on where the
 * input is cut. mutations() needs no expected verdicts, as it damages short documents at random
 * and asks only that the two agree. A fresh checker serves each run, because finish() may be
 * called once.
 */
#include "json_check.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

#include <initializer_list>

namespace {

// Only the error code counts; the parsed document is dropped.
bool qtAccepts(const QByteArray &bytes)
{
    QJsonParseError error;
    QJsonDocument::fromJson(bytes, &error);
    return error.error == QJsonParseError::NoError;
}

// The checker's verdict on `bytes` given in pieces cut at `cuts` (ascending).
bool checkerAccepts(QByteArrayView bytes, std::initializer_list<qsizetype> cuts = {})
{
    JsonChecker checker;
    qsizetype start = 0;
    for (const qsizetype cut : cuts) {
        // Equal cuts are allowed and give an empty piece, which must change nothing: "[1]" cut at
        // 1 and 1 arrives as "[", "" and "1]".
        checker.add(bytes.sliced(start, cut - start));
        start = cut;
    }
    checker.add(bytes.sliced(start));
    return checker.finish();
}

// With one byte to a piece, the checker's word-at-a-time loops never run, as they need eight bytes
// at hand. What is left is the byte path, with the whole state carried from one add() to the next.
// Empty input means no add() at all, and finish() then finds the start state and returns false.
bool checkerAcceptsByteByByte(QByteArrayView bytes)
{
    JsonChecker checker;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        checker.add(bytes.sliced(i, 1));
    return checker.finish();
}

// The decimal digits of 2^1024 - 2^970, halfway from the largest double to
// 2^1024, and of 2^-1075 without its 323 leading zeros, halfway from zero to
// the least double.
const QByteArray overflowHalfway = QByteArrayLiteral(
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775"
    "8720709633028641669288791094655554785194040263065748867150582068190890200070838367627385484581"
    "7711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699"
    "508093042880177904174497792");
// The value is 0.DIGITS × 10^-323, so the rows below write it as "0." + digits + "e-323". It is a
// separate copy from the array in json_check.cpp; a change to one does not reach the other.
const QByteArray underflowHalfway = QByteArrayLiteral(
    "2470328229206232720882843964341106861825299013071623822127928412503377536351043759326499181808"
    "1799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858392"
    "4491051844359318028499365361525003193704576782492193656236698636584807570015857692699037063119"
    "2827955855133292783433840935197801553124659726357957462276646527282722005637400648549997709659"
    "9470454020828166226237857393450736339007967761930577506740176324673600968951340535537458516661"
    "1342237666786041621596804619144672918403005300575308490487653917113865916462395249126236538818"
    "7963623937328042389101867234849766823508986338858792562830275599565752445550725518931369083625"
    "477918694866799496832404970582102851318545139621383772282614543769341253209859132766723632812"
    "5");

// The contents of the first file in the sample reply directory that matches the pattern, or an
// empty array if none matches or it can't be opened. The caller has to check for empty.
QByteArray replyFile(const QString &pattern)
{
    const QDir reply(
        QStringLiteral(KORVANE_SOURCE_DIR "/examples/sample-build/.cmake/api/v1/reply"));
    const QStringList names = reply.entryList({ pattern }, QDir::Files);
    // Without a match value(0) is an empty string and the path names no reply file, hence the test
    // of `names` before open() below.
    QFile file(reply.filePath(names.value(0)));
    return !names.isEmpty() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class JsonCheckTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void verdict_data();
    void verdict();
    // The same rows drive both tests, so a row added to the table is also tried at every cut.
    void everySplit_data() { verdict_data(); }
    void everySplit();
    void mutations();
};

// The expected verdict is Qt's as much as the checker's: a row that states what the JSON grammar
// says where Qt differs would fail in verdict().
void JsonCheckTest::verdict_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("accepted");
    const auto row = [](const char *name, const QByteArray &input, bool accepted) {
        QTest::newRow(name) << input << accepted;
    };
    // A plain literal turned into a QByteArray stops at its first NUL, so inputs that hold one
    // pass through here with their size counted by hand, as 3 for "[]\0".
    const auto bytes = [](const char *text, qsizetype size) { return QByteArray(text, size); };

    // The document and what may surround it.
    row("empty", "", false);
    row("white space only", " \n", false);
    row("empty array", "[]", true);
    row("empty object", "{}", true);
    row("number alone", "1", false);
    row("string alone", "\"a\"", false);
    row("true alone", "true", false);
    row("null alone", "null", false);
    row("white space around", " \t\r\n[] \t\r\n", true);
    row("form feed before", "\f[]", false);
    row("vertical tab after", "[]\v", false);
    row("no-break space before", "\xC2\xA0[]", false);
    row("NUL after", bytes("[]\0", 3), false);
    // Indentation is read a word at a time: runs of spaces with other white
    // space, and other bytes, in and after them.
    row("long indentation",
        "[\n" + QByteArray(20, ' ') + "1,\n\t  \r\n" + QByteArray(9, ' ') + "2"
            + QByteArray(16, ' ') + "]" + QByteArray(11, ' ') + '\n',
        true);
    // Twelve spaces are one whole word and half of the next, so the form feed has to be found
    // inside a word, after its four spaces.
    row("form feed in long indentation",
        '[' + QByteArray(12, ' ') + "\f" + QByteArray(9, ' ') + ']', false);
    row("letter after long indentation", "[1," + QByteArray(15, ' ') + "x]", false);
    row("NUL in long indentation", "[1" + QByteArray(10, ' ') + bytes("\0", 1) + "    ]", false);
    row("byte-order mark", "\xEF\xBB\xBF[]", true);
    row("byte-order mark, then space", "\xEF\xBB\xBF \n{}", true);
    // The mark is looked for at the very first byte only. The space moves the checker on to the
    // document state, where 0xEF is just a byte that opens nothing.
    row("space before byte-order mark", " \xEF\xBB\xBF[]", false);
    row("two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[]", false);
    row("byte-order mark alone", "\xEF\xBB\xBF", false);
    row("byte-order mark cut", "\xEF\xBB[]", false);
    row("byte-order mark mistaken", "\xEF\xBF\xBF[]", false);
    row("garbage after", "[]x", false);
    row("two documents", "[][]", false);
    row("comma after", "[],", false);
    row("not JSON", "hello", false);

    // Structure.
    row("nested", R"({"a":[1,{"b":null}],"c":{"d":[[]]}})", true);
    row("space around every token", " [ 1 , { \"a\" : [ ] } , \"b\" ] ", true);
    row("duplicate keys", R"({"a":1,"a":2})", true);
    // After a comma the checker expects a value, not the state after '[' in which ']' may close at
    // once; that is what tells "[1,]" from "[]".
    row("comma at end of array", "[1,]", false);
    row("comma at end of object", R"({"a":1,})", false);
    row("comma first in array", "[,1]", false);
    row("comma first in object", "{,}", false);
    row("missing comma", "[1 2]", false);
    row("missing comma between strings", R"(["a" "b"])", false);
    row("missing colon", R"({"a" 1})", false);
    row("missing value", R"({"a":})", false);
    row("comma for value", R"({"a":,"b":1})", false);
    row("key not a string", "{1:2}", false);
    row("key alone", R"({"a"})", false);
    row("array unclosed", "[1", false);
    row("object unclosed", R"({"a":1)", false);
    row("array closed as object", "[1}", false);
    row("object closed as array", R"({"a":1])", false);
    row("closed twice", "[]]", false);
    row("colon in array", "[1:2]", false);

    // Literals.
    row("literals", "[true,false,null]", true);
    row("literal capitalised", "[True]", false);
    row("literal in capitals", "[NULL]", false);
    row("literal cut", "[nul]", false);
    // The literal is complete at its fourth letter, and the fifth is then judged as what follows a
    // value.
    row("literal with more", "[nulll]", false);
    row("literals without comma", "[truefalse]", false);
    row("literal then string", R"([null"a"])", false);
    row("literal at end", "[true", false);

    // Strings: Qt takes raw control characters, any escaped byte and lone
    // surrogate escapes, and refuses UTF-8 that is not strict.
    row("control characters raw", "[\"\x01\x1f\t\n\x7f\"]", true);
    row("NUL in string", bytes("[\"a\0b\"]", 7), true);
    row("escapes", R"(["\"\\\/\b\f\n\r\t"])", true);
    row("unknown escape", R"(["\x\a\'"])", true);
    row("escaped NUL", bytes("[\"\\\0\"]", 6), true);
    row("escaped lead byte alone", "[\"\\\xC3\"]", true);
    // The backslash takes 0xC3 alone, which leaves 0xA9 as a continuation byte without a lead.
    row("escaped two-byte character", "[\"\\\xC3\xA9\"]", false);
    row("escaped quote only", R"(["\"])", false);
    row("escape at end", "[\"\\", false);
    row("unicode escapes", R"(["\u00e9\uFFFF\u0000"])", true);
    row("lone high surrogate escape", R"(["\uD800"])", true);
    row("lone low surrogate escape", R"(["\uDC00x"])", true);
    row("surrogate pair escape", R"(["\uD83D\uDE00"])", true);
    row("unicode escape, bad digit", R"(["\u12G4"])", false);
    row("unicode escape, short", R"(["\u12"])", false);
    // Only a lower-case u starts a hexadecimal escape. Here \U is an escape of one byte and 0041
    // is ordinary text.
    row("unicode escape in capital", R"(["\U0041"])", true);
    row("string unclosed", "[\"a]", false);
    // Long strings are read eight bytes at a time: an escape, a quote or a byte
    // beyond ASCII at the end of eight, and each of them in a long string.
    row("escaped quote after seven bytes", R"(["abcdefg\"hijklmnop"])", true);
    // Counted from the opening quote, the backslash is the eighth byte, the last of the first
    // word. If it were passed over, the quote after it would end the string.
    row("invalid byte after seven bytes", "[\"abcdefg\xFF\"]", false);
    row("long string in an array",
        "[\"" + QByteArray("abcdefghijklmnopqrstuvwxyz\\\"\xC3\xA9\t").repeated(4) + "\"]", true);
    row("two-byte character", "[\"\xC3\xA9\"]", true);
    row("three-byte character", "[\"\xE2\x82\xAC\"]", true);
    row("four-byte character", "[\"\xF0\x9F\x98\x80\"]", true);
    row("noncharacter", "[\"\xEF\xBF\xBE\xEF\xBF\xBF\"]", true);
    row("last code point", "[\"\xF4\x8F\xBF\xBF\"]", true);
    row("beyond the last code point", "[\"\xF4\x90\x80\x80\"]", false);
    row("lead byte F5", "[\"\xF5\x80\x80\x80\"]", false);
    row("lead byte FF", "[\"\xFF\"]", false);
    row("overlong two bytes", "[\"\xC0\x80\"]", false);
    row("overlong two bytes, C1", "[\"\xC1\xBF\"]", false);
    row("overlong three bytes", "[\"\xE0\x9F\xBF\"]", false);
    row("least three-byte character", "[\"\xE0\xA0\x80\"]", true);
    row("overlong four bytes", "[\"\xF0\x8F\xBF\xBF\"]", false);
    row("least four-byte character", "[\"\xF0\x90\x80\x80\"]", true);
    row("surrogate in UTF-8", "[\"\xED\xA0\x80\"]", false);
    row("last before the surrogates", "[\"\xED\x9F\xBF\"]", true);
    row("continuation byte alone", "[\"\x80\"]", false);
    row("Latin-1 byte", "[\"caf\xE9\"]", false);
    // The quote comes where a continuation byte is due, so it is refused there and doesn't close
    // the string.
    row("character cut by the quote", "[\"\xE2\x82\"]", false);
    row("character cut by a letter", "[\"\xC3x\"]", false);
    row("invalid UTF-8 in a key", "{\"\xC3\":1}", false);
    row("character outside a string", "[\xC3\xA9]", false);

    // Numbers: Qt's lexer, then double-conversion's judgement of the text and
    // of its value.
    row("integers", "[0,-0,1,-1,1234567890]", true);
    row("beyond 64 bits", "[123456789012345678901234567890,-9223372036854775809]", true);
    // The number ends after the 0, valid so far, and the 1 is refused as what follows a value.
    row("leading zero", "[01]", false);
    row("leading zero after minus", "[-01]", false);
    row("zero then point", "[00.5]", false);
    row("plus sign", "[+1]", false);
    row("minus alone", "[-]", false);
    row("two minus signs", "[--1]", false);
    row("point without fraction", "[1.]", true);
    row("zero point", "[-0.]", true);
    row("point without integer", "[.5,-.5]", true);
    row("point then zero", "[.0]", true);
    row("point alone", "[.]", false);
    row("minus and point", "[-.]", false);
    row("two points", "[1.2.3]", false);
    row("exponents", "[1e5,1E5,1e+5,1e-5,1.5e5,0e0,-0E-0]", true);
    row("point then exponent", "[1.e5,0.e5,.0e5]", true);
    // The lexer's path is followed to the end; the refusal comes from the final check, which wants
    // a digit before the exponent.
    row("point and exponent only", "[.e5]", false);
    row("exponent only", "[e5]", false);
    row("exponent after minus", "[-e5]", false);
    row("exponent without digits", "[1e]", false);
    row("exponent sign without digits", "[1e+]", false);
    row("exponent with two signs", "[1e+-1]", false);
    row("exponent with point", "[1e5.5]", false);
    row("hexadecimal", "[0x10]", false);
    row("Infinity", "[Infinity]", false);
    row("NaN", "[NaN]", false);
    row("nan", "[nan]", false);
    row("number then letter", "[1x]", false);
    row("number then minus", "[1-2]", false);
    row("number at end", "[1", false);
    row("number in key place", "{1}", false);
    row("number as key's value", R"({"a":-1.5e-3})", true);

    // A number whose value rounds to infinity, or not zero to zero, is refused.
    row("largest double", "[1.7976931348623157e308,-1.7976931348623157e308]", true);
    // One digit with its exponent at 309, the same as the threshold's, so the digits decide: "1"
    // is a prefix of the threshold and shorter, hence below it.
    row("10^308", "[1e308]", true);
    row("10^309", "[1e309]", false);
    row("10^400", "[-1e400]", false);
    row("ten to a huge power", "[1e99999999999999999999]", false);
    // With no significant digit kept the value is zero, and the exponent is not looked at, however
    // large.
    row("zero to a huge power", "[0e99999999999999999999,0.000e-99999999999]", true);
    row("zero to a huge negative power", "[0e-400]", true);
    row("tiny", "[1e-400]", false);
    row("ten to a huge negative power", "[1e-99999999999999999999]", false);
    QByteArray below = overflowHalfway;
    // The last digit goes from 2 to 1, which makes the integer one less than the halfway point.
    below.back() = '1';
    row("just below overflow", '[' + below + ']', true);
    // The comparison is settled at the 309th digit, so no fraction can lift the number to the
    // threshold.
    row("just below overflow, long", '[' + below + ".999999999999999999999]", true);
    row("halfway to overflow", '[' + overflowHalfway + ']', false);
    row("halfway to overflow, trailing zeros", '[' + overflowHalfway + ".000]", false);
    row("halfway to overflow, as a fraction", "[0." + overflowHalfway + "e309]", false);
    row("just above halfway to overflow", '[' + overflowHalfway + ".0000001]", false);
    row("10^308 written out", "[1" + QByteArray(308, '0') + ']', true);
    row("10^309 written out", "[1" + QByteArray(309, '0') + ']', false);
    // The exponent of 5e-324 is -323 in the 0.DIGITS form, equal to the threshold's, and 5 is
    // above its first digit, 2. In the next row 2e-324 matches that digit but has no more, so it
    // counts as below.
    row("least double", "[5e-324,4.9406564584124654e-324]", true);
    row("below half the least double", "[2e-324]", false);
    row("above half the least double", "[3e-324]", true);
    row("halfway to the least double", "[0." + underflowHalfway + "e-323]", false);
    // Each zero after the point lowers the point exponent by one, from 0 to -323, with no written
    // exponent needed.
    row("halfway to the least double, written out",
        "[0." + QByteArray(323, '0') + underflowHalfway + ']', false);
    row("halfway to the least double, trailing zeros", "[0." + underflowHalfway + "000e-323]",
        false);
    row("just above halfway to the least double", "[0." + underflowHalfway + "1e-323]", true);
    // The threshold has 752 digits and 768 are kept, so the first 16 zeros fill the room and the
    // final 1 is not stored. Only the note that a dropped digit was not zero puts the value above
    // the tie.
    row("just above halfway, beyond the kept digits",
        "[0." + underflowHalfway + QByteArray(800, '0') + "1e-323]", true);
    row("halfway, many zeros beyond the kept digits",
        "[0." + underflowHalfway + QByteArray(800, '0') + "e-323]", false);
    QByteArray belowHalf = underflowHalfway;
    belowHalf.back() = '4';
    row("just below halfway to the least double", "[0." + belowHalf + "9e-323]", false);
    // The point exponent is -330 and the written one 10; only their sum, -320, is held against the
    // limits. Either part judged alone would give the wrong verdict here or in the next row.
    row("fraction zeros offset by the exponent", "[0." + QByteArray(330, '0') + "1e10]", true);
    row("integer digits offset by the exponent", "[1" + QByteArray(400, '0') + "e-100]", true);
    row("many digits", "[3." + QByteArray(2000, '1') + ']', true);

    // Nesting: Qt opens at most 1024 objects and arrays at once.
    row("1024 arrays", QByteArray(1024, '[') + QByteArray(1024, ']'), true);
    row("1025 arrays", QByteArray(1025, '[') + QByteArray(1025, ']'), false);
    row("1024 objects and arrays",
        QByteArray("[{\"a\":").repeated(512) + '1' + QByteArray("}]").repeated(512), true);
    row("1025 objects and arrays",
        QByteArray("[{\"a\":").repeated(512) + "[1]" + QByteArray("}]").repeated(512), false);
    // The limit is on what is open at once: the depth goes to 1024, back to 1 and up to 1024
    // again, over 2047 arrays in all.
    row("1024 deep twice",
        QByteArray(1, '[') + QByteArray(1023, '[') + QByteArray(1023, ']') + ','
            + QByteArray(1023, '[') + QByteArray(1023, ']') + ']',
        true);
    // The kind of each open level is one bit in an array of 64-bit words. Level 70 uses bit 5 of
    // the second word, and level 130 in the next row bit 1 of the third, so a wrong word or bit
    // shows up here.
    row("object closed as array at depth 70",
        QByteArray("[{\"a\":").repeated(35) + "1]" + QByteArray("}]").repeated(35), false);
    row("array closed as object at depth 130",
        QByteArray("{\"a\":[").repeated(65) + "1}" + QByteArray("]}").repeated(65), false);

    // Real reply files, whole and cut short.
    const QByteArray codemodel = replyFile(QStringLiteral("codemodel-v2-*.json"));
    const QByteArray target = replyFile(QStringLiteral("target-*.json"));
    // An empty target would make lastIndexOf() return -1, which first() below must not be given.
    QVERIFY(!codemodel.isEmpty() && !target.isEmpty());
    row("a codemodel reply", codemodel, true);
    row("a codemodel reply cut short", codemodel.first(codemodel.size() / 2), false);
    row("a target reply", target, true);
    row("a target reply without its last brace", target.first(target.lastIndexOf('}')), false);
}

void JsonCheckTest::verdict()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, accepted);
    // Qt comes first, so a failure here points at the row's expectation and one on the next line
    // at the checker.
    QCOMPARE(qtAccepts(input), accepted);
    QCOMPARE(checkerAccepts(input), accepted);
}

void JsonCheckTest::everySplit()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, accepted);
    QCOMPARE(checkerAcceptsByteByByte(input), accepted);
    // Both ends are included, so the first or the last piece is empty once each.
    for (qsizetype cut = 0; cut <= input.size(); ++cut) {
        if (checkerAccepts(input, { cut }) != accepted)
            QFAIL(qPrintable(QStringLiteral("cut at %1").arg(cut)));
    }
    // Pairs of cuts grow with the square of the size, and each pair reads the whole input again.
    // At 64 bytes there are 2145 pairs; longer inputs stop at single cuts.
    if (input.size() > 64)
        return;
    for (qsizetype first = 0; first <= input.size(); ++first) {
        for (qsizetype second = first; second <= input.size(); ++second) {
            if (checkerAccepts(input, { first, second }) != accepted)
                QFAIL(qPrintable(QStringLiteral("cut at %1 and %2").arg(first).arg(second)));
        }
    }
}

void JsonCheckTest::mutations()
{
    // Short documents with a byte changed, inserted or dropped, judged by Qt
    // and the checker alike, so that the near misses of the table's rows are
    // held to Qt too.
    const QByteArray seeds[] = {
        R"({"a":[1,-2.5e3,true,null,"\u00e9\\"],"b":{}})",
        "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",0.5,1.,.5,1e-5]",
        "\xEF\xBB\xBF [false, {\"k\" : \"v\"}]\n",
    };
    // The alphabet contains a NUL, so its length is taken with sizeof, less the terminator, and
    // not by looking for the end of the string.
    const char alphabet[] = "[]{}:,\"\\u0123456789.eE+-tfnrlsaxD \t\n\r\f\x00\x80\xBF\xC3\xE0\xED"
                            "\xEF\xF0\xF4\xFF";
    // The fixed seed gives the same inputs on each run, so a reported failure can be repeated.
    QRandomGenerator random(27);
    for (int i = 0; i < 20000; ++i) {
        QByteArray input = seeds[random.bounded(int(std::size(seeds)))];
        // The upper bound is exclusive: one to three edits.
        for (int edit = random.bounded(1, 4); edit > 0; --edit) {
            // The position may be one past the last byte. An insertion then appends, while a
            // change or a removal has nothing to act on and is skipped.
            const auto pos = qsizetype(random.bounded(int(input.size()) + 1));
            const char byte = alphabet[random.bounded(int(sizeof alphabet - 1))];
            switch (random.bounded(3)) {
            case 0:
                input.insert(pos, byte);
                break;
            case 1:
                if (pos < input.size())
                    input[pos] = byte;
                break;
            default:
                if (pos < input.size())
                    input.remove(pos, 1);
                break;
            }
        }
        const auto cut = qsizetype(random.bounded(int(input.size()) + 1));
        // Neither verdict is known beforehand, so agreement is the whole test. The message gives
        // the input percent-encoded, which keeps NULs and stray bytes readable, together with the
        // cut.
        if (checkerAccepts(input, { cut }) != qtAccepts(input))
            QFAIL(qPrintable(
                QStringLiteral("Qt %1 the input %2, cut at %3")
                    .arg(qtAccepts(input) ? u"accepts" : u"refuses",
                        QString::fromLatin1(input.toPercentEncoding()), QString::number(cut))));
    }
}

// The tests need no GUI application. The moc output is included below because the Q_OBJECT class
// is defined in this source file.
QTEST_GUILESS_MAIN(JsonCheckTest)
#include "json_check_test.moc"
