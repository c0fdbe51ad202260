/*
 * Checks sha3Digest(), sha3Digests() and Sha3Stream against QCryptographicHash on the paths the
 * running processor offers, and against two fixed digests. Qt Test calls a slot's _data partner
 * first to lay out rows of paths or sizes, then the slot once for each row. oneString() seeds its
 * random bytes from the size, while the other random tests draw a new seed and print it. Many
 * lengths sit next to multiples of the 136-byte block, where the padding can spill into a block of
 * its own.
 */
#include "sha3.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

namespace {

QByteArray qtDigest(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha3_256);
}

QByteArray randomBytes(QRandomGenerator &random, qsizetype size)
{
    // The buffer starts uninitialized, so the loop has to write each byte. A seed repeats its data
    // only while the draws keep their order.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(Sha3Path)
Q_DECLARE_METATYPE(Sha3OneLanePath)

class Sha3Test : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneString_data();
    void oneString();
    void paths_data();
    void oneLanePaths_data();
    void oneLaneRandomLengths();
    void oneLaneRandomLengths_data() { oneLanePaths_data(); }
    void randomLengths();
    void randomLengths_data() { paths_data(); }
    void fewerStringsThanLanes();
    void fewerStringsThanLanes_data() { paths_data(); }
    void knownDigests();
    void piecesGiveTheWholeDigest_data();
    void piecesGiveTheWholeDigest();
};

// About the block of 136 bytes and the padding byte's place in it.
constexpr qsizetype sizes[] = { 0, 1, 134, 135, 136, 137, 271, 272, 273, 4096, (1 << 20) + 7 };

void Sha3Test::oneString_data()
{
    QTest::addColumn<qsizetype>("size");
    for (const qsizetype size : sizes)
        QTest::addRow("%lld bytes", qlonglong(size)) << size;
}

void Sha3Test::oneString()
{
    QFETCH(qsizetype, size);
    // Size 136 seeds with 137, so a row has the same bytes in each run and a failing one can be
    // run again alone.
    QRandomGenerator random(quint32(size) + 1);
    const QByteArray bytes = randomBytes(random, size);
    QCOMPARE(sha3Digest(bytes), qtDigest(bytes));
    for (const Sha3OneLanePath path : availableSha3OneLanePaths())
        QVERIFY2(sha3Digest(bytes, path) == qtDigest(bytes), qPrintable(sha3OneLanePathName(path)));
    for (const Sha3Path path : availableSha3Paths())
        QCOMPARE(sha3Digests({ bytes }, path), QList<QByteArray> { qtDigest(bytes) });
}

void Sha3Test::paths_data()
{
    QTest::addColumn<Sha3Path>("path");
    for (const Sha3Path path : availableSha3Paths())
        QTest::newRow(qPrintable(sha3PathName(path))) << path;
}

void Sha3Test::oneLanePaths_data()
{
    QTest::addColumn<Sha3OneLanePath>("path");
    for (const Sha3OneLanePath path : availableSha3OneLanePaths())
        QTest::newRow(qPrintable(sha3OneLanePathName(path))) << path;
}

void Sha3Test::oneLaneRandomLengths()
{
    QFETCH(Sha3OneLanePath, path);
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    // The first choice ranges from -1 to 681 and qMax() lifts -1 to 0: 136 * 2 + 0 - 1 is 271, a
    // byte short of two blocks. The second gives 0 to 680.
    for (int i = 0; i < 1000; ++i) {
        // Up to five blocks, half of the strings within a byte of a block's end.
        const qsizetype size = random.bounded(2) == 0
            ? qMax(0, 136 * random.bounded(6) + random.bounded(3) - 1)
            : random.bounded(5 * 136 + 1);
        const QByteArray bytes = randomBytes(random, size);
        QVERIFY2(sha3Digest(bytes, path) == qtDigest(bytes),
            qPrintable(QStringLiteral("%1 bytes").arg(size)));
    }
}

void Sha3Test::randomLengths()
{
    QFETCH(Sha3Path, path);
    // A new seed each run, shown so that a failure can be repeated.
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    QList<QByteArray> strings;
    for (int i = 0; i < 300; ++i) {
        // Mostly within a few blocks, some far longer, so that lanes end at
        // different blocks and take the next string.
        const qsizetype size
            = random.bounded(8) == 0 ? random.bounded(100000) : random.bounded(3 * 136 + 1);
        strings.append(randomBytes(random, size));
    }
    // The views borrow the bytes that `strings` owns, so `strings` must stay alive and unchanged
    // until sha3Digests() has returned.
    const QList<QByteArrayView> views(strings.cbegin(), strings.cend());
    const QList<QByteArray> digests = sha3Digests(views, path);
    // Ends the test on a wrong count, so that at(i) below stays in range.
    QCOMPARE(digests.size(), strings.size());
    for (qsizetype i = 0; i < strings.size(); ++i) {
        QVERIFY2(digests.at(i) == qtDigest(strings.at(i)),
            qPrintable(QStringLiteral("string %1 of %2 bytes").arg(i).arg(strings.at(i).size())));
        QCOMPARE(sha3Digest(strings.at(i)), digests.at(i));
    }
}

void Sha3Test::fewerStringsThanLanes()
{
    QFETCH(Sha3Path, path);
    QCOMPARE(sha3Digests({}, path), QList<QByteArray>());
    // 1000 bytes fill seven blocks and part of an eighth, while "abc" ends in its first, so lanes
    // finish far apart. The digests must still come back in input order.
    const QByteArray longer(1000, 'x');
    const QList<QByteArray> digests = sha3Digests({ "abc", longer, "" }, path);
    QCOMPARE(digests, (QList<QByteArray> { qtDigest("abc"), qtDigest(longer), qtDigest("") }));
}

void Sha3Test::knownDigests()
{
    // FIPS 202's examples, so that both sides of the comparison are held.
    QCOMPARE(sha3Digest("").toHex(),
        QByteArray("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"));
    QCOMPARE(sha3Digest("abc").toHex(),
        QByteArray("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));
}

void Sha3Test::piecesGiveTheWholeDigest_data()
{
    QTest::addColumn<Sha3OneLanePath>("path");
    QTest::addColumn<qsizetype>("size");
    for (const Sha3OneLanePath path : availableSha3OneLanePaths()) {
        for (const qsizetype size : sizes)
            QTest::addRow("%s, %lld bytes", qPrintable(sha3OneLanePathName(path)), qlonglong(size))
                << path << size;
    }
}

void Sha3Test::piecesGiveTheWholeDigest()
{
    QFETCH(Sha3OneLanePath, path);
    QFETCH(qsizetype, size);
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    const QByteArray bytes = randomBytes(random, size);
    const QByteArray expected = qtDigest(bytes);
    // Pieces of random lengths, empty ones among them.
    for (int round = 0; round < 20; ++round) {
        Sha3Stream stream(path);
        // A size of 0 skips the loop, so digest() is tried with nothing added. For 4096 bytes a
        // piece is 0 to 1664 long, cut to what is left, so the last one ends exactly at `size`.
        for (qsizetype at = 0; at < size;) {
            const qsizetype length = std::min<qsizetype>(size - at,
                random.bounded(4) == 0 ? 0 : random.bounded(qMax<qsizetype>(2, size / 3) + 300));
            stream.add(QByteArrayView(bytes).sliced(at, length));
            at += length;
        }
        QCOMPARE(stream.digest(), expected);
    }
}

// Runs the slots under a QCoreApplication, without a window system. The .moc is included because
// the Q_OBJECT class is declared in a .cpp.
QTEST_GUILESS_MAIN(Sha3Test)
#include "sha3_test.moc"
