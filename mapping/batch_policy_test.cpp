#include "batch_policy.h"

#include <QTest>

// A file as the policy sees it: "o" for a file another names, "e" for an
// entry point, each with its size in bytes.
struct PolicyFile
{
    bool entryPoint = false;
    qint64 bytes = 0;
};

Q_DECLARE_METATYPE(QList<PolicyFile>)

class BatchPolicyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void batches_data();
    void batches();
};

void BatchPolicyTest::batches_data()
{
    QTest::addColumn<QList<PolicyFile>>("files");
    // The files of each batch, in order, as "o" and "e" each, the batches
    // parted by "|".
    QTest::addColumn<QString>("batches");

    const PolicyFile small { false, 10 };
    const PolicyFile large { false, 100 };
    const PolicyFile entry { true, 10 };

    QTest::newRow("nothing") << QList<PolicyFile> {} << QStringLiteral("");
    QTest::newRow("one batch") << QList<PolicyFile> { small, small } << QStringLiteral("oo");
    QTest::newRow("full at three files")
        << QList<PolicyFile> { small, small, small, small } << QStringLiteral("ooo|o");
    QTest::newRow("full at 100 bytes")
        << QList<PolicyFile> { small, large, small } << QStringLiteral("oo|o");
    QTest::newRow("one file past the bytes alone")
        << QList<PolicyFile> { large, small } << QStringLiteral("o|o");
    QTest::newRow("entry points in a batch of their own")
        << QList<PolicyFile> { small, entry, entry } << QStringLiteral("o|ee");
    QTest::newRow("entry points only")
        << QList<PolicyFile> { entry, entry } << QStringLiteral("ee");
    QTest::newRow("entry points full at three files")
        << QList<PolicyFile> { small, entry, entry, entry, entry } << QStringLiteral("o|eee|e");
    // The bytes of the files before the entry points do not count for them.
    QTest::newRow("entry points count their own bytes") << QList<PolicyFile> { small, { false, 70 },
        { true, 50 }, { true, 40 } } << QStringLiteral("oo|ee");
}

void BatchPolicyTest::batches()
{
    QFETCH(QList<PolicyFile>, files);
    QFETCH(QString, batches);

    BatchPolicy policy(3, 100);
    QStringList made;
    QString batch;
    const auto putInPlace = [&] {
        made.append(std::exchange(batch, {}));
        policy.clear();
    };
    for (const PolicyFile &file : std::as_const(files)) {
        if (policy.closesBefore(file.entryPoint))
            putInPlace();
        batch += file.entryPoint ? u'e' : u'o';
        if (policy.add(file.entryPoint, file.bytes))
            putInPlace();
        QCOMPARE(policy.isEmpty(), batch.isEmpty());
    }
    if (!batch.isEmpty())
        putInPlace();
    QCOMPARE(made.join(u'|'), batches);
}

QTEST_APPLESS_MAIN(BatchPolicyTest)
#include "batch_policy_test.moc"
