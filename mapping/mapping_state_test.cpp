#include "mapping_state.h"

#include <QCryptographicHash>
#include <QTest>

namespace {

// The name CMake gives an object with `content`.
QString hashName(const QByteArray &content)
{
    return u"codemodel-v2-"
        + QString::fromLatin1(
            QCryptographicHash::hash(content, QCryptographicHash::Sha3_256).toHex().left(20))
        + u".json";
}

const QByteArray cmakeBytes = R"({"kind":"codemodel","paths":{"source":"/workspace"}})";
const QByteArray mappedBytes = R"({"kind":"codemodel","paths":{"source":"/home/u/proj"}})";

} // namespace

Q_DECLARE_METATYPE(ReplyFileKind)
Q_DECLARE_METATYPE(MappingState)

class MappingStateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mappingState_data();
    void mappingState();
    void contentHashInName_data();
    void contentHashInName();
};

void MappingStateTest::mappingState_data()
{
    QTest::addColumn<bool>("recordVouches");
    QTest::addColumn<QString>("name");
    QTest::addColumn<ReplyFileKind>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<MappingState>("state");

    const QString named = hashName(cmakeBytes);
    const QString index = QStringLiteral("index-2024-01-01T00-00-00-0000.json");
    const QString compileCommands = QStringLiteral("compile_commands.json");
    const QByteArray zeros(cmakeBytes.size(), '\0');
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
    QTest::newRow("hash-named, mapped bytes")
        << false << named << object << mappedBytes << MappingState::MappedByContent;
    QTest::newRow("hash-named, empty")
        << false << named << object << QByteArray() << MappingState::Damaged;
    QTest::newRow("hash-named, zero-filled")
        << false << named << object << zeros << MappingState::Damaged;
    QTest::newRow("hash-named, cut short")
        << false << named << object << cut << MappingState::Damaged;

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
    QTest::newRow("compile_commands.json, JSON")
        << false << compileCommands << commands << QByteArray("[]") << MappingState::ToMap;

    // A file named by hand is the user's: anything goes.
    QTest::newRow("named by hand, not JSON") << false << QStringLiteral("notes.txt") << object
                                             << QByteArray("/usr/lib") << MappingState::ToMap;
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
    QCOMPARE(mappingStateOf(recordVouches, name, kind, bytes), state);
}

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
    QCOMPARE(::contentHashInName(name), hash);
}

QTEST_GUILESS_MAIN(MappingStateTest)
#include "mapping_state_test.moc"
