/*
 * Checks the content fingerprint and the record file built on it. Fingerprints are compared with
 * fixed digests, with those of slightly changed content and with those of the same content given
 * in pieces. The tests that add entries write through one MappedRecord and check through another,
 * so that only what reached the file counts.
 */
#include "mapped_record.h"
#include "test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

class MappedRecordTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fingerprintIsFixed_data();
    void fingerprintIsFixed();
    void fingerprintTellsContentsApart();
    void fingerprintStreamIsTheWholeFingerprint();
    void entriesSurviveAReopen();
    void damagedRecord_data();
    void damagedRecord();
    void rewriteKeepsOnlyTheCurrentFiles();
    void onlyAMissingRecordIsEmpty_data();
    void onlyAMissingRecordIsEmpty();

private:
    QString recordPath() const { return m_dir.filePath(QStringLiteral("record")); }
    // Lives as long as the test object, so a record stays at recordPath() from one test or data
    // row to the next.
    QTemporaryDir m_dir;
    FileError m_error;
};

// Records outlive the build of the tool that wrote them: the digest must not
// change with the platform or a new version.
void MappedRecordTest::fingerprintIsFixed_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<quint64>("digest");
    // No bytes still give a digest: the lanes are seeded from the size, and result() mixes them
    // even with nothing held.
    QTest::newRow("empty") << QByteArray() << Q_UINT64_C(0x55d3619ea4c47470);
    QTest::newRow("short") << QByteArray("/usr/lib") << Q_UINT64_C(0x1933b2a302c4e6a7);
    // 100 bytes are three blocks of 32 and 4 held bytes, too few for a word of 8, so they go into
    // the tail.
    QTest::newRow("blocks and tail") << QByteArray(100, 'x') << Q_UINT64_C(0x420251f23c13f84d);
}

void MappedRecordTest::fingerprintIsFixed()
{
    QFETCH(QByteArray, content);
    QFETCH(quint64, digest);
    const ContentFingerprint fingerprint = fingerprintOf(content);
    QCOMPARE(fingerprint.size, content.size());
    // Compared as hexadecimal text, so that a mismatch prints in the form of the constants above.
    QCOMPARE(QByteArray::number(fingerprint.digest, 16), QByteArray::number(digest, 16));
}

void MappedRecordTest::fingerprintTellsContentsApart()
{
    QByteArray content(1000, 'a');
    const ContentFingerprint original = fingerprintOf(content);
    // Of 1000 bytes, 992 go in whole blocks and 8 are held. The positions touch both ends of the
    // first word and of the first block, the start of the second block, the middle, the last byte
    // in a block and the last one held.
    for (const qsizetype pos : { 0, 7, 8, 31, 32, 500, 991, 999 }) {
        QByteArray changed = content;
        changed[pos] = 'b';
        QVERIFY2(!(fingerprintOf(changed) == original), qPrintable(QString::number(pos)));
    }
    // The same bytes in other lanes, and a trailing NUL.
    const QByteArray ab = QByteArray(32, 'a') + QByteArray(32, 'b');
    // Each lane takes one word of a's and one of b's either way, so only the order of its two
    // steps differs.
    const QByteArray ba = QByteArray(32, 'b') + QByteArray(32, 'a');
    QVERIFY(!(fingerprintOf(ab) == fingerprintOf(ba)));
    // The NUL adds nothing to the tail's value; the sizes, 3 and 4, tell these apart. The explicit
    // 4 keeps the NUL in the array.
    QVERIFY(!(fingerprintOf("abc") == fingerprintOf(QByteArray("abc\0", 4))));
}

void MappedRecordTest::fingerprintStreamIsTheWholeFingerprint()
{
    QByteArray content;
    // The letters repeat every 26 bytes, which does not divide 32, so neighbouring blocks differ.
    for (int i = 0; i < 200; ++i)
        content += char('a' + (i * 7) % 26);
    // Lengths about the block and word sizes, each split in two and in three
    // anywhere.
    for (const qsizetype length : { 0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 100, 200 }) {
        const QByteArrayView whole = QByteArrayView(content).first(length);
        // fingerprintOf() is a single add() of everything, so this compares split input with
        // unsplit input, not with a separate implementation.
        const ContentFingerprint expected = fingerprintOf(whole);
        for (qsizetype a = 0; a <= length; ++a) {
            // Pieces may be empty, as when b equals a. With length 100, a 10 and b 40, the second
            // piece completes a block and leaves 8 bytes held; the third completes another, gives
            // one directly and leaves 4.
            for (qsizetype b = a; b <= length; b += 5) {
                FingerprintStream stream(length);
                stream.add(whole.first(a));
                stream.add(whole.sliced(a, b - a));
                stream.add(whole.sliced(b));
                QVERIFY2(stream.result() == expected,
                    qPrintable(QStringLiteral("%1 split at %2, %3").arg(length).arg(a).arg(b)));
            }
        }
    }
    // Fewer or more bytes than promised make no fingerprint.
    for (const qsizetype given : { 99, 101, 140 }) {
        // 99 bytes end as 96 in blocks and 3 held, 101 as 96 and 5, neither adding up to 100; 140
        // also leave more than the held block can take.
        FingerprintStream stream(100);
        stream.add(QByteArrayView(content).first(given));
        QCOMPARE(stream.result().size, -1);
    }
}

void MappedRecordTest::entriesSurviveAReopen()
{
    const ContentFingerprint a = fingerprintOf("a");
    const ContentFingerprint b = fingerprintOf("b");
    {
        // The scope ends this record and closes its file before the next one reads it.
        MappedRecord record;
        QVERIFY(record.load(recordPath(), m_error));
        QVERIFY(!record.knows(QStringLiteral("x.json")));
        record.add(QStringLiteral("x.json"), a);
        // load() splits the file at newlines, so the one in this name must be escaped or it would
        // cut the entry in two.
        record.add(QStringLiteral("odd \"name\"\n.json"), b);
        QVERIFY(record.flush(m_error));
    }
    MappedRecord record;
    QVERIFY(record.load(recordPath(), m_error));
    QVERIFY(record.holds(QStringLiteral("x.json"), a));
    QVERIFY(!record.holds(QStringLiteral("x.json"), b));
    QVERIFY(record.holds(QStringLiteral("odd \"name\"\n.json"), b));
    QVERIFY(!record.knows(QStringLiteral("y.json")));
}

// A crash can cut the last line short; a foreign file can stand at the path.
void MappedRecordTest::damagedRecord_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("keepsFirst");
    // The file does not end in a newline, so flush() has to write one first; otherwise the new
    // entry would join the cut line and be lost with it.
    QTest::newRow("cut short") << QByteArray(
        "korvane mapped files 1\n[\"first\",\"1\",\"61\"]\n[\"sec")
                               << true;
    // The entry is well formed, but without the header nothing is taken from the file, and the
    // first flush replaces it.
    QTest::newRow("no header") << QByteArray("[\"first\",\"1\",\"61\"]\n") << false;
    // The first line does not parse and the second is an array without three elements; neither
    // stops the reading of the entry after them.
    QTest::newRow("garbage lines")
        << QByteArray("korvane mapped files 1\nnot json\n[1,2]\n[\"first\",\"1\",\"61\"]\n")
        << true;
}

void MappedRecordTest::damagedRecord()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, keepsFirst);
    QVERIFY(writeFile(recordPath(), content));
    // The digest is written in hexadecimal, so "61" in the rows is 0x61; the size is decimal.
    const ContentFingerprint first { 1, 0x61 };
    const ContentFingerprint second = fingerprintOf("second");
    {
        MappedRecord record;
        QVERIFY(record.load(recordPath(), m_error));
        QCOMPARE(record.holds(QStringLiteral("first"), first), keepsFirst);
        record.add(QStringLiteral("second"), second);
        QVERIFY(record.flush(m_error));
    }
    MappedRecord record;
    QVERIFY(record.load(recordPath(), m_error));
    // Checked again because flush() must append to a usable record but start a foreign file
    // afresh.
    QCOMPARE(record.holds(QStringLiteral("first"), first), keepsFirst);
    QVERIFY(record.holds(QStringLiteral("second"), second));
}

void MappedRecordTest::rewriteKeepsOnlyTheCurrentFiles()
{
    {
        MappedRecord record;
        QVERIFY(record.load(recordPath(), m_error));
        record.add(QStringLiteral("gone"), fingerprintOf("gone"));
        record.add(QStringLiteral("kept"), fingerprintOf("old"));
        QVERIFY(record.flush(m_error));
        // The file is still open for appending from flush(); rewrite() closes it and puts a new
        // file in its place.
        QVERIFY(record.rewrite({ { QStringLiteral("kept"), fingerprintOf("new") } }, m_error));
    }
    // rewrite() leaves the entries in memory as they were, so only a fresh load shows what it
    // wrote.
    MappedRecord record;
    QVERIFY(record.load(recordPath(), m_error));
    QVERIFY(!record.knows(QStringLiteral("gone")));
    // A name can hold several fingerprints at once, so the old one would still match if rewrite()
    // had only appended.
    QVERIFY(!record.holds(QStringLiteral("kept"), fingerprintOf("old")));
    QVERIFY(record.holds(QStringLiteral("kept"), fingerprintOf("new")));
}

// A record that is there but cannot be read would pass every mapped file for
// unmapped.
void MappedRecordTest::onlyAMissingRecordIsEmpty_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("loads");
    QTest::newRow("missing") << QStringLiteral("missing") << true;
    QTest::newRow("directory") << QStringLiteral("directory") << false;
#ifdef Q_OS_UNIX
    // Opening a FIFO for reading normally waits for a writer, and there is none here: load() must
    // fail, not hang.
    QTest::newRow("FIFO") << QStringLiteral("fifo") << false;
#endif
}

void MappedRecordTest::onlyAMissingRecordIsEmpty()
{
    QFETCH(QString, kind);
    QFETCH(bool, loads);
    // A directory of its own, as the earlier tests leave a record at recordPath().
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("record"));
    // The "missing" row matches neither branch, so nothing is made at the path.
    if (kind == u"directory")
        QVERIFY(QDir().mkpath(path));
#ifdef Q_OS_UNIX
    else if (kind == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
#endif
    MappedRecord record;
    QCOMPARE(record.load(path, m_error), loads);
    if (loads)
        QVERIFY(!record.knows(QStringLiteral("first")));
    else
        QCOMPARE(m_error.path, path);
}

// The .moc include below is needed because a class with Q_OBJECT is defined in this source file,
// not in a header.
QTEST_GUILESS_MAIN(MappedRecordTest)
#include "mapped_record_test.moc"
