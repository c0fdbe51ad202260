#include "reply_file.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <qt_windows.h>

#include <thread>

#include <aclapi.h>
#include <sddl.h>

namespace {

// The access rules of `path` in the security descriptor language, or an empty
// string with the reason in `why` when they cannot be read.
QString accessRules(const QString &path, QString *why)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const DWORD status = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        *why = u"GetNamedSecurityInfoW failed with "_qs + QString::number(status);
        return {};
    }
    LPWSTR text = nullptr;
    const bool converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    LocalFree(descriptor);
    if (!converted) {
        *why = u"the descriptor does not convert: error "_qs + QString::number(GetLastError());
        return {};
    }
    const QString rules = QString::fromWCharArray(text);
    LocalFree(text);
    return rules;
}

} // namespace
#endif

class ReplyFileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalizedReplyBytes_data();
    void normalizedReplyBytes();
    void crLfLineEnds_data();
    void crLfLineEnds();
    void replacesContentAndKeepsPermissions();
    void readOnlyFileStaysReadOnly();
    void replacementTakesTheDirectorysAccessRules();
    void fileHeldOpenByAnotherProcess_data();
    void fileHeldOpenByAnotherProcess();
    void linkStaysAndTargetIsRewritten();
    void danglingLinkFails();
    void directoryWithoutNewFilesIsRewrittenInPlace();

private:
    QTemporaryDir m_dir;
};

void ReplyFileTest::normalizedReplyBytes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::newRow("plain") << QByteArray("{\"a\":\"/usr/lib\"}\n");
    QTest::newRow("crlf") << QByteArray("a\r\nb\r\n");
    QTest::newRow("lone cr") << QByteArray("a\rb\r");
    QTest::newRow("bom") << QByteArray("\xEF\xBB\xBF{}");
    QTest::newRow("two boms") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF{}");
    QTest::newRow("bom with invalid") << QByteArray("\xEF\xBB\xBF\xFF{}");
    QTest::newRow("nul") << QByteArray("a\0b", 3);
    QTest::newRow("invalid byte") << QByteArray("a\xFFz");
    QTest::newRow("truncated sequence") << QByteArray("\xE2\x82z\xE2\x82");
    QTest::newRow("overlong") << QByteArray("\xC0\x80");
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80/usr/lib");
    QTest::newRow("above unicode") << QByteArray("\xF4\x90\x80\x80");
    QTest::newRow("cr inside sequence") << QByteArray("\xE2\r\x82\xAC");
    // A malformed run across the boundary of the decoder's 1 MiB slices.
    QByteArray big(1 << 20, 'x');
    big.replace((1 << 20) - 2, 2, "\xE2\x82");
    big += "\x82\xAC\xFF\xE2\x82\xACtail";
    QTest::newRow("slice boundary") << big;
    QByteArray multibyte;
    while (multibyte.size() < (3 << 20))
        multibyte += "\xE2\x82\xAC\xFF";
    QTest::newRow("no ascii for slices") << multibyte;
}

// What Qt itself gives when it reads the file in text mode and decodes it.
void ReplyFileTest::normalizedReplyBytes()
{
    QFETCH(QByteArray, raw);
    const QString path = m_dir.filePath(QStringLiteral("text"));
    QVERIFY(writeFile(path, raw));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QByteArray expected = QString::fromUtf8(file.readAll()).toUtf8();
    QCOMPARE(::normalizedReplyBytes(raw), expected);
}

void ReplyFileTest::crLfLineEnds_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("none") << QByteArray("{}") << QByteArray("{}");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("lines") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
    QTest::newRow("blank lines") << QByteArray("\n\n") << QByteArray("\r\n\r\n");
}

// What the tool writes on Windows, where text files end lines in CR LF.
void ReplyFileTest::crLfLineEnds()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(withCrLfLineEnds(text), expected);
    // The native form is what Qt's text mode writes on this system.
    const QString path = m_dir.filePath(QStringLiteral("text-mode"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
    QCOMPARE(file.write(text), text.size());
    file.close();
    QFile nativeFile(path);
    QVERIFY(nativeFile.open(QIODevice::ReadOnly));
    QCOMPARE(nativeFile.readAll(), withNativeLineEnds(text));
}

void ReplyFileTest::replacesContentAndKeepsPermissions()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target-a.json"));
    QVERIFY(writeFile(path, "old content that is longer"));
    const auto permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup;
    QVERIFY(QFile::setPermissions(path, permissions));

    QVERIFY(replaceFileContent(path, "new"));
    QCOMPARE(readFile(path), QByteArray("new"));
#ifdef Q_OS_UNIX
    QCOMPARE(QFile::permissions(path), permissions);
#endif
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(left, QStringList { QStringLiteral("target-a.json") });
}

void ReplyFileTest::readOnlyFileStaysReadOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target-a.json"));
    QVERIFY(writeFile(path, "old"));
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadUser));

    QVERIFY(replaceFileContent(path, "new"));
    QCOMPARE(readFile(path), QByteArray("new"));
    QVERIFY(!(QFile::permissions(path) & QFileDevice::WriteOwner));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target-a.json") });
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A writable file reports mode 666 on Windows; made into an access list, that
// would let everyone write it. The replacement gets what any new file in the
// directory gets. (Wine keeps no access list given at creation, so only Windows
// itself can tell the two apart.)
void ReplyFileTest::replacementTakesTheDirectorysAccessRules()
{
#ifdef Q_OS_WIN
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target-a.json"));
    const QString fresh = dir.filePath(QStringLiteral("fresh.json"));
    QVERIFY(writeFile(path, "old"));
    QVERIFY(writeFile(fresh, "any"));
    QString why;
    const QString inherited = accessRules(fresh, &why);
    QVERIFY2(!inherited.isEmpty(), qPrintable(why));

    QVERIFY(replaceFileContent(path, "new"));
    QCOMPARE(readFile(path), QByteArray("new"));
    QCOMPARE(accessRules(path, &why), inherited);
#else
    QSKIP("access lists are Windows'; replacesContentAndKeepsPermissions checks Unix modes");
#endif
}

void ReplyFileTest::fileHeldOpenByAnotherProcess_data()
{
    QTest::addColumn<bool>("letGo");
    QTest::newRow("held throughout") << false;
    QTest::newRow("let go while the rename is retried") << true;
}

// An IDE reading the reply holds the file open without sharing its deletion,
// which blocks the rename on Windows. A short hold is waited out; a long one
// fails with the file as it was.
void ReplyFileTest::fileHeldOpenByAnotherProcess()
{
#ifdef Q_OS_WIN
    QFETCH(bool, letGo);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target-a.json"));
    QVERIFY(writeFile(path, "old"));
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const HANDLE reader = CreateFileW(name.c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(reader != INVALID_HANDLE_VALUE);
    std::thread release;
    if (letGo)
        release = std::thread([reader] {
            Sleep(100);
            CloseHandle(reader);
        });

    const bool replaced = replaceFileContent(path, "new");
    if (letGo)
        release.join();
    else
        CloseHandle(reader);
    QCOMPARE(replaced, letGo);
    QCOMPARE(readFile(path), letGo ? QByteArray("new") : QByteArray("old"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target-a.json") });
#else
    QSKIP("a file held open blocks a rename over it on Windows only");
#endif
}

void ReplyFileTest::linkStaysAndTargetIsRewritten()
{
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("real.json"));
    const QString link = m_dir.filePath(QStringLiteral("link.json"));
    QVERIFY(writeFile(target, "old"));
    if (!makeSymbolicLink(target, link))
        QSKIP(noSymbolicLinks);

    QVERIFY(replaceFileContent(link, "new"));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    QCOMPARE(readFile(target), QByteArray("new"));
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("real.json") });
}

void ReplyFileTest::danglingLinkFails()
{
    const QString link = m_dir.filePath(QStringLiteral("dangling.json"));
    if (!makeSymbolicLink(m_dir.filePath(QStringLiteral("missing.json")), link))
        QSKIP(noSymbolicLinks);
    QVERIFY(!replaceFileContent(link, "new"));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("missing.json"))));
}

void ReplyFileTest::directoryWithoutNewFilesIsRewrittenInPlace()
{
    if (writesReadOnlyFiles())
        QSKIP("this user creates files anywhere; the end-to-end fault tests cover this as another "
              "user");
    QTemporaryDir locked;
    const QString path = locked.filePath(QStringLiteral("target.json"));
    QVERIFY(writeFile(path, "a much longer old content"));
    QVERIFY(QFile::setPermissions(locked.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const bool replaced = replaceFileContent(path, "new");
    QFile::setPermissions(
        locked.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(replaced);
    QCOMPARE(readFile(path), QByteArray("new"));
}

QTEST_GUILESS_MAIN(ReplyFileTest)
#include "reply_file_test.moc"
