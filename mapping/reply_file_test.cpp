/*
 * Checks the reading, normalising, replacing and path functions for reply files against real files
 * in temporary directories. Where a slot has a partner ending in _data, that partner fills a table
 * of rows and Qt Test runs the slot once per row. A typical test writes a file, runs one call,
 * perhaps changes the file behind its back, then compares the content, the error and what is left
 * in the directory. Tests that list a directory make their own, while others share one and keep to
 * their own file names. A check that fails returns from its function at once, so cleanup comes
 * before checks or sits in a destructor.
 */
#include "ordered_work.h"
#include "reply_file.h"
#include "reply_file_platform.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <qt_windows.h>

#include <thread>

#include <aclapi.h>
#include <sddl.h>
#endif

namespace {

using ReadFunction = bool (*)(const QString &, FileContent &, FileError &, const ReadReservation &);
using IdentityFunction = bool (*)(const QString &, FileIdentity &, FileError &);

// The system's own calls, and the portable ones used where there are none.
void addImplementationColumns()
{
    // Added before the caller's own columns, so rows of these tables have to stream the portable
    // flag first.
    QTest::addColumn<bool>("portable");
}

// Both readers have one signature, so a single test body can run the same checks on either.
ReadFunction readFunction(bool portable)
{
    return portable ? readRegularFilePortable : readRegularFile;
}

// Tests pass the flag they read the file with, so two identities that are compared come from the
// same implementation.
IdentityFunction identityFunction(bool portable)
{
    return portable ? identityOfPortable : identityOf;
}

#ifdef Q_OS_WIN
// The access rules of `path` in the security descriptor language, or an empty
// string with the reason in `why` when they cannot be read.
QString accessRules(const QString &path, QString *why)
{
    // Allocated by the system during the call below and owned by this function afterwards, to be
    // released with LocalFree.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    // Only the access list is asked for. Owner and group stay out of the text, so two files
    // compare equal when their rules do. The null arguments skip pointers to the single parts, as
    // the whole descriptor is converted below.
    const DWORD status = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &descriptor);
    // This call returns its error code directly, so the status itself is turned into the message.
    if (status != ERROR_SUCCESS) {
        *why = u"cannot read the access rules: "_qs + qt_error_string(int(status));
        return {};
    }
    LPWSTR text = nullptr;
    const bool converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    LocalFree(descriptor);
    if (!converted) {
        *why = u"cannot convert the access rules: "_qs + qt_error_string(int(GetLastError()));
        return {};
    }
    // Copied into a QString before the system's buffer is released.
    const QString rules = QString::fromWCharArray(text);
    LocalFree(text);
    return rules;
}
#endif

} // namespace

// Qt Test keeps cell values by metatype, so these types need declaring before they can be columns.
// The macro has to stand at global scope, outside the namespace above.
Q_DECLARE_METATYPE(Replacement)
Q_DECLARE_METATYPE(ReplyFilePlatform::DirectoryWalk)

class ReplyFileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalizedReplyBytes_data();
    void normalizedReplyBytes();
    void normalizerInPieces_data();
    void normalizerInPieces();
    void crLfLineEnds_data();
    void crLfLineEnds();
    void replacesContentAndKeepsPermissions();
    void newFileWaitsClosedForItsTurn_data();
    void newFileWaitsClosedForItsTurn();
    void readOnlyFileStaysReadOnly();
    void replacementTakesTheDirectorysAccessRules();
    void fileHeldOpenByAnotherProcess_data();
    void fileHeldOpenByAnotherProcess();
    void linkStaysAndTargetIsRewritten();
    void danglingLinkFails();
    void directoryWithoutNewFilesFailsUnchanged();
    void longNameIsReplacedByRename();
    void readRegularFile_data();
    void readRegularFile();
    void readPieceByPiece_data();
    void readPieceByPiece();
    void newFileWrittenPieceByPiece_data();
    void newFileWrittenPieceByPiece();
    void identityTellsAReplacedFile_data();
    void identityTellsAReplacedFile();
    void fileChangedSinceReadIsLeftAlone_data();
    void fileChangedSinceReadIsLeftAlone();
    void temporaryFileNames_data();
    void temporaryFileNames();
    void insideDirectory_data();
    void insideDirectory();
    void putInPlace_data();
    void putInPlace();
    void putInPlaceEdgeCases_data();
    void putInPlaceEdgeCases();
    void linkOnTheWayIsRefused_data();
    void linkOnTheWayIsRefused();

private:
    // Lives as long as the test object and is shared between tests, so leftovers of one are still
    // there for the next. A test that uses it needs file names of its own; one that checks for
    // leftovers makes a separate directory.
    QTemporaryDir m_dir;
    // Shared by the tests and not reset between them. Its fields mean something only straight
    // after a call that failed.
    FileError m_error;
};

// The rows hold input only: what is expected is worked out in the test. normalizerInPieces uses
// this table too, so a row added here is also tried in pieces.
void ReplyFileTest::normalizedReplyBytes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::newRow("plain") << QByteArray("{\"a\":\"/usr/lib\"}\n");
    QTest::newRow("crlf") << QByteArray("a\r\nb\r\n");
    // What becomes of a CR with no LF after it is left to Qt's text mode, which supplies the
    // expected value.
    QTest::newRow("lone cr") << QByteArray("a\rb\r");
    QTest::newRow("bom") << QByteArray("\xEF\xBB\xBF{}");
    QTest::newRow("two boms") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF{}");
    QTest::newRow("bom with invalid") << QByteArray("\xEF\xBB\xBF\xFF{}");
    // The length is given because a QByteArray made from a plain literal stops at the first NUL
    // and would hold just "a".
    QTest::newRow("nul") << QByteArray("a\0b", 3);
    QTest::newRow("invalid byte") << QByteArray("a\xFFz");
    // E2 82 starts a three-byte character whose last byte never comes, once before another letter
    // and once at the end, where only the end of the input shows that it is incomplete.
    QTest::newRow("truncated sequence") << QByteArray("\xE2\x82z\xE2\x82");
    // C0 80 spells U+0000 in two bytes, which is invalid because UTF-8 allows only the shortest
    // form.
    QTest::newRow("overlong") << QByteArray("\xC0\x80");
    // ED A0 80 would decode to U+D800, a surrogate, which has no valid form in UTF-8.
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80/usr/lib");
    // These four bytes would decode to U+110000, one past the last code point, U+10FFFF.
    QTest::newRow("above unicode") << QByteArray("\xF4\x90\x80\x80");
    // E2 82 AC is the euro sign, here with a CR inside. Text mode works on the bytes before they
    // are decoded, so line ends have to be handled before the sequence is judged.
    QTest::newRow("cr inside sequence") << QByteArray("\xE2\r\x82\xAC");
    QTest::newRow("cr before bom") << QByteArray("\r\xEF\xBB\xBF"
                                                 "x\xFF");
    // The literal is split because a hex escape takes in the hex digits that follow it: written in
    // one piece, the letter b would become part of the escape before it.
    QTest::newRow("bom after the start") << QByteArray("a\xEF\xBB\xBF\xFF"
                                                       "b\xEF\xBB\xBF");
    QTest::newRow("invalid byte after words of ascii") << QByteArray("{\"a\":\"/usr/lib/x\"}\xFF");
    QTest::newRow("sequence across a word after ascii")
        << QByteArray("/usr/lib\xE2\x82\xAC/usr/include\xE2\x82\xAC");
    QTest::newRow("truncated sequence after words of ascii")
        << QByteArray("/usr/lib/x86_64\xE2\x82");
    // A malformed run across the boundary of the decoder's 1 MiB slices.
    QByteArray big(1 << 20, 'x');
    // E2 82 fill the last two bytes of the first MiB, offsets 1048574 and 1048575. The 82 appended
    // next completes them to one valid character across the boundary, and the AC and FF after it
    // are invalid on their own.
    big.replace((1 << 20) - 2, 2, "\xE2\x82");
    big += "\x82\xAC\xFF\xE2\x82\xACtail";
    QTest::newRow("slice boundary") << big;
    // Four bytes at a time up to 3 MiB, 786432 rounds, without a single ASCII byte at which a
    // slice could end.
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
    // Stored byte for byte, so that the text mode of the read below is the only thing that touches
    // the line ends.
    QVERIFY(writeFile(path, raw));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    // Decoding puts U+FFFD where bytes are malformed, and encoding writes it as EF BF BD: 61 FF 7A
    // becomes 61 EF BF BD 7A.
    const QByteArray expected = QString::fromUtf8(file.readAll()).toUtf8();
    // The leading colons are needed: inside the class the plain name means the test slot, which
    // hides the function under test. The same goes for readRegularFile and putInPlace further
    // down.
    QCOMPARE(::normalizedReplyBytes(raw), expected);
}

void ReplyFileTest::normalizerInPieces_data()
{
    normalizedReplyBytes_data();
}

// The raw bytes in pieces (every split and pair of splits of a short text,
// random ones of a long one): each piece of output is valid UTF-8, and the
// pieces joined are the whole text normalised.
void ReplyFileTest::normalizerInPieces()
{
    QFETCH(QByteArray, raw);
    // The result for the whole text is the measure here; normalizedReplyBytes checks that result
    // against Qt.
    const QByteArray expected = ::normalizedReplyBytes(raw);
    std::vector<std::vector<qsizetype>> splitSets;
    // A text of n bytes gives (n+1)(n+2)/2 pairs, so the 6 bytes of the "crlf" row give 28. Where
    // both splits are equal, or one lies at an end, a piece is empty, which has to be harmless.
    // The limit of 64 keeps the number of pairs small.
    if (raw.size() <= 64) {
        for (qsizetype a = 0; a <= raw.size(); ++a) {
            for (qsizetype b = a; b <= raw.size(); ++b)
                splitSets.push_back({ a, b });
        }
    } else {
        // A fixed seed makes the same splits in each run, so a failure can be repeated.
        QRandomGenerator random(7);
        for (int set = 0; set < 20; ++set) {
            std::vector<qsizetype> splits;
            // The bound is exclusive: the first ten sets step by 1 to 16 bytes, the other ten by 1
            // to 262144. The added 1 keeps the loop moving. Starting at 0 makes the first piece
            // empty.
            for (qsizetype split = 0; split < raw.size();
                 split += 1 + random.bounded(set < 10 ? 16 : 1 << 18))
                splits.push_back(split);
            splitSets.push_back(std::move(splits));
        }
        // Splits close to the first MiB, which random steps could miss. In the "slice boundary"
        // row the middle one, 1048575, falls between E2 and 82, and the last one right after the
        // byte that completes the character.
        splitSets.push_back({ (1 << 20) - 3, (1 << 20) - 1, (1 << 20) + 1 });
    }
    for (const std::vector<qsizetype> &splits : splitSets) {
        ReplyNormalizer normalizer;
        QByteArray joined;
        bool valid = true;
        qsizetype from = 0;
        // Feeds the bytes from the end of the last piece up to `to`; a negative value ends the
        // input instead. Each call starts with an empty piece, so what is joined is that call's
        // output alone.
        const auto add = [&](qsizetype to) {
            QByteArray piece;
            if (to < 0)
                normalizer.finish(piece);
            else
                normalizer.add(QByteArrayView(raw).sliced(from, to - from), piece);
            // Collected in a flag because a QVERIFY in here would return from the lambda only and
            // let the test go on.
            valid = valid && piece.isValidUtf8();
            joined += piece;
            // The maximum leaves the position alone when the call was the closing one with -1.
            from = std::max(from, to);
        };
        // The clamp keeps the fixed splits near 1 MiB within a text that is longer than 64 bytes
        // but shorter than they are; sliced must not be given a range past the end.
        for (const qsizetype split : splits)
            add(std::min(split, raw.size()));
        // The rest of the text, then the end of input. Finishing has to come last, since whether a
        // final E2 82 is cut short is known only when nothing more follows.
        add(raw.size());
        add(-1);
        QVERIFY(valid);
        QCOMPARE(joined, expected);
    }
}

void ReplyFileTest::crLfLineEnds_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("none") << QByteArray("{}") << QByteArray("{}");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("lines") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
    // A line feed at the very start, or right after another one, has no text before it and still
    // gets its CR.
    QTest::newRow("blank lines") << QByteArray("\n\n") << QByteArray("\r\n\r\n");
}

// What the tool writes on Windows, where text files end lines in CR LF.
void ReplyFileTest::crLfLineEnds()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    // Runs on each system, as this conversion takes a text and returns one whatever the platform.
    // Only the comparison further down depends on where the test runs.
    QCOMPARE(withCrLfLineEnds(text), expected);
    // The native form is what Qt's text mode writes on this system.
    const QString path = m_dir.filePath(QStringLiteral("text-mode"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
    // The count is of bytes taken from the text, not of bytes stored: on Windows "a\nb\n" counts
    // as 4 though 6 reach the file.
    QCOMPARE(file.write(text), text.size());
    // Closed before it is read back, so that buffered bytes are in the file.
    file.close();
    QFile nativeFile(path);
    // Opened without text mode, which would turn the line ends back and hide what was stored.
    QVERIFY(nativeFile.open(QIODevice::ReadOnly));
    QCOMPARE(nativeFile.readAll(), withNativeLineEnds(text));
}

// Both ways to the disk: the writeback started when the file is written and
// waited for at its turn (Linux), and the sync where it is written (every
// system). Either way the new file waits closed beside its target, the target
// unchanged, and takes its place at its turn; one never put in place goes.
void ReplyFileTest::newFileWaitsClosedForItsTurn_data()
{
    // Held as an int because Durability is not declared as a metatype here; the test casts it
    // back.
    QTest::addColumn<int>("durability");
    QTest::addColumn<bool>("putInPlace");
    for (const Durability how : { Durability::WritebackWait, Durability::Sync }) {
        const char *name = how == Durability::Sync ? "sync" : "writeback wait";
        QTest::addRow("%s, put in place", name) << int(how) << true;
        QTest::addRow("%s, dropped", name) << int(how) << false;
    }
}

void ReplyFileTest::newFileWaitsClosedForItsTurn()
{
    QFETCH(int, durability);
    QFETCH(bool, putInPlace);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target-a.json"));
    QVERIFY(writeFile(path, "old"));
    FileContent before;
    // Read before the new file is written, so that its identity stands for the target as it was.
    // Handing it over later makes the replacement depend on the target being unchanged.
    QVERIFY(::readRegularFile(path, before, m_error));
    {
        // The block matters: its end destroys the NewFile, and that is what removes a file never
        // put in place. The checks after it see the directory once this has happened.
        NewFile file;
        QVERIFY2(
            writeNewFileBeside(path, "new", file, m_error, Links::Refuse, Durability(durability)),
            qPrintable(m_error.text()));
        QVERIFY(file.isValid());
        QCOMPARE(readFile(path), QByteArray("old"));
        // The waiting file already holds its full content under its own path, while the target
        // still reads "old".
        QCOMPARE(readFile(file.path()), QByteArray("new"));
        if (putInPlace) {
            QVERIFY2(
                putNewFileInPlace(file, m_error, &before.identity), qPrintable(m_error.text()));
            // Once in place it no longer belongs to this object, whose destructor must not remove
            // what is now the target.
            QVERIFY(!file.isValid());
        }
    }
    QCOMPARE(readFile(path), putInPlace ? QByteArray("new") : QByteArray("old"));
    // Hidden files are listed too, since temporary names start with a dot and a leftover would go
    // unseen on Unix.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target-a.json") });
}

void ReplyFileTest::replacesContentAndKeepsPermissions()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target-a.json"));
    // Longer than the new content, so bytes left over from an overwrite without truncation would
    // show.
    QVERIFY(writeFile(path, "old content that is longer"));
    // Mode 640 on Unix, where Qt reports the owner's rights as both the Owner and the User flags;
    // both are set so that the comparison holds. The group's read right would be lost if the new
    // file kept a private mode of its own.
    const auto permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup;
    QVERIFY(QFile::setPermissions(path, permissions));

    QVERIFY(replaceFileContent(path, "new", m_error));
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
    // Mode 400 on Unix. A rename there needs write access to the directory, not to the file it
    // replaces, so the replacement has to succeed without the file being made writable for good.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadUser));

    QVERIFY2(replaceFileContent(path, "new", m_error), qPrintable(m_error.text()));
    QCOMPARE(readFile(path), QByteArray("new"));
    QVERIFY(!(QFile::permissions(path) & QFileDevice::WriteOwner));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target-a.json") });
    // Made writable again so that the temporary directory can be removed; Windows does not delete
    // a read-only file.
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
    // The reference: a file made in the ordinary way in the same directory, which shows the rules
    // a new file there gets. Its content plays no part.
    const QString fresh = dir.filePath(QStringLiteral("fresh.json"));
    QVERIFY(writeFile(path, "old"));
    QVERIFY(writeFile(fresh, "any"));
    QString why;
    const QString inherited = accessRules(fresh, &why);
    // An empty text means that the rules could not be read. Without this check, two failed reads
    // would compare equal below and the test would pass for nothing.
    QVERIFY2(!inherited.isEmpty(), qPrintable(why));

    QVERIFY2(replaceFileContent(path, "new", m_error), qPrintable(m_error.text()));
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
    // The sharing flags leave out FILE_SHARE_DELETE. While this handle is open, Windows refuses to
    // rename another file over the path.
    const HANDLE reader = CreateFileW(name.c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(reader != INVALID_HANDLE_VALUE);
    std::thread release;
    if (letGo)
        release = std::thread([reader] {
            // The hold lasts about 100 milliseconds from the start of the thread, so the retries
            // in replaceFileContent have to go on for longer than that.
            Sleep(100);
            CloseHandle(reader);
        });

    const bool replaced = replaceFileContent(path, "new", m_error);
    // The result is kept and the thread joined before any check. A failed check returns at once,
    // and destroying a thread that is still joinable ends the whole process.
    if (letGo)
        release.join();
    else
        CloseHandle(reader);
    QCOMPARE(replaced, letGo);
    QCOMPARE(readFile(path), letGo ? QByteArray("new") : QByteArray("old"));
    // The error names the step that failed, which here is the rename after the new file was
    // written.
    if (!letGo) {
        QCOMPARE(m_error.operation, QStringLiteral("replace"));
        QVERIFY(!m_error.reason.isEmpty());
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target-a.json") });
#else
    QSKIP("a file held open blocks a rename over it on Windows only");
#endif
}

void ReplyFileTest::linkStaysAndTargetIsRewritten()
{
    // The target lies in a directory other than the link's, so the listing at the end shows
    // whether the file made beside the target is gone.
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("real.json"));
    const QString link = m_dir.filePath(QStringLiteral("link.json"));
    QVERIFY(writeFile(target, "old"));
    // Making a link can be refused, on Windows for want of a privilege. The test is then skipped,
    // not failed.
    if (!makeSymbolicLink(target, link))
        QSKIP(noSymbolicLinks);

    QVERIFY(replaceFileContent(link, "new", m_error));
    // A rename over the path as given would put a regular file where the link was and leave the
    // old content in the target.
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
    // Following the link leads to a name with no file. The call has to fail here and not create
    // one.
    QVERIFY(!replaceFileContent(link, "new", m_error));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("missing.json"))));
}

void ReplyFileTest::directoryWithoutNewFilesFailsUnchanged()
{
#ifdef Q_OS_WIN
    QSKIP("needs a directory that takes no new file: on Windows its read-only attribute does "
          "not stop one");
#endif
    // Permissions do not stop such a user, root for instance, so the directory locked below would
    // still take new files and the call would succeed.
    if (writesReadOnlyFiles())
        QSKIP("this user creates files anywhere; the end-to-end fault tests cover this as another "
              "user");
    QTemporaryDir locked;
    const QString path = locked.filePath(QStringLiteral("target.json"));
    QVERIFY(writeFile(path, "a much longer old content"));
    // Mode 500: files in the directory can be reached and written, but no name can be added or
    // removed.
    QVERIFY(QFile::setPermissions(locked.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const bool replaced = replaceFileContent(path, "new", m_error);
    // Restored before the first check, because a failed check returns at once and the temporary
    // directory could then not remove its file.
    QFile::setPermissions(
        locked.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Written in place, a kill or a reader would meet new bytes before an old tail.
    QVERIFY(!replaced);
    QCOMPARE(readFile(path), QByteArray("a much longer old content"));
    // The failure comes while the new file is being made, before the target is touched.
    QCOMPARE(m_error.operation, QStringLiteral("make a new file beside"));
    QVERIFY(!m_error.reason.isEmpty());
}

// A name too long for a suffix still gets a new file beside it, never an
// overwrite in place.
void ReplyFileTest::longNameIsReplacedByRename()
{
    // 245 characters, within the 255 bytes that common file systems allow for a name. Adding a
    // suffix as long as .korvane-1a2b3c.tmp, 19 characters, would make 264, so the new file needs
    // a name not built on the target's.
    const QString path = m_dir.filePath(QString(240, u'n') + u".json");
    QVERIFY(writeFile(path, "old"));
    FileContent before;
    QVERIFY(::readRegularFile(path, before, m_error));
    QVERIFY2(replaceFileContent(path, "new", m_error), qPrintable(m_error.text()));
    QCOMPARE(readFile(path), QByteArray("new"));
#ifdef Q_OS_UNIX
    // The keyword struct is required, since the function of the same name hides the type.
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // Another inode shows that a new file took the name; writing into the old file would have kept
    // its number.
    QVERIFY(quint64(info.st_ino) != before.identity.inode);
#endif
}

void ReplyFileTest::readRegularFile_data()
{
    addImplementationColumns();
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("reads");
    for (const bool portable : { false, true }) {
        const char *how = portable ? "portable, " : "native, ";
        QTest::addRow("%sregular file", how) << portable << QStringLiteral("file") << true;
        QTest::addRow("%sempty file", how) << portable << QStringLiteral("empty") << true;
        QTest::addRow("%smissing", how) << portable << QStringLiteral("missing") << false;
        QTest::addRow("%sdirectory", how) << portable << QStringLiteral("directory") << false;
        // The size is known before any content is read, so the refusal has to come without trying
        // to hold the file in memory.
        QTest::addRow("%stoo large to read", how) << portable << QStringLiteral("huge") << false;
#ifdef Q_OS_UNIX
        // Opening a FIFO for reading normally waits for a writer, and none comes here. A reader
        // that does not allow for this hangs instead of failing.
        QTest::addRow("%sFIFO", how) << portable << QStringLiteral("fifo") << false;
        // This one opens and reads without trouble but has no end, so the type of the file has to
        // be checked, not only whether it opens.
        QTest::addRow("%sdevice", how) << portable << QStringLiteral("device") << false;
#endif
    }
}

void ReplyFileTest::readRegularFile()
{
    QFETCH(bool, portable);
    QFETCH(QString, kind);
    QFETCH(bool, reads);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("subject"));
    const QByteArray content = kind == u"empty" ? QByteArray() : QByteArray("{\"a\":1}\n");
    if (kind == u"file" || kind == u"empty")
        QVERIFY(writeFile(path, content));
    else if (kind == u"directory")
        QVERIFY(QDir().mkpath(path));
    else if (kind == u"huge") {
        // Sparse: it takes no room, but reading it whole would take memory
        // the machine does not have.
        QFile huge(path);
        // One byte above the limit, the smallest size that must be refused.
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(largestReadableFile() + 1));
    }
#ifdef Q_OS_UNIX
    else if (kind == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    else if (kind == u"device")
        path = QStringLiteral("/dev/zero");
#endif

    FileContent file;
    // Starts at -1 so that an empty file, which reserves 0, still shows that the callback ran.
    qint64 reserved = -1;
    const bool read
        = readFunction(portable)(path, file, m_error, [&](qint64 size) { reserved = size; });
    QCOMPARE(read, reads);
    if (!reads) {
        QCOMPARE(m_error.path, path);
        QVERIFY(!m_error.reason.isEmpty());
        return;
    }
    QCOMPARE(file.bytes, content);
    // The reservation is told the size of the file, 8 for the JSON line.
    QCOMPARE(reserved, content.size());
    FileIdentity identity;
    QVERIFY(identityFunction(portable)(path, identity, m_error));
    // The identity found while reading and the one asked for by path have to agree on an untouched
    // file; otherwise unchanged files would look replaced.
    QVERIFY(identity == file.identity);
    QCOMPARE(identity.size, content.size());
}

void ReplyFileTest::readPieceByPiece_data()
{
    addImplementationColumns();
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("reads");
    for (const bool portable : { false, true }) {
        const char *how = portable ? "portable, " : "native, ";
        QTest::addRow("%sregular file", how) << portable << QStringLiteral("file") << true;
        QTest::addRow("%sempty file", how) << portable << QStringLiteral("empty") << true;
        QTest::addRow("%smissing", how) << portable << QStringLiteral("missing") << false;
        QTest::addRow("%sdirectory", how) << portable << QStringLiteral("directory") << false;
        QTest::addRow("%scut short while read", how)
            << portable << QStringLiteral("shrinks") << false;
        // What is too large to read whole is read a piece at a time.
        QTest::addRow("%stoo large to read whole", how)
            << portable << QStringLiteral("huge") << true;
#ifdef Q_OS_UNIX
        QTest::addRow("%slink", how) << portable << QStringLiteral("link") << false;
        QTest::addRow("%sFIFO", how) << portable << QStringLiteral("fifo") << false;
        QTest::addRow("%sdevice", how) << portable << QStringLiteral("device") << false;
#endif
    }
}

void ReplyFileTest::readPieceByPiece()
{
    QFETCH(bool, portable);
    QFETCH(QString, kind);
    QFETCH(bool, reads);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("subject"));
    // 17 bytes. In pieces of at most 7 that takes three reads or more, followed by an empty piece
    // that marks the end.
    QByteArray content = kind == u"empty" ? QByteArray() : QByteArray("{\"a\": [1, 2, 3]}\n");
    if (kind == u"directory") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == u"huge") {
        QFile huge(path);
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(largestReadableFile() + 1));
    } else if (kind != u"missing") {
        QVERIFY(writeFile(path, content));
    }
#ifdef Q_OS_UNIX
    if (kind == u"link") {
        // The link leads to a regular file with good content, so being a link is the only ground
        // for refusing it.
        const QString link = dir.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(path, link));
        path = link;
    } else if (kind == u"fifo") {
        // A regular file was written under this name above, and mkfifo fails where the name is
        // taken.
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    } else if (kind == u"device") {
        path = QStringLiteral("/dev/zero");
    }
#endif

    FileReader reader;
    const bool opened = portable ? openRegularFilePortable(path, reader, m_error)
                                 : openRegularFile(path, reader, m_error);
    QByteArray read;
    QByteArray piece;
    // Starts from the result of opening, so the loop below does not run on a reader that never
    // opened.
    bool ok = opened;
    // Cut from 17 bytes to 5 after the file was opened. The reader has to report this as a failure
    // and not pass off the 5 bytes as the whole file.
    if (kind == u"shrinks")
        QVERIFY(QFile::resize(path, 5));
    if (kind == u"huge") {
        // The first piece only: the whole would take minutes.
        ok = ok && reader.read(7, piece, m_error);
        QCOMPARE(ok, reads);
        // The file was only extended, never written, and such bytes read as zeros.
        QCOMPARE(piece, QByteArray(7, '\0'));
        QCOMPARE(reader.identity().size, largestReadableFile() + 1);
        return;
    }
    // Two ways out: a failed read leaves `ok` false, while a successful read with an empty piece
    // means the end and leaves it true. For an empty file the first read already gives that piece.
    while (ok) {
        ok = reader.read(7, piece, m_error);
        if (ok && piece.isEmpty())
            break;
        read += piece;
    }
    QCOMPARE(ok, reads);
    if (!reads) {
        QCOMPARE(m_error.path, path);
        QVERIFY(!m_error.reason.isEmpty());
        return;
    }
    QCOMPARE(read, content);
    FileIdentity identity;
    QVERIFY(identityFunction(portable)(path, identity, m_error));
    // The identity held by the reader belongs to the file it opened and has to match the one found
    // by path afterwards.
    QVERIFY(identity == reader.identity());
}

void ReplyFileTest::newFileWrittenPieceByPiece_data()
{
    QTest::addColumn<bool>("finish");
    QTest::newRow("finished and put in place") << true;
    QTest::newRow("abandoned") << false;
}

void ReplyFileTest::newFileWrittenPieceByPiece()
{
    QFETCH(bool, finish);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target-a.json"));
    QVERIFY(writeFile(path, "old"));
    {
        // The block's end destroys the writer. On the "abandoned" row it is still open then, and
        // its unfinished file has to go with it.
        NewFileWriter writer;
        QVERIFY2(writer.open(path, m_error, Links::Refuse), qPrintable(m_error.text()));
        // 5, 0, 3 and 1 bytes make the 9 checked below. The empty piece has to be accepted without
        // ending the file.
        for (const char *piece : { "{\"a\":", "", " 1}", "\n" })
            QVERIFY2(writer.write(piece, m_error), qPrintable(m_error.text()));
        QCOMPARE(writer.size(), qint64(9));
        QCOMPARE(readFile(path), QByteArray("old"));
        if (finish) {
            NewFile file;
            // Finishing hands the written file over to the NewFile, after which the writer holds
            // nothing and its destructor leaves the file alone.
            QVERIFY2(writer.finish(file, m_error), qPrintable(m_error.text()));
            QVERIFY(!writer.isOpen());
            // No identity is passed, so the replacement does not depend on what the target was
            // before.
            QVERIFY2(putNewFileInPlace(file, m_error), qPrintable(m_error.text()));
        }
    }
    QCOMPARE(readFile(path), finish ? QByteArray("{\"a\": 1}\n") : QByteArray("old"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target-a.json") });
}

// Test tables hold these as int and cast them back, as the type is not declared as a metatype.
enum class Change
{
    // No branch of applyChange handles this one, so the file stays as it was read.
    None,
    Renamed,
    WrittenInPlace,
    RewrittenSameSize,
};

// What another writer does to a file after it was read.
void applyChange(Change change, const QString &path)
{
    // The newer file is written while the old one still exists, so the two cannot share an inode
    // number. The old one is removed first because QFile::rename does not overwrite. A check that
    // fails in this function marks the test as failed but returns only to the caller.
    if (change == Change::Renamed) {
        const QString newer = path + u".new";
        QVERIFY(writeFile(newer, "newer"));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(newer, path));
    } else if (change == Change::WrittenInPlace) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
        // The same file grows by a byte, 13 to 14 for "older content", so its size gives it away.
        QCOMPARE(file.write("+"), 1);
    } else if (change == Change::RewrittenSameSize) {
        // Only the modification time tells this one. Writes within one tick
        // of the system's clock share a time, so the writer's is set apart.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray bytes = file.readAll();
        // Reading has moved the position to the end. Without going back, the new bytes would be
        // appended and the size would change.
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(QByteArray(bytes.size(), 'x')), bytes.size());
        // Written out first: a write at the close would set the time again.
        QVERIFY(file.flush());
        const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
        QVERIFY(file.setFileTime(modified.addSecs(2), QFileDevice::FileModificationTime));
    }
}

void ReplyFileTest::identityTellsAReplacedFile_data()
{
    addImplementationColumns();
    QTest::addColumn<int>("change");
    for (const bool portable : { false, true }) {
        const char *how = portable ? "portable, " : "native, ";
        QTest::addRow("%sunchanged", how) << portable << int(Change::None);
        QTest::addRow("%sreplaced by a rename", how) << portable << int(Change::Renamed);
        QTest::addRow("%swritten in place", how) << portable << int(Change::WrittenInPlace);
        QTest::addRow("%srewritten in place with the same size", how)
            << portable << int(Change::RewrittenSameSize);
    }
}

void ReplyFileTest::identityTellsAReplacedFile()
{
    QFETCH(bool, portable);
    QFETCH(int, change);
    // Written afresh for each row, so a change made by the row before does not carry over.
    const QString path = m_dir.filePath(QStringLiteral("identity.json"));
    QVERIFY(writeFile(path, "older content"));
    FileContent file;
    // The empty reservation stands for a caller that does not want to be told the size.
    QVERIFY(readFunction(portable)(path, file, m_error, {}));
    applyChange(Change(change), path);
    FileIdentity now;
    QVERIFY(identityFunction(portable)(path, now, m_error));
    QCOMPARE(now == file.identity, Change(change) == Change::None);
}

// Also where the old file is held across its removal and closed on a thread
// of its own, which checks its identity on the file it holds.
void ReplyFileTest::fileChangedSinceReadIsLeftAlone_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("released");
    for (const bool released : { false, true }) {
        const char *how = released ? "old file closed on a thread" : "old file closed at once";
        QTest::addRow("unchanged, %s", how) << int(Change::None) << released;
        QTest::addRow("replaced by a rename, %s", how) << int(Change::Renamed) << released;
        QTest::addRow("written in place, %s", how) << int(Change::WrittenInPlace) << released;
        QTest::addRow("rewritten in place with the same size, %s", how)
            << int(Change::RewrittenSameSize) << released;
    }
}

void ReplyFileTest::fileChangedSinceReadIsLeftAlone()
{
    QFETCH(int, change);
    QFETCH(bool, released);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("target.json"));
    QVERIFY(writeFile(path, "older content"));
    FileContent file;
    QVERIFY(::readRegularFile(path, file, m_error));
    applyChange(Change(change), path);
    // Read after the change: this is the other writer's content, which has to survive when the
    // replacement is refused.
    const QByteArray current = readFile(path);

    bool replaced = false;
    if (released) {
        // Declared before the new file and so destroyed after it. Both are gone before the
        // directory is listed below.
        BackgroundWork release(1, 1, 4);
        NewFile newFile;
        QVERIFY2(writeNewFileBeside(path, "mapped", newFile, m_error), qPrintable(m_error.text()));
        // The new file is already written here, and the target's identity is only compared when it
        // is put in place.
        replaced = putNewFileInPlace(newFile, m_error, &file.identity, &release);
    } else {
        replaced = replaceFileContent(path, "mapped", m_error, &file.identity);
    }
    QCOMPARE(replaced, Change(change) == Change::None);
    // After a refusal the target holds what the other writer left, neither the content first read
    // nor the mapped one.
    QCOMPARE(readFile(path), replaced ? QByteArray("mapped") : current);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target.json") });
}

void ReplyFileTest::temporaryFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("temporary");
    // Two shapes count as temporary: a dot, korvane-, a random part and .tmp, or a dot, the
    // target's name, .korvane- and a random part. The rows after them each miss some part of both.
    QTest::newRow("new") << QStringLiteral(".korvane-1a2b3c.tmp") << true;
    QTest::newRow("older version") << QStringLiteral(".target-a.json.korvane-3kq9") << true;
    QTest::newRow("reply file") << QStringLiteral("target-a.json") << false;
    // The random part must not be empty.
    QTest::newRow("no random part") << QStringLiteral(".korvane-.tmp") << false;
    // Capitals and the underscore do not belong to the random part, so a name with them is not
    // taken for a temporary one.
    QTest::newRow("other characters") << QStringLiteral(".korvane-AB_1.tmp") << false;
    // The same ending as the accepted name above, but without the leading dot.
    QTest::newRow("not hidden") << QStringLiteral("target.json.korvane-3kq9") << false;
    QTest::newRow("record") << QStringLiteral("korvane-mapped") << false;
}

void ReplyFileTest::temporaryFileNames()
{
    QFETCH(QString, name);
    QFETCH(bool, temporary);
    QCOMPARE(isTemporaryFileName(name), temporary);
}

void ReplyFileTest::insideDirectory_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("root");
    QTest::addColumn<bool>("inside");
    // A directory counts as inside itself.
    QTest::newRow("the directory itself") << QStringLiteral("/b") << QStringLiteral("/b") << true;
    QTest::newRow("below it") << QStringLiteral("/b/c") << QStringLiteral("/b") << true;
    QTest::newRow("far below it") << QStringLiteral("/b/c/d.json") << QStringLiteral("/b") << true;
    // The text /b2 starts with /b, so comparing prefixes is not enough: the character after the
    // prefix has to be a slash.
    QTest::newRow("a sibling that starts with its name")
        << QStringLiteral("/b2") << QStringLiteral("/b") << false;
    QTest::newRow("below such a sibling")
        << QStringLiteral("/b2/c") << QStringLiteral("/b") << false;
    QTest::newRow("its parent") << QStringLiteral("/") << QStringLiteral("/b") << false;
    // Here the path is shorter than the root, so there may be no character to look at after the
    // prefix.
    QTest::newRow("a shorter name") << QStringLiteral("/a") << QStringLiteral("/ab") << false;
    // The only canonical directories that end in a slash are roots.
    QTest::newRow("below the root") << QStringLiteral("/b") << QStringLiteral("/") << true;
    QTest::newRow("the root itself") << QStringLiteral("/") << QStringLiteral("/") << true;
    // The root's own slash is the separator. The next character is b, and asking for another slash
    // there would turn this path away.
    QTest::newRow("below a drive") << QStringLiteral("C:/b") << QStringLiteral("C:/") << true;
    QTest::newRow("on another drive") << QStringLiteral("D:/b") << QStringLiteral("C:/") << false;
    QTest::newRow("a drive's sibling")
        << QStringLiteral("C:/b2") << QStringLiteral("C:/b") << false;
}

void ReplyFileTest::insideDirectory()
{
    QFETCH(QString, path);
    QFETCH(QString, root);
    QFETCH(bool, inside);
    QCOMPARE(isInsideDirectory(path, root), inside);
}

// Every way of replacing, each tested here on this system.
void ReplyFileTest::putInPlace_data()
{
    QTest::addColumn<Replacement>("how");
    QTest::newRow("rename") << Replacement::Rename;
    QTest::newRow("exchange") << Replacement::Exchange;
}

void ReplyFileTest::putInPlace()
{
    QFETCH(Replacement, how);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target-a.json"));
    // Starts with a dot, so a leftover shows only in a listing that includes hidden files.
    const QString newFile = dir.filePath(QStringLiteral(".target-a.json.new"));
    QVERIFY(writeFile(target, "old content"));
    QVERIFY(writeFile(newFile, "new"));
#ifdef Q_OS_WIN
    // A reader holds the rename off on Windows (fileHeldOpenByAnotherProcess),
    // and only regular files have an identity there.
    QVERIFY2(::putInPlace(newFile, target, m_error, how), qPrintable(m_error.text()));
    QCOMPARE(readFile(target), QByteArray("new"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target-a.json") });
#else
    FileIdentity directoryBefore;
    FileIdentity newIdentity;
    // Taken before the replacement, to compare with what is found under the target's name and for
    // the directory afterwards.
    QVERIFY(identityOf(dir.path(), directoryBefore, m_error));
    QVERIFY(identityOf(newFile, newIdentity, m_error));
    // A reader that has the old file open reads it whole.
    QFile reader(target);
    QVERIFY(reader.open(QIODevice::ReadOnly));

    QVERIFY2(::putInPlace(newFile, target, m_error, how), qPrintable(m_error.text()));
    QCOMPARE(readFile(target), QByteArray("new"));
    QCOMPARE(reader.readAll(), QByteArray("old content"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("target-a.json") });
    FileIdentity targetAfter;
    FileIdentity directoryAfter;
    QVERIFY(identityOf(target, targetAfter, m_error));
    QVERIFY(identityOf(dir.path(), directoryAfter, m_error));
    // The target is now the very file that was written as the new one, not a copy of its bytes.
    QCOMPARE(targetAfter.inode, newIdentity.inode);
    // The same directory, whose entries and so whose time have changed.
    QCOMPARE(directoryAfter.device, directoryBefore.device);
    QCOMPARE(directoryAfter.inode, directoryBefore.inode);
#endif
}

void ReplyFileTest::putInPlaceEdgeCases_data()
{
    QTest::addColumn<Replacement>("how");
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("replaced");
    // Each situation is tried both ways, giving six rows, and the outcome must not depend on the
    // way chosen.
    for (const auto &[name, how] : { std::pair("rename", Replacement::Rename),
             std::pair("exchange", Replacement::Exchange) }) {
        // A target removed since it was read is given the new file.
        QTest::addRow("%s, target gone", name) << how << QStringLiteral("gone") << true;
        QTest::addRow("%s, directory in its place", name)
            << how << QStringLiteral("directory") << false;
        QTest::addRow("%s, no new file", name) << how << QStringLiteral("no new file") << false;
    }
}

// A target gone or turned into a directory, a new file missing: the new file
// takes the name only where nothing is lost, and otherwise both stay.
void ReplyFileTest::putInPlaceEdgeCases()
{
    QFETCH(Replacement, how);
    QFETCH(QString, situation);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target.json"));
    const QString inside = target + QStringLiteral("/inside");
    const QString newFile = dir.filePath(QStringLiteral(".target.json.new"));
    // Writing a file below the target's name makes the target a directory, with content that must
    // not be lost. This relies on writeFile making missing directories.
    if (situation == u"directory")
        QVERIFY(writeFile(inside, "kept"));
    if (situation != u"no new file")
        QVERIFY(writeFile(newFile, "new"));

    QCOMPARE(::putInPlace(newFile, target, m_error, how), replaced);
    if (replaced) {
        QCOMPARE(readFile(target), QByteArray("new"));
        // The new file's own name has to be free again, as its content is now under the target's.
        QVERIFY(!QFile::exists(newFile));
        return;
    }
    QVERIFY(!m_error.reason.isEmpty());
    // Neither side is lost: the directory keeps its file, and the new file stays under its own
    // name.
    if (situation == u"directory") {
        QCOMPARE(readFile(inside), QByteArray("kept"));
        QCOMPARE(readFile(newFile), QByteArray("new"));
    } else {
        // There was no target before the call on this row either, so the check is that the failure
        // left none behind.
        QVERIFY(!QFile::exists(target));
    }
}

void ReplyFileTest::linkOnTheWayIsRefused_data()
{
    using ReplyFilePlatform::DirectoryWalk;
    QTest::addColumn<DirectoryWalk>("walk");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("swapped"); // the directory on the way that becomes a link
    // These texts select the branch in the test. One that matches no branch leaves the result
    // true, so the row fails instead of passing untested.
    const char *calls[] = { "read", "examine", "list", "open for writing", "write a new file",
        "put a new file in place", "put in place", "replace", "remove a file",
        "remove a directory tree" };
    for (const auto &[walkName, walk] : { std::pair("one call", DirectoryWalk::OneCall),
             std::pair("step by step", DirectoryWalk::StepByStep) }) {
        for (const char *call : calls) {
            // The link replaces either the directory that holds the file or the one above it, so
            // checking only the last step of the path is not enough. Two walks, ten calls and two
            // places make 40 rows.
            for (const char *swapped : { "a/b", "a" }) {
                QTest::addRow("%s, %s, %s swapped", walkName, call, swapped)
                    << walk << QString::fromLatin1(call) << QString::fromLatin1(swapped);
            }
        }
    }
}

// A directory on the way renamed away and replaced by a link to a copy of it
// outside: every call that reads, writes, makes or removes fails there, and
// the outside copy is left as it was.
void ReplyFileTest::linkOnTheWayIsRefused()
{
    QFETCH(ReplyFilePlatform::DirectoryWalk, walk);
    QFETCH(QString, call);
    QFETCH(QString, swapped);
    QTemporaryDir build;
    QTemporaryDir outsideRoot;
    const QString directory = build.filePath(QStringLiteral("a/b"));
    const QString file = directory + u"/file.json";
    QVERIFY(writeFile(file, "old"));
    QVERIFY(writeFile(directory + u"/tree/inner/x.json", "x"));
    QVERIFY(writeFile(directory + u"/.new", "new"));
    // Made before the swap, to be put in place after it.
    NewFile newFile;
    // Has to happen before the swap: afterwards, making the new file would itself be refused and
    // there would be nothing to put in place.
    if (call == u"put a new file in place")
        QVERIFY(writeNewFileBeside(file, "new", newFile, m_error));
    const QString outside = outsideRoot.filePath(QStringLiteral("copy"));
    // The copy has the same layout, so the paths used below still lead to files through the link.
    // A call that followed it would succeed and be noticed.
    QVERIFY(copyTree(build.filePath(swapped), outside));
    // The original stays in the build directory under another name, which frees the old name for
    // the link.
    const QString moved = build.filePath(swapped) + u".moved";
    QVERIFY(QDir().rename(build.filePath(swapped), moved));
    if (!makeSymbolicLink(outside, build.filePath(swapped)))
        QSKIP(noSymbolicLinks);
    // Taken after the copy is complete and before the call under test, so a later difference comes
    // from that call.
    const QMap<QString, QByteArray> before = treeOf(outsideRoot.path());

    // Its destructor sets the walk back however the function is left, including the early return
    // of a failed check. Otherwise the tests and rows that follow would run with this row's walk.
    struct WalkAgain
    {
        ~WalkAgain()
        {
            ReplyFilePlatform::setDirectoryWalk(ReplyFilePlatform::DirectoryWalk::OneCall);
        }
    } walkAgain;
    ReplyFilePlatform::setDirectoryWalk(walk);
    // True from the start, so only a call that ran and failed can satisfy the check below.
    bool done = true;
    FileContent content;
    FileIdentity identity;
    QList<DirectoryEntry> entries;
    QFile written;
    bool created = false;
    NewFile made;
    if (call == u"read")
        done = ::readRegularFile(file, content, m_error);
    else if (call == u"examine")
        done = identityOf(file, identity, m_error);
    else if (call == u"list")
        done = listDirectory(directory + u"/tree", entries, m_error);
    else if (call == u"open for writing")
        done = openWithoutFollowing(written, file, QIODevice::Append, created, m_error)
            && written.write("more") == 4 && written.flush();
    else if (call == u"write a new file")
        done = writeNewFileBeside(file, "new", made, m_error);
    else if (call == u"put a new file in place")
        done = putNewFileInPlace(newFile, m_error);
    else if (call == u"put in place")
        done = ::putInPlace(directory + u"/.new", file, m_error);
    else if (call == u"replace")
        done = replaceFileContent(file, "new", m_error);
    else if (call == u"remove a file")
        done = removeFile(file, m_error);
    else if (call == u"remove a directory tree")
        done = removeDirectoryTree(directory + u"/tree", m_error);
    // Closed before the outside copy is compared, so that anything written is on disk. On rows
    // that opened nothing it has no effect.
    written.close();

    QVERIFY(!done);
    // The reason is compared as well, since a call could fail for another cause, such as a missing
    // file, without having noticed the link.
    QCOMPARE(m_error.reason, ReplyFilePlatform::linkOnTheWay());
    QVERIFY(!m_error.operation.isEmpty());
    // Which step of the path is named can differ with the walk and the call, so only its being in
    // the build directory is checked.
    QVERIFY(m_error.path.startsWith(build.path()));
    // Compares names and contents, so a file added, changed or removed through the link shows up
    // even if the call reported a failure.
    QCOMPARE(treeOf(outsideRoot.path()), before);
}

// Runs the slots under a QCoreApplication, with no display needed. The include after it brings in
// the meta-object code, which is necessary because the class is defined in a source file and not
// in a header.
QTEST_GUILESS_MAIN(ReplyFileTest)
#include "reply_file_test.moc"
