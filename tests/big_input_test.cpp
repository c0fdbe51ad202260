// The built tool on a reply file of more than 1 GiB: every path in it mapped,
// and the tool's peak memory within three times the file plus 50 MB. A test of
// its own, so that the peak of its one child is the tool's.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {

const QByteArray sysroot = QByteArrayLiteral("/opt/sysroots/target");
const QByteArray workspace = QByteArrayLiteral("/home/dev/project");

// One element of the big JSON array, with paths about as dense as in a real
// code model (a few per 400 bytes), and what the tool must make of it.
const QByteArray filler = QByteArrayLiteral(
    " -O2 -g -fPIC -DNDEBUG -DQT_NO_DEBUG -Wall -Wextra -pipe -fstack-protector-strong"
    " -fno-plt -D_FORTIFY_SOURCE=2 -fvisibility=hidden -fvisibility-inlines-hidden"
    " -ffunction-sections -fdata-sections -std=gnu++17 -MD -MT src/CMakeFiles/app.dir/main.o"
    " -c main.cpp -o main.o");
const QByteArray block = "\"-I/usr/include/qt6 -L/usr/lib64 /workspace/src/main.cpp" + filler
    + " /opt/cross/arm/sys-root/usr/share/doc -specs=/usr/lib/rpm\",\n";
// /usr/include and /usr/lib64 get the sysroot in front, and /workspace gives way to the workspace.
// The path under the other sys-root swaps its root: /opt/cross/arm/sys-root/usr/share/doc becomes
// /opt/sysroots/target/usr/share/doc. The path after -specs= stays as it is.
const QByteArray mappedBlock = "\"-I" + sysroot + "/usr/include/qt6 -L" + sysroot + "/usr/lib64 "
    + workspace + "/src/main.cpp" + filler + " " + sysroot
    + "/usr/share/doc -specs=/usr/lib/rpm\",\n";
const QByteArray head = QByteArrayLiteral("{\"kind\":\"big\",\"paths\":[\n");
// Each block ends in a comma, so an element without one has to close the array. The bare
// "/workspace" is the case of a path with nothing after its prefix.
const QByteArray tail = QByteArrayLiteral("\"/usr/local/include/last\",\"/workspace\"]}\n");
const QByteArray mappedTail
    = "\"" + sysroot + "/usr/local/include/last\",\"" + workspace + "\"]}\n";

constexpr qint64 targetSize = qint64(1) << 30;
// 262144 blocks of 384 bytes make a batch of about 100 MB, which the test writes and compares as
// one piece instead of holding the whole file.
constexpr qsizetype blocksPerBatch = 1 << 18;

} // namespace

class BigInputTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mapsOneGibibyte();
};

void BigInputTest::mapsOneGibibyte()
{
#ifdef Q_OS_UNIX
    QTemporaryDir root(QDir::tempPath() + u"/korvane-big-XXXXXX");
    QVERIFY(root.isValid());
    const QStorageInfo storage(root.path());
    if (storage.bytesAvailable() < qint64(4) << 30)
        QSKIP("needs about 4 GiB free beside the temporary directory");

    const QString reply = root.path() + u"/.cmake/api/v1/reply";
    QVERIFY(QDir().mkpath(reply));
    // Made so that the end of the test can show that the run removes the query directory.
    QVERIFY(QDir().mkpath(root.path() + u"/.cmake/api/v1/query/client-test"));
    const QString path = reply + u"/target-big.json";

    // The division rounds down, so the one block added takes the file past targetSize, as the size
    // check after writing demands. With blocks of 384 bytes that is about 2.8 million of them.
    const qint64 blocks = (targetSize - head.size() - tail.size()) / block.size() + 1;
    const QByteArray batch = block.repeated(blocksPerBatch);
    {
        // The scope closes the file before the tool starts on it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(head), head.size());
        for (qint64 left = blocks; left > 0; left -= blocksPerBatch) {
            // The last part is a cut batch whenever the count of blocks is not a multiple of
            // blocksPerBatch.
            const QByteArrayView part
                = QByteArrayView(batch).first(qMin(left, qint64(blocksPerBatch)) * block.size());
            QCOMPARE(file.write(part.data(), part.size()), part.size());
        }
        QCOMPARE(file.write(tail), tail.size());
        QVERIFY(file.flush());
        QVERIFY(file.size() > targetSize);
    }
    const qint64 size = QFileInfo(path).size();

    QProcess process;
    process.setWorkingDirectory(root.path());
    process.start(QStringLiteral(KORVANE_BINARY),
        { QString::fromUtf8(sysroot), QString::fromUtf8(workspace) });
    // No time limit: the default of 30 seconds could end the wait while the tool still works on a
    // file of this size.
    QVERIFY(process.waitForFinished(-1));
    QCOMPARE(process.readAllStandardError(), QByteArray());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QCOMPARE(process.exitCode(), 0);

    rusage usage {};
    // RUSAGE_CHILDREN counts only children that have ended and been waited for, so this has to
    // follow waitForFinished().
    QCOMPARE(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    const qint64 peak = qint64(usage.ru_maxrss) * 1024;
    // For a file of exactly 1 GiB this would be 3072 MiB + 50 MiB = 3122 MiB.
    const qint64 limit = 3 * size + (qint64(50) << 20);
    qInfo("file %lld bytes, tool's peak memory %lld bytes, limit %lld", size, peak, limit);
    QVERIFY2(peak <= limit, qPrintable(QString::number(peak)));

    // The whole output, compared piece by piece: every block mapped, the tail too.
    QFile mapped(path);
    QVERIFY(mapped.open(QIODevice::ReadOnly));
    QCOMPARE(mapped.size(), head.size() + blocks * mappedBlock.size() + mappedTail.size());
    QCOMPARE(mapped.read(head.size()), head);
    const QByteArray mappedBatch = mappedBlock.repeated(blocksPerBatch);
    qint64 mappedBlocks = 0;
    for (qint64 left = blocks; left > 0; left -= blocksPerBatch) {
        const qint64 count = qMin(left, qint64(blocksPerBatch));
        // Near the end of the file a short read gives a shorter part, which then differs from the
        // expected one and fails.
        const QByteArray part = mapped.read(count * mappedBlock.size());
        if (part != QByteArrayView(mappedBatch).first(count * mappedBlock.size()))
            QFAIL(qPrintable(u"block " + QString::number(blocks - left) + u" and on differ"));
        mappedBlocks += count;
    }
    QCOMPARE(mappedBlocks, blocks);
    QCOMPARE(mapped.readAll(), mappedTail);
    QVERIFY(!QFileInfo::exists(root.path() + u"/.cmake/api/v1/query"));
    // Hidden entries are listed too, so a temporary file left beside the reply would fail the
    // test.
    QCOMPARE(QDir(reply).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("target-big.json") });
#else
    QSKIP("reading the child's peak memory needs getrusage");
#endif
}

QTEST_GUILESS_MAIN(BigInputTest)
#include "big_input_test.moc"
