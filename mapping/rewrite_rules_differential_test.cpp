#include "command_line.h"
#include "reply_file.h"
#include "rewrite_rules.h"
#include "rule_patterns.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

// Holds the scanners to the regular-expression rules, and the byte
// normalisation to Qt's decoder, on many generated inputs. The seed is fixed so
// that a failure repeats. KORVANE_DIFFERENTIAL_SCALE, a positive number (1 when
// unset), scales how many inputs each test makes: the dev preset runs a tenth.

namespace {

// KORVANE_DIFFERENTIAL_SCALE, or 0 where it is set to anything but a positive
// number up to 100.
double scale()
{
    const QByteArray setting = qgetenv("KORVANE_DIFFERENTIAL_SCALE");
    if (setting.isEmpty())
        return 1;
    bool ok = false;
    const double value = setting.toDouble(&ok);
    return ok && value > 0 && value <= 100 ? value : 0;
}

// `count` inputs scaled, at least one. With the fixed seeds, a smaller scale
// makes the first inputs of the full set.
int scaled(int count)
{
    return std::max(1, int(std::lround(count * scale())));
}

// Rule texts, their parts and near misses, and what surrounds them in replies.
const std::vector<QString> &pieces()
{
    static const std::vector<QString> list = [] {
        std::vector<QString> out;
        for (const char16_t *piece : { u"/usr/include", u"/usr/local/include", u"/usr/lib",
                 u"/usr/lib64", u"/usr/share", u"/usr", u"/usr/", u"/usr/local", u"/usr/l", u"/lib",
                 u"/lib64", u"/share", u"/include", u"/local/include", u"/opt/cross/",
                 u"/opt/cross/armv7/sys-root", u"/opt/cross/a/b/sys-root", u"/opt/cross//sys-root",
                 u"/opt/cross/workspace/sys-root", u"/sys-root", u"/opt", u"/cross", u"armv7",
                 u"-specs=", u"-specs", u"specs=", u"/workspace", u"/workspaces", u"workspace",
                 u"/work", u"space", u"64", u"6", u"4", u"_", u"a", u"Z", u"9", u"x_y", u"/", u"//",
                 u"\"", u"\\", u"\\\"", u" ", u"\n", u"\t", u"-", u"=", u":", u";", u"include",
                 u"lib", u"share", u"é", u"ü/", u"€", u"\U0001F600", u"\u00A0", u"\uFEFF" })
            out.push_back(QString::fromUtf16(piece));
        out.push_back(QString(QChar(u'\0')));
        out.push_back(QStringLiteral("/usr/include") + QChar(u'\0'));
        return out;
    }();
    return list;
}

// Host paths: plain ones, ones that hold or continue rule texts, and ones that
// need escaping in JSON.
const std::vector<QString> &hostPaths()
{
    static const std::vector<QString> list = [] {
        std::vector<QString> out;
        for (const char16_t *path :
            { u"", u"/home/u/sysroot", u"/h", u"/", u"sysroot", u"64", u"_x", u"/lib", u"/lib64/x",
                u"/share/x", u"/usr", u"/usr/lib", u"/usr/lib/root", u"/x/usr/lib64", u"/usr/share",
                u"/usr/include", u"/usr/local/include/r", u"/workspace", u"/a/workspace/b",
                u"/opt/cross/a/sys-root", u"/opt/cross/", u"/sys-root", u"-specs=", u"/x-specs=",
                u"/a\\b", u"/q\"uote", u"\\1", u"$1", u"/é/ü", u"/tab\there", u"/new\nline",
                u"/h/my\nws", u"/cr\rhere", u"/vt\vff\f", u"C:\\work\\root", u"/\U0001F600",
                u"/home/u/my projects", u"C:/Users/John Doe", u"/h/a(b)", u"/h/'q'" })
            out.push_back(QString::fromUtf16(path));
        return out;
    }();
    return list;
}

// For user mappings: FROMs, their near misses, and what starts or ends a path.
const std::vector<QString> &mappingPieces()
{
    static const std::vector<QString> list = [] {
        std::vector<QString> out = pieces();
        for (const char16_t *piece :
            { u"/opt/x", u"/opt/x/", u"/opt/xy", u"/opt/x-2", u"/opt/sdk", u"/home/opt/x",
                u"/usr/lib/gcc-cross", u"/workspaces/proj", u"/workspaces",
                u"/opt/cross/armv7/sys-root", u"-I", u"-L", u"-F", u"-B", u"-isystem", u"-iquote",
                u"-idirafter", u"-isysroot", u"-Wl,", u",", u"=", u";", u"\v", u"\f", u"\r",
                u"\\\"", u"\\n", u"\\r", u"\\t", u"\\\\", u"\\x", u"C:", u"'", u"/a\"b", u"/é",
                u"ø", u"/prø", u"\U0001F600", u"\\u00f8", u"\\u00F8", u"\\u00e9", u"\\ud83d\\ude00",
                u"\\uD83D", u"\\ude00", u"\\/", u"\\u002f", u"\\u002F", u"\\u0020", u"\\u0022",
                u"\\u005c", u"\\u002d", u"\\u0049", u"\\u12", u"\\u", u"\\f", u"\\b" })
            out.push_back(QString::fromUtf16(piece));
        return out;
    }();
    return list;
}

// FROMs of user mappings: prefixes of one another, ones the built-in rules
// would also match, ones that need escaping in JSON, and ones that take no
// part (no leading slash).
const std::vector<QString> &mappingFroms()
{
    static const std::vector<QString> list = [] {
        std::vector<QString> out;
        for (const char16_t *from : { u"/opt/x", u"/opt/x/y", u"/opt/xy", u"/opt/sdk",
                 u"/usr/lib/gcc-cross", u"/usr/lib", u"/usr", u"/workspaces/proj", u"/workspace",
                 u"/opt/cross/armv7/sys-root", u"/opt/cross", u"/a\"b", u"/é", u"/", u"//",
                 u"/opt/x\\", u"opt/x", u"", u"/prø", u"/opt/\U0001F600", u"/a b", u"/a\tb" })
            out.push_back(QString::fromUtf16(from));
        return out;
    }();
    return list;
}

class Generator
{
public:
    explicit Generator(unsigned seed, const std::vector<QString> &pieces = ::pieces())
        : m_random(seed), m_pieces(pieces)
    { }

    std::size_t below(std::size_t bound)
    {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(m_random);
    }

    QString text(std::size_t maxPieces)
    {
        QString out;
        const std::size_t count = below(maxPieces + 1);
        for (std::size_t i = 0; i < count; ++i)
            out += m_pieces[below(m_pieces.size())];
        return out;
    }

    // Up to three user mappings, to host paths or to FROMs.
    QList<PathMapping> userMappings()
    {
        QList<PathMapping> mappings;
        const std::size_t count = below(4);
        for (std::size_t i = 0; i < count; ++i) {
            const QString from = mappingFroms()[below(mappingFroms().size())];
            const QString to
                = below(4) == 0 ? mappingFroms()[below(mappingFroms().size())] : hostPath();
            mappings.append({ from, to });
        }
        return mappings;
    }

    // `text` now and then with a FROM of `mappings` at its end, alone or
    // before a backslash or an escape, where the end of the FROM's path is
    // decided.
    QString withFromAtEnd(const QList<PathMapping> &mappings, QString text)
    {
        static const char16_t *const endings[] = { u"", u"\\", u"\\\\", u"\\\"", u"\\ ", u"\\\n",
            u"\\\t", u"\\n", u"\\/", u"\\;", u"\\u0022", u"/x\\", u"\"" };
        if (mappings.isEmpty() || below(4) != 0)
            return text;
        return text + mappings[qsizetype(below(std::size_t(mappings.size())))].from
            + QString::fromUtf16(endings[below(std::size(endings))]);
    }

    QString hostPath()
    {
        // Now and then a path made of pieces, which may hold any rule text.
        if (below(8) == 0)
            return text(4);
        return hostPaths()[below(hostPaths().size())];
    }

    QByteArray bytes(std::size_t maxLength)
    {
        static const std::vector<QByteArray> fragments = {
            "\xEF\xBB\xBF",
            "\r",
            "\r\n",
            "\n",
            "a",
            "/usr/include",
            "\xC3\xA9",
            "\xE2\x82\xAC",
            "\xF0\x9F\x98\x80",
            "\xC3",
            "\xE2\x82",
            "\xF0\x9F\x98",
            "\x80",
            "\xBF",
            "\xC0\xAF",
            "\xE0\x80\xAF",
            "\xED\xA0\x80",
            "\xED\xBF\xBF",
            "\xF4\x90\x80\x80",
            "\xF5",
            "\xFF",
            "\xFE",
            QByteArray(1, '\0'),
            "\xEF\xBB",
            "\xEF\xBF\xBD",
        };
        QByteArray out;
        const std::size_t length = below(maxLength + 1);
        while (std::size_t(out.size()) < length) {
            if (below(3) == 0)
                out += char(below(256));
            else
                out += fragments[below(fragments.size())];
        }
        return out;
    }

private:
    std::mt19937 m_random;
    const std::vector<QString> &m_pieces;
};

// JSON text with every character beyond ASCII written as \\uXXXX escapes.
QByteArray asciiJson(const QByteArray &json)
{
    QByteArray out;
    for (const QChar c : QString::fromUtf8(json)) {
        if (c.unicode() < 0x80)
            out += char(c.unicode());
        else
            out += "\\u" + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
    }
    return out;
}

QString shown(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            out += u"\\u{" + QString::number(c.unicode(), 16) + u'}';
        else
            out += c;
    }
    return out;
}

QString shown(const MappingPaths &paths, const QString &input)
{
    QString mappings;
    for (const PathMapping &mapping : paths.userMappings)
        mappings += u", map \"" + shown(mapping.from) + u"\"=\"" + shown(mapping.to) + u'"';
    return u"sysroot \"" + shown(paths.sysrootPath) + u"\", workspace \""
        + shown(paths.workspacePath) + u'"' + mappings + u", input \"" + shown(input) + u'"';
}

// Checks the scanner against the patterns for one cache value.
void verifyCacheValue(const MappingPaths &paths, const QString &name, const QString &input)
{
    QString expected = input;
    QVERIFY2(RulePatterns::mapCacheValue(paths, name, expected), qPrintable(shown(paths, input)));
    QString value = input;
    mapCacheValue(paths, name, value);
    QVERIFY2(value == expected,
        qPrintable(name + u": " + shown(paths, input) + u" -> " + shown(value) + u", expected "
            + shown(expected)));
}

// Whether `paths` insert or look for what a shell or another reader of a
// command line splits at or reads as quoting: then a command line keeps its
// arguments only where the mapping takes them one by one.
bool splitsArguments(const MappingPaths &paths)
{
    const auto splits = [](const QString &path) {
        for (const QChar c : path) {
            if (QStringView(u" \t\n\r\v\f\"'\\").contains(c))
                return true;
        }
        return false;
    };
    if (splits(paths.sysrootPath) || splits(paths.workspacePath))
        return true;
    return std::any_of(paths.userMappings.cbegin(), paths.userMappings.cend(),
        [&](const PathMapping &mapping) { return splits(mapping.from) || splits(mapping.to); });
}

// A value maps alike as a string of a reply file and as a cache value, the
// paths' boundaries judged on what the reply's escapes stand for, wherever the
// built-in rules of the two sets, which differ, agree on it.
void verifyValueMapsAlike(const MappingPaths &paths, const QString &value)
{
    const auto inReply = [&value](const MappingPaths &with) {
        QByteArray json = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
        mapReplyUtf8(with, json);
        return QJsonDocument::fromJson(json).array().at(0).toString();
    };
    const auto inCache = [&value](const MappingPaths &with) {
        QString mapped = value;
        mapCacheValue(with, QStringLiteral("X"), mapped);
        return mapped;
    };
    const MappingPaths builtIn { paths.sysrootPath, paths.workspacePath };
    if (paths.userMappings.isEmpty() || inReply(builtIn) != inCache(builtIn))
        return;
    const QString reply = inReply(paths);
    const QString cache = inCache(paths);
    QVERIFY2(reply == cache,
        qPrintable(shown(paths, value) + u" -> " + shown(reply) + u" in a reply, " + shown(cache)
            + u" in a cache"));
}

} // namespace

class RewriteRulesDifferentialTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void replyRulesMatchPatterns();
    void cacheRulesMatchPatterns();
    void longTextsMatchPatterns();
    void userMappingsMatchPatterns();
    void normalizedBytesMatchQtDecoder();

private:
    void compareReplyRules(unsigned seed, int count, std::size_t length);
};

// Both scanners against the patterns on `count` texts of `length` pieces. A
// short failing input is shown whole; a long one only by its host paths.
void RewriteRulesDifferentialTest::compareReplyRules(unsigned seed, int count, std::size_t length)
{
    Generator generate(seed);
    for (int i = 0; i < count; ++i) {
        const MappingPaths paths { generate.hostPath(), generate.hostPath() };
        const QString input = generate.text(length);
        const QString shownInput = length <= 100 ? shown(paths, input) : shown(paths, QString());
        QString expected = input;
        QVERIFY2(RulePatterns::mapReplyText(paths, expected), qPrintable(shownInput));

        QString text = input;
        mapReplyText(paths, text);
        QVERIFY2(text == expected,
            qPrintable(length <= 100
                    ? shownInput + u" -> " + shown(text) + u", expected " + shown(expected)
                    : shownInput));

        QByteArray bytes = input.toUtf8();
        mapReplyUtf8(paths, bytes);
        QVERIFY2(bytes == expected.toUtf8(), qPrintable(shownInput));
    }
}

void RewriteRulesDifferentialTest::initTestCase()
{
    QVERIFY2(scale() > 0, "KORVANE_DIFFERENTIAL_SCALE must be a positive number up to 100");
}

void RewriteRulesDifferentialTest::replyRulesMatchPatterns()
{
    compareReplyRules(20240611, scaled(30000), 24);
}

void RewriteRulesDifferentialTest::cacheRulesMatchPatterns()
{
    const QString names[] = {
        QStringLiteral("INCLUDE_INSTALL_DIR"),
        QStringLiteral("LIB_INSTALL_DIR"),
        QStringLiteral("CMAKE_CXX_FLAGS"),
        QStringLiteral("CMAKE_EXE_LINKER_FLAGS"),
        QStringLiteral("CMAKE_MODULE_LINKER_FLAGS"),
        QStringLiteral("CMAKE_SHARED_LINKER_FLAGS"),
        QStringLiteral("SHARE_INSTALL_PREFIX"),
        QStringLiteral("CMAKE_C_FLAGS"),
        QStringLiteral("include_install_dir"),
        QString(),
    };
    Generator generate(7411);
    for (int i = 0, count = scaled(12000); i < count; ++i) {
        const MappingPaths paths { generate.hostPath(), generate.hostPath() };
        const QString input = generate.text(16);
        for (const QString &name : names) {
            verifyCacheValue(paths, name, input);
            if (QTest::currentTestFailed())
                return;
        }
    }
}

// Texts long enough for the block-wise search, with matches at every offset.
void RewriteRulesDifferentialTest::longTextsMatchPatterns()
{
    compareReplyRules(99, scaled(300), 2000);
}

// Both rule sets with user mappings, on texts rich in what starts and ends a
// path, a FROM at the end of many; a cache value gets a name that switches
// every rule on, and one that switches rules off.
void RewriteRulesDifferentialTest::userMappingsMatchPatterns()
{
    Generator generate(4711, mappingPieces());
    for (int i = 0, count = scaled(30000); i < count; ++i) {
        MappingPaths paths { generate.hostPath(), generate.hostPath() };
        paths.userMappings = generate.userMappings();
        const QString input = generate.withFromAtEnd(paths.userMappings, generate.text(24));
        QString expected = input;
        QVERIFY2(RulePatterns::mapReplyText(paths, expected), qPrintable(shown(paths, input)));
        QByteArray bytes = input.toUtf8();
        mapReplyUtf8(paths, bytes);
        QVERIFY2(bytes == expected.toUtf8(),
            qPrintable(shown(paths, input) + u" -> " + shown(QString::fromUtf8(bytes))
                + u", expected " + shown(expected)));

        // The same pieces as JSON strings: what is valid JSON stays so.
        const QByteArray json
            = QJsonDocument(QJsonArray { input, generate.text(8) }).toJson(QJsonDocument::Compact);
        QByteArray mappedJson = json;
        mapReplyUtf8(paths, mappedJson);
        QJsonParseError error;
        QJsonDocument::fromJson(mappedJson, &error);
        QVERIFY2(error.error == QJsonParseError::NoError,
            qPrintable(shown(paths, QString::fromUtf8(json)) + u" -> "
                + shown(QString::fromUtf8(mappedJson))));
        QString expectedJson = QString::fromUtf8(json);
        QVERIFY(RulePatterns::mapReplyText(paths, expectedJson));
        QVERIFY2(
            mappedJson == expectedJson.toUtf8(), qPrintable(shown(paths, QString::fromUtf8(json))));

        // Spelt with every character beyond ASCII escaped, as CMake writes
        // reply files, the same JSON maps to the same strings.
        QByteArray escapedJson = asciiJson(json);
        mapReplyUtf8(paths, escapedJson);
        if (QJsonDocument::fromJson(escapedJson) != QJsonDocument::fromJson(mappedJson))
            QFAIL(qPrintable(shown(paths, QString::fromUtf8(json)) + u" -> "
                + shown(QString::fromUtf8(escapedJson)) + u", expected "
                + shown(QString::fromUtf8(mappedJson))));

        // The same pieces as command lines, which hold each argument whole.
        const QByteArray commands = QJsonDocument(
            QJsonObject { { u"command"_qs, input }, { u"fragment"_qs, generate.text(8) },
                { u"other"_qs,
                    input } }).toJson(QJsonDocument::Compact);
        QByteArray mappedCommands = commands;
        mapReplyUtf8(paths, mappedCommands);
        QString expectedCommands = QString::fromUtf8(commands);
        QVERIFY(RulePatterns::mapReplyText(paths, expectedCommands));
        QVERIFY2(mappedCommands == expectedCommands.toUtf8(),
            qPrintable(shown(paths, QString::fromUtf8(commands)) + u" -> "
                + shown(QString::fromUtf8(mappedCommands)) + u", expected "
                + shown(expectedCommands)));
        const QJsonObject before = QJsonDocument::fromJson(commands).object();
        const QJsonObject after = QJsonDocument::fromJson(mappedCommands).object();
        for (const QString &key : { u"command"_qs, u"fragment"_qs }) {
            if (splitsArguments(paths)
                && shellWords(after.value(key).toString()).size()
                    != shellWords(before.value(key).toString()).size())
                QFAIL(qPrintable(shown(paths, before.value(key).toString()) + u" -> "
                    + shown(after.value(key).toString())));
        }

        for (const QString &name : { QStringLiteral("X"), QStringLiteral("CMAKE_CXX_FLAGS") }) {
            verifyCacheValue(paths, name, input);
            if (QTest::currentTestFailed())
                return;
        }
        verifyValueMapsAlike(paths, input);
        if (QTest::currentTestFailed())
            return;
    }
}

void RewriteRulesDifferentialTest::normalizedBytesMatchQtDecoder()
{
    Generator generate(31337);
    const auto check = [](const QByteArray &raw) {
        QByteArray withoutCr = raw;
        withoutCr.removeIf([](char c) { return c == '\r'; });
        const QByteArray expected = QString::fromUtf8(withoutCr).toUtf8();
        const QByteArray normalized = normalizedReplyBytes(raw);
        QVERIFY2(normalized == expected, raw.toHex(' ').constData());
    };
    for (int i = 0, count = scaled(20000); i < count; ++i) {
        check(generate.bytes(64));
        if (QTest::currentTestFailed())
            return;
    }
    // Past the decoder's slice size, with malformed sequences around the slices' ends.
    for (int i = 0, count = scaled(6); i < count; ++i) {
        QByteArray raw = generate.bytes(64);
        while (raw.size() < (3 << 20) + 100)
            raw += generate.bytes(4096);
        check(raw);
        if (QTest::currentTestFailed())
            return;
    }
}

QTEST_GUILESS_MAIN(RewriteRulesDifferentialTest)
#include "rewrite_rules_differential_test.moc"
