/*
 * Data-driven Qt tests of how a CMake reply is sorted as vouched for, still to map, already mapped
 * or damaged, and of the two checks beside it: the hash in a file's name and the judgement of its
 * text. Three slots compare fixed rows with expected answers. The last slot generates texts, runs
 * them through mapReplyUtf8 twice and checks that none which a second run would change is judged
 * unmapped. The rule behind the tests is that host paths must not be put into a text twice.
 */
#include "command_line.h"
#include "json_text.h"
#include "mapping_state.h"
#include "rewrite_rules.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

namespace {

// The name CMake gives an object with `content`.
QString hashName(const QByteArray &content)
{
    // toHex() gives lower-case digits and left(20) keeps the first 80 bits of the hash. The dash
    // before them and ".json" after them matter too: contentHashInName finds no hash in a name
    // that has upper-case digits, fewer digits or no dash.
    return u"codemodel-v2-"
        + QString::fromLatin1(
            QCryptographicHash::hash(content, QCryptographicHash::Sha3_256).toHex().left(20))
        + u".json";
}

// Both the content of the matching rows and the source of the hash in their name, so changing it
// changes the two together.
const QByteArray cmakeBytes = R"({"kind":"codemodel","paths":{"source":"/workspace"}})";
// Valid JSON that differs from cmakeBytes only in its path, so its hash cannot fit a name made
// from cmakeBytes.
const QByteArray mappedBytes = R"({"kind":"codemodel","paths":{"source":"/home/u/proj"}})";
// The sysroot comes first, then the workspace: "/usr/include" maps to "/home/u/sr/usr/include" and
// "/workspace/a" to "/home/u/proj/a".
const MappingPaths hostPaths { QStringLiteral("/home/u/sr"), QStringLiteral("/home/u/proj") };

} // namespace

// Test columns carry their values through Qt's meta-type system, which these declarations make the
// types known to. They stand at global scope, outside the unnamed namespace, because the macro
// specialises a Qt template.
Q_DECLARE_METATYPE(ReplyFileKind)
Q_DECLARE_METATYPE(MappingState)
Q_DECLARE_METATYPE(ContentJudgement)
Q_DECLARE_METATYPE(MappingPaths)

class MappingStateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs a slot once for each row that the slot of the same name with "_data" adds, so
    // the two names must be kept in step.
    void mappingState_data();
    void mappingState();
    void contentHashInName_data();
    void contentHashInName();
    void judgeByContent_data();
    void judgeByContent();
    void mappedTextIsNeverTakenForCMakes_data();
    void mappedTextIsNeverTakenForCMakes();
};

void MappingStateTest::mappingState_data()
{
    // Each row below must stream its values in this order and with exactly these types, and the
    // QFETCH names must match the column names.
    QTest::addColumn<bool>("recordVouches");
    QTest::addColumn<QString>("name");
    QTest::addColumn<ReplyFileKind>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<MappingState>("state");

    // Every hash-named row uses this one name, so only a row whose bytes equal cmakeBytes fits the
    // hash.
    const QString named = hashName(cmakeBytes);
    const QString index = QStringLiteral("index-2024-01-01T00-00-00-0000.json");
    const QString compileCommands = QStringLiteral("compile_commands.json");
    // As long as the real content, so that size alone cannot show the damage.
    const QByteArray zeros(cmakeBytes.size(), '\0');
    // 26 of the 52 bytes, which end inside a string: {"kind":"codemodel","paths
    const QByteArray cut = cmakeBytes.left(cmakeBytes.size() / 2);
    const auto object = ReplyFileKind::Object;
    const auto entryPoint = ReplyFileKind::EntryPoint;
    const auto commands = ReplyFileKind::CompileCommands;

    // The record's word is enough: no hash, no parse.
    QTest::newRow("vouched, hash-named")
        << true << named << object << zeros << MappingState::Vouched;
    QTest::newRow("vouched, index") << true << index << entryPoint << cut << MappingState::Vouched;

    QTest::newRow("hash-named, CMake's bytes")
        << false << named << object << cmakeBytes << MappingState::ToMap;
    // The hash no longer fits but the JSON is whole, and that is enough here. The text shows only
    // the workspace path, which judgeByContent alone does not accept as proof; see "the workspace
    // only" below.
    QTest::newRow("hash-named, mapped bytes")
        << false << named << object << mappedBytes << MappingState::MappedByContent;
    QTest::newRow("hash-named, empty")
        << false << named << object << QByteArray() << MappingState::Damaged;
    QTest::newRow("hash-named, zero-filled")
        << false << named << object << zeros << MappingState::Damaged;
    QTest::newRow("hash-named, cut short")
        << false << named << object << cut << MappingState::Damaged;

    // An index name carries no content hash, so whole JSON that still says "/workspace" is left to
    // map.
    QTest::newRow("index, JSON") << false << index << entryPoint << cmakeBytes
                                 << MappingState::ToMap;
    QTest::newRow("index, empty") << false << index << entryPoint << QByteArray()
                                  << MappingState::Damaged;
    QTest::newRow("index, zero-filled")
        << false << index << entryPoint << zeros << MappingState::Damaged;
    QTest::newRow("index, cut short")
        << false << index << entryPoint << cut << MappingState::Damaged;
    QTest::newRow("compile_commands.json, cut short")
        << false << compileCommands << commands << cut << MappingState::Damaged;
    // An empty array has no path to judge by. It is whole JSON, so it counts as to map, not as
    // damaged.
    QTest::newRow("compile_commands.json, JSON")
        << false << compileCommands << commands << QByteArray("[]") << MappingState::ToMap;

    // Without a hash to tell, the content does.
    const QByteArray cmakeIndex = R"({"cmake":{"paths":{"root":"/usr/share/cmake-3.25"}}})";
    const QByteArray mappedIndex
        = R"({"cmake":{"paths":{"root":"/home/u/sr/usr/share/cmake-3.25"}}})";
    QTest::newRow("index, CMake's")
        << false << index << entryPoint << cmakeIndex << MappingState::ToMap;
    QTest::newRow("index, mapped")
        << false << index << entryPoint << mappedIndex << MappingState::MappedByContent;
    QTest::newRow("compile_commands.json, mapped")
        << false << compileCommands << commands
        << QByteArray(R"([{"command":"cc -I/home/u/sr/usr/include -c /home/u/proj/a.c"}])")
        << MappingState::MappedByContent;
    // Cache replies have rules of their own: only their hash tells.
    QTest::newRow("cache reply without a hash, mapped")
        << false << QStringLiteral("cache-v2.json") << object << mappedIndex << MappingState::ToMap;

    // A file named by hand is the user's: anything goes.
    QTest::newRow("named by hand, not JSON") << false << QStringLiteral("notes.txt") << object
                                             << QByteArray("/usr/lib") << MappingState::ToMap;
    // The kind is Object, as in the hash-named rows where empty content is damaged. The name alone
    // makes the difference.
    QTest::newRow("named by hand, empty")
        << false << QStringLiteral("notes.txt") << object << QByteArray() << MappingState::ToMap;
}

void MappingStateTest::mappingState()
{
    QFETCH(bool, recordVouches);
    QFETCH(QString, name);
    QFETCH(ReplyFileKind, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(MappingState, state);
    // All rows share hostPaths; judgeByContent below varies the host paths instead.
    QCOMPARE(mappingStateOf(recordVouches, name, kind, bytes, hostPaths), state);
}

// The expected hash is exactly 20 lower-case hex digits between a dash and ".json". An empty
// QByteArray stands for a name without one, and each such row breaks a single condition.
void MappingStateTest::contentHashInName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("hash");
    QTest::newRow("CMake's name") << QStringLiteral("target-app-Debug-0123456789abcdef0123.json")
                                  << QByteArray("0123456789abcdef0123");
    QTest::newRow("upper-case digits")
        << QStringLiteral("target-app-0123456789ABCDEF0123.json") << QByteArray();
    QTest::newRow("19 digits") << QStringLiteral("target-app-0123456789abcdef012.json")
                               << QByteArray();
    QTest::newRow("no dash before the digits")
        << QStringLiteral("target-app_0123456789abcdef0123.json") << QByteArray();
    QTest::newRow("the digits alone")
        << QStringLiteral("0123456789abcdef0123.json") << QByteArray();
    QTest::newRow("an index") << QStringLiteral("index-2024-01-01T00-00-00-0000.json")
                              << QByteArray();
}

void MappingStateTest::contentHashInName()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, hash);
    // The "::" is needed: inside the class the plain name means this slot, which hides the
    // function under test.
    QCOMPARE(::contentHashInName(name), hash);
}

// A text judged as it stands (`mapFirst` false), or once the rules have
// mapped it with the same host paths.
void MappingStateTest::judgeByContent_data()
{
    QTest::addColumn<MappingPaths>("paths");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("mapFirst");
    QTest::addColumn<ContentJudgement>("judgement");
    const auto mapped = ContentJudgement::Mapped;
    const auto notMapped = ContentJudgement::NotMapped;
    const auto unknown = ContentJudgement::Unknown;
    const QByteArray index = R"({"cmake":{"paths":{"root":"/usr/share/cmake-3.25"}}})";
    // One text with a system directory, a cross sysroot prefix before "/usr/lib", and workspace
    // paths both inside a command line and as a plain value.
    const QByteArray commands = R"([{"command":"cc -I/usr/include -L/opt/cross/a/sys-root/usr/lib )"
                                R"(-c /workspace/a.c","file":"/workspace/a.c"}])";
    // "/workspace/a.c" becomes "/home/u/workspace/a.c", which still contains the text
    // "/workspace". A bare search for what the rules look for would call it unmapped.
    const MappingPaths workspaceInside { QStringLiteral("/home/u/sr"),
        QStringLiteral("/home/u/workspace") };
    const MappingPaths spaced { QStringLiteral("/home/u/my sr"), QStringLiteral("/home/u/my ws") };
    // The sysroot reads /home/u/$sr\x" and needs escaping for the shell in a command line and for
    // JSON everywhere, so its bytes in the text differ from the path itself.
    const MappingPaths awkward { QStringLiteral("/home/u/$sr\\x\""), QStringLiteral("/w") };
    // "/s" also occurs in "/share" and "/sys-root", and "/w" in "/workspace", so finding these
    // host paths in a text proves little.
    const MappingPaths shortPaths { QStringLiteral("/s"), QStringLiteral("/w") };
    const MappingPaths drives { QStringLiteral("C:/sr"), QStringLiteral("C:/ws") };
    const MappingPaths noSysroot { QString(), QStringLiteral("/w") };
    const MappingPaths sysrootInWorkspace { QStringLiteral("/home/u/workspace/sr"),
        QStringLiteral("/home/u/proj") };
    // "/opt/x" becomes "/opt/host/x", which still starts with the FROM of the mapping.
    const MappingPaths intoFrom { QStringLiteral("/s"), QStringLiteral("/w"),
        { { QStringLiteral("/opt"), QStringLiteral("/opt/host") } } };
    // "/sdk/x" becomes "/h/usr/include/x", which holds a directory that the rules look for.
    const MappingPaths toSystem { QStringLiteral("/s"), QStringLiteral("/w"),
        { { QStringLiteral("/sdk"), QStringLiteral("/h/usr/include") } } };

    QTest::newRow("CMake's index") << hostPaths << index << false << notMapped;
    QTest::newRow("mapped index") << hostPaths << index << true << mapped;
    QTest::newRow("mapped index, by hand")
        << hostPaths << QByteArray(R"({"root":"/home/u/sr/usr/share/cmake-3.25"})") << false
        << mapped;
    QTest::newRow("CMake's command lines") << hostPaths << commands << false << notMapped;
    QTest::newRow("mapped command lines") << hostPaths << commands << true << mapped;
    // Still judged mapped, so that a text with the sysroot in it twice does not get it a third
    // time.
    QTest::newRow("mapped twice") << hostPaths
                                  << QByteArray(R"(["/home/u/sr/home/u/sr/usr/include"])") << false
                                  << mapped;
    // One path that is still to map outweighs the mapped one beside it.
    QTest::newRow("partly mapped")
        << hostPaths << QByteArray(R"(["/home/u/sr/usr/include","/usr/lib"])") << false
        << notMapped;
    QTest::newRow("a workspace path mapped, one not")
        << hostPaths << QByteArray(R"(["/home/u/proj/a","/workspace/b"])") << false << notMapped;
    QTest::newRow("a cross prefix left")
        << hostPaths << QByteArray(R"(["/home/u/proj","/opt/cross/a/sys-root/usr/lib"])") << false
        << notMapped;
    // Decoded, this is "/home/u/sr/usr/include", but the bytes never spell the sysroot with plain
    // slashes, and the expected answer follows the bytes.
    QTest::newRow("escaped slashes")
        << hostPaths << QByteArray(R"(["\/home\/u\/sr\/usr\/include"])") << false << notMapped;
    QTest::newRow("nothing to map")
        << hostPaths << QByteArray(R"({"version":1})") << false << notMapped;
    // The workspace fits but the sysroot does not: "/home/u/sr2" is not in the text, and the
    // workspace alone is no proof.
    QTest::newRow("other host paths")
        << MappingPaths { QStringLiteral("/home/u/sr2"), QStringLiteral("/home/u/proj") }
        << QByteArray(R"(["/home/u/sr/usr/include","/home/u/proj"])") << false << notMapped;
    QTest::newRow("a workspace that holds /workspace, mapped")
        << workspaceInside << commands << true << mapped;
    // The sysroot shows, but "/workspace/a" has no "/home/u" before it, so it is a path still to
    // map and not part of the host workspace.
    QTest::newRow("a workspace that holds /workspace, CMake's")
        << workspaceInside << QByteArray(R"(["/home/u/sr/usr/include","/workspace/a"])") << false
        << notMapped;
    QTest::newRow("a sysroot that holds /workspace")
        << sysrootInWorkspace << commands << true << mapped;
    QTest::newRow("host paths with spaces, quoted in command lines")
        << spaced << commands << true << mapped;
    QTest::newRow("host paths with spaces, CMake's") << spaced << commands << false << notMapped;
    QTest::newRow("a sysroot with $, backslash and quote") << awkward << commands << true << mapped;
    QTest::newRow("drive letters") << drives << commands << true << mapped;
    // Mapped, but only an empty sysroot and the workspace did it: nothing
    // shows these host paths, and mapping it again changes nothing.
    QTest::newRow("no sysroot") << noSysroot << commands << true << notMapped;
    // Unlike "/w" in the row before, this workspace itself contains "/workspace", so the text must
    // be recognised as mapped even without a sysroot.
    QTest::newRow("no sysroot, a workspace that holds /workspace") << MappingPaths { QString(),
        QStringLiteral("/home/u/workspace") } << commands << true << mapped;
    QTest::newRow("the workspace only")
        << hostPaths << QByteArray(R"(["/home/u/proj/a"])") << false << notMapped;
    // "/w/a" looks mapped while the cross prefix looks unmapped, and there is no sysroot to settle
    // it.
    QTest::newRow("no sysroot, a cross prefix left")
        << noSysroot << QByteArray(R"(["/opt/cross/a/sys-root/usr/lib","/w/a"])") << false
        << unknown;
    QTest::newRow("a TO that starts with its FROM, mapped")
        << intoFrom << QByteArray(R"(["/opt/x","/usr/lib"])") << true << mapped;
    // "/opt/host/x" could be a mapped path, but "/opt/y" does not go on with "/host" and so is
    // still to map.
    QTest::newRow("a TO that starts with its FROM, CMake's")
        << intoFrom << QByteArray(R"(["/opt/host/x","/opt/y"])") << false << notMapped;
    QTest::newRow("a TO that holds a system directory")
        << toSystem << QByteArray(R"(["/sdk/x","/usr/lib"])") << true << mapped;
    // Host paths that stand inside what the rules look for, where CMake's
    // text is not mapped however it reads.
    QTest::newRow("short host paths, CMake's")
        << shortPaths << QByteArray(R"(["/usr/share","/workspace/s","/w"])") << false << notMapped;
    QTest::newRow("short host paths, mapped")
        << shortPaths << QByteArray(R"(["/usr/share","/workspace/s"])") << true << mapped;
    // "/s" is found here only as the start of "/share".
    QTest::newRow("short host paths, nothing to map")
        << shortPaths << QByteArray(R"({"root":"/usr/local/share/cmake"})") << false << notMapped;
    // Both host paths occur by chance: "/work" starts "/workspace", and "/s" starts "/src".
    QTest::newRow("a workspace that starts /workspace, CMake's")
        << MappingPaths { QStringLiteral("/s"), QStringLiteral("/work") }
        << QByteArray(R"(["/workspace/src"])") << false << notMapped;
    // The "-specs=" guard leaves the prefix, and the sysroot then completes it.
    QTest::newRow("a sysroot that starts with a system directory")
        << MappingPaths { QStringLiteral("/usr/include/sr"), QStringLiteral("/workspace/host") }
        << QByteArray(R"(["-specs=/opt/cross/a/sys-root/usr/lib/y.specs","/workspace/b"])") << true
        << mapped;
    // "/workspace/lib/a" becomes "/home/u/usr/lib/a", where the end of the workspace and the rest
    // of the path together spell "/usr/lib".
    QTest::newRow("a workspace that ends in a system directory's start")
        << MappingPaths { QStringLiteral("/s"), QStringLiteral("/home/u/usr") }
        << QByteArray(R"(["/workspace/lib/a","/usr/include"])") << true << mapped;
    // The rules leave the rest of a path that a user mapping mapped, also
    // where its TO holds a separator or a backslash.
    QTest::newRow("the rest of a user-mapped path")
        << MappingPaths { QStringLiteral("/s"), QStringLiteral("/w"),
               { { QStringLiteral("/opt/sdk"), QStringLiteral("/h/sdk") } } }
        << QByteArray(R"(["/opt/sdk/usr/include","-I/opt/sdk/usr/lib"])") << true << mapped;
    QTest::newRow("the rest of a path whose TO holds a separator")
        << MappingPaths { QStringLiteral("/s"), QStringLiteral("/w"),
               { { QStringLiteral("/opt/sdk"), QStringLiteral("/h/a=b") } } }
        << QByteArray(R"(["/opt/sdk/usr/include"])") << true << mapped;
    // In JSON each backslash is doubled, so the mapped path is spelled C:\\sdk\\x/usr/include in
    // the text.
    QTest::newRow("the rest of a path whose TO holds a backslash")
        << MappingPaths { QStringLiteral("/s"), QStringLiteral("/w"),
               { { QStringLiteral("/opt/sdk"), QStringLiteral("C:\\sdk\\x") } } }
        << QByteArray(R"(["/opt/sdk/usr/include"])") << true << mapped;
    // "/usr/include" becomes "/usr/lib/sr/usr/include", which begins with "/usr/lib" again, so the
    // text cannot show whether it has been mapped.
    QTest::newRow("a sysroot the lib rule maps again")
        << MappingPaths { QStringLiteral("/usr/lib/sr"), QStringLiteral("/w") } << commands << true
        << unknown;
    // The three bytes are U+E000 in UTF-8. Without them the path would read as plainly mapped;
    // with them no answer is given.
    QTest::newRow("private-use characters")
        << hostPaths << QByteArray("[\"/home/u/sr/usr/lib\xEE\x80\x80\"]") << false << unknown;
#ifndef Q_OS_WIN
    // The sysroot shows, yet mapping would still change the text by dropping the carriage return,
    // so it does not count as mapped.
    QTest::newRow("carriage returns, which mapping drops")
        << hostPaths << QByteArray("[\"/home/u/sr/usr/lib\"]\r\n") << false << notMapped;
#endif
}

void MappingStateTest::judgeByContent()
{
    QFETCH(MappingPaths, paths);
    QFETCH(QByteArray, text);
    QFETCH(bool, mapFirst);
    QFETCH(ContentJudgement, judgement);
    if (mapFirst) {
        // mapReplyUtf8 changes the text in place. The copy makes a row fail when the rules change
        // nothing in it, since it would then judge an unmapped text.
        const QByteArray original = text;
        mapReplyUtf8(paths, text);
        QVERIFY2(text != original, text.constData());
    }
    // As above, "::" reaches the free function that this slot hides.
    QCOMPARE(::judgeByContent(paths, text), judgement);
}

// Texts made of rule texts, near misses and separators, mapped: wherever
// mapping one again would change it and it shows a host path, the judgement
// must not take it for CMake's (a second mapping), with any of these host
// paths.
void MappingStateTest::mappedTextIsNeverTakenForCMakes_data()
{
    QTest::addColumn<MappingPaths>("paths");
    // The three mappings are used together and overlap: "/opt/sdk" lies below "/opt", and the last
    // TO holds "/usr/include".
    const PathMapping sdk { QStringLiteral("/opt/sdk"), QStringLiteral("/h/sdk") };
    const PathMapping intoFrom { QStringLiteral("/opt"), QStringLiteral("/opt/host") };
    const PathMapping toSystem { QStringLiteral("/sdk"), QStringLiteral("/h/usr/include") };
    QTest::newRow("plain") << hostPaths;
    QTest::newRow("short") << MappingPaths { QStringLiteral("/s"), QStringLiteral("/w") };
    QTest::newRow("a workspace that holds /workspace")
        << MappingPaths { QStringLiteral("/home/u/sr"), QStringLiteral("/home/u/workspace") };
    QTest::newRow("host paths that start with system directories")
        << MappingPaths { QStringLiteral("/usr/include/sysroots/target"),
               QStringLiteral("/workspace/host") };
    QTest::newRow("a sysroot that holds /workspace")
        << MappingPaths { QStringLiteral("/home/u/workspace/sr"), QStringLiteral("/w") };
    QTest::newRow("spaces and shell characters")
        << MappingPaths { QStringLiteral("/h/my $sr"), QStringLiteral("/h/my \"ws") };
    QTest::newRow("drive letters")
        << MappingPaths { QStringLiteral("C:/sr"), QStringLiteral("C:/ws") };
    QTest::newRow("no sysroot") << MappingPaths { QString(), QStringLiteral("/home/u/workspace") };
    QTest::newRow("user mappings")
        << MappingPaths { QStringLiteral("/s"), QStringLiteral("/w"), { sdk, intoFrom, toSystem } };
}

void MappingStateTest::mappedTextIsNeverTakenForCMakes()
{
    QFETCH(MappingPaths, paths);
    // Any sequence of these stays valid inside a JSON string, because the quote and the tab come
    // as whole escapes. Pieces can also join into host paths, such as "/home/u" and "/workspace".
    const QList<QByteArray> pieces { "/usr/include", "/usr/local/include", "/usr/lib", "/usr/lib64",
        "/usr/share", "/opt/cross/a/sys-root", "/opt/cross/a/b/sys-root", "/workspace",
        "-specs=", "-I", "-L", "-isystem ", " ", "\\\"", ",", "=", ";", "/", "x", "lib", "64", "_",
        "/opt", "/opt/sdk", "/sdk", "/usr", "/h", "/s", "/w", "/home/u", "space", ":", "\\t" };
    QList<QByteArray> hostPathSpellings;
    // The TO of a user mapping is a host path as well, so it is looked for beside the sysroot and
    // the workspace.
    for (const QString &path : QStringList { paths.sysrootPath, paths.workspacePath } + [&paths] {
             QStringList tos;
             for (const PathMapping &mapping : paths.userMappings)
                 tos.append(mapping.to);
             return tos;
         }()) {
        // An empty path is contained in every text and would make each one seem to show a host
        // path.
        if (path.isEmpty())
            continue;
        // The space put in front forces quoting. mid() then drops the opening quote and that
        // space, and the length leaves out the closing quote: " /s" in quotes has 5 characters,
        // and the 2 from position 2 are "/s".
        const QString quoted = shellArgument(QString(u' ' + path));
        // Two spellings for each path: as a plain JSON value has it, and as it stands within a
        // quoted shell argument.
        hostPathSpellings << jsonEscaped(path).toUtf8()
                          << jsonEscaped(quoted.mid(2, quoted.size() - 3)).toUtf8();
    }
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    QRandomGenerator random(25);
    int judged = 0;
    for (int i = 0; i < 4000; ++i) {
        QByteArray value;
        // One to eight pieces, as bounded(8) gives 0 to 7.
        for (int length = 1 + random.bounded(8); length > 0; --length)
            value += pieces.at(random.bounded(int(pieces.size())));
        // The key decides whether the rules meet the value as a command line or as a plain path,
        // so both are tried.
        const QByteArray name = random.bounded(2) ? "command" : "path";
        QByteArray text = "[{\"" + name + "\":\"" + value + "\"}]";
        mapReplyUtf8(paths, text);
        // A second mapping on a copy tells whether judging this text wrongly would do harm.
        QByteArray again = text;
        mapReplyUtf8(paths, again);
        const bool shows = std::any_of(hostPathSpellings.cbegin(), hostPathSpellings.cend(),
            [&text](const QByteArray &spelling) { return text.contains(spelling); });
        // A text that a second mapping leaves alone may be judged either way, and one that shows
        // no host path gives nothing to judge by.
        if (again == text || !shows)
            continue;
        ++judged;
        // Unknown is accepted beside Mapped; only NotMapped would lead to a second mapping.
        QVERIFY2(::judgeByContent(paths, text) != ContentJudgement::NotMapped, text.constData());
    }
    // Keeps the test from passing idly: for each set of host paths more than 200 of the 4000 texts
    // must have reached the check.
    QVERIFY2(judged > 200, qPrintable(QString::number(judged)));
}

// The tests need no GUI, so a core application is enough. The .moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(MappingStateTest)
#include "mapping_state_test.moc"
