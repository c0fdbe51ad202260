/*
 * Checks the lock's promises on real files in temporary directories: a second holder is kept out
 * until the first lets go, a missing file stays missing when asked, and links, directories and
 * FIFOs at the path are refused and left alone. Each test sets up the path from its data row,
 * calls acquire() and then compares the error and what is left on disk. Waits are 0 or 200 ms, so
 * a busy lock ends in the timeout error and not in a hang.
 */
#include "run_lock.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// The lock is tried through a second RunLock in the same process: it opens
// the file anew, and a lock held for the open file makes it wait like another
// process.
class RunLockTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls a `_data` slot first, then the slot of the same name once for each row.
    void secondHolderWaitsThenGetsIn_data();
    void secondHolderWaitsThenGetsIn();
    void missingFileIsNotMadeWhenPassed_data();
    void missingFileIsNotMadeWhenPassed();
    void linkIsNotFollowed_data();
    void linkIsNotFollowed();
    void somethingElseAtItsPathSaysWhatToDo_data();
    void somethingElseAtItsPathSaysWhatToDo();
};

void RunLockTest::secondHolderWaitsThenGetsIn_data()
{
    QTest::addColumn<QByteArray>("existing"); // what the file holds beforehand
    QTest::addColumn<bool>("exists");
    QTest::newRow("no lock file") << QByteArray() << false;
    // Left by a run killed before it wrote, or by an older version.
    QTest::newRow("an empty lock file") << QByteArray() << true;
    // Content that names another holder must neither keep the lock from being taken nor be
    // rewritten.
    QTest::newRow("another host's lock file")
        << QByteArray("4242\nkorvane\nother-host\n0123456789abcdef\n") << true;
}

void RunLockTest::secondHolderWaitsThenGetsIn()
{
    QFETCH(QByteArray, existing);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.lock"));
    if (exists)
        QVERIFY(writeFile(path, existing));

    FileError error;
    RunLock first;
    QVERIFY2(first.acquire(path, 0, error), qPrintable(error.text()));
    QVERIFY(first.isHeld());

    RunLock second;
    // Nothing lets go of `first` meanwhile, so the deadline ends this wait; the message gives it
    // in seconds, 200 / 1000.0 as "0.2".
    QVERIFY(!second.acquire(path, 200, error));
    QVERIFY(!second.isHeld());
    QCOMPARE(error.text(), u"cannot lock " + path + u": another run still holds it after 0.2 s");

    first.release();
    QVERIFY(!first.isHeld());
    // With a wait of 0 there is one try, so release() must have freed the lock by the time it
    // returns.
    QVERIFY2(second.acquire(path, 0, error), qPrintable(error.text()));
    // Held and let go, the file stays as it was: removing it would race with
    // a waiting run.
    second.release();
    QVERIFY(QFileInfo(path).isFile());
    // In the row without a file `existing` is empty, and so is the file that acquire() made.
    QCOMPARE(readFile(path), existing);
}

void RunLockTest::missingFileIsNotMadeWhenPassed_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("no lock file") << false;
    QTest::newRow("a lock file") << true;
}

// A run that changes nothing takes the lock where there is a file to lock,
// waiting for a holder like any run, and otherwise makes none.
void RunLockTest::missingFileIsNotMadeWhenPassed()
{
    QFETCH(bool, exists);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.lock"));
    const QByteArray content("left by an earlier run\n");
    if (exists)
        QVERIFY(writeFile(path, content));

    FileError error;
    RunLock first;
    RunLock second;
    // Only with a file there can `first` hold it beforehand: its default IfMissing::Make would
    // create the file that the other row needs missing.
    if (exists) {
        QVERIFY2(first.acquire(path, 0, error), qPrintable(error.text()));
        QVERIFY(!second.acquire(path, 200, error, RunLock::IfMissing::Pass));
        QCOMPARE(
            error.text(), u"cannot lock " + path + u": another run still holds it after 0.2 s");
        first.release();
    }
    // True in both rows, so the result alone does not say that the lock was taken; isHeld() does.
    QVERIFY2(second.acquire(path, 0, error, RunLock::IfMissing::Pass), qPrintable(error.text()));
    QCOMPARE(second.isHeld(), exists);
    if (exists) {
        // Shows that `second` really keeps others out, beyond what its isHeld() says.
        QVERIFY(!first.acquire(path, 0, error));
        second.release();
        QCOMPARE(readFile(path), content);
    } else {
        // Checked before the next acquire(), which makes the file.
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY2(first.acquire(path, 0, error), qPrintable(error.text()));
    }
}

void RunLockTest::linkIsNotFollowed_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::addColumn<bool>("makeWhenMissing");
    QTest::addColumn<bool>("onTheWay"); // the link is the lock's directory
    QTest::newRow("to a file outside") << true << true << false;
    QTest::newRow("to nothing outside") << false << true << false;
    QTest::newRow("to a file outside, not made") << true << false << false;
    QTest::newRow("to nothing outside, not made") << false << false << false;
    // The outside directory exists in this row too; only the lock file in it is missing, so one
    // made through the link would show up there.
    QTest::newRow("its directory, to a directory outside") << false << true << true;
    QTest::newRow("its directory, to a directory outside with a file") << true << true << true;
}

void RunLockTest::linkIsNotFollowed()
{
    QFETCH(bool, targetExists);
    QFETCH(bool, makeWhenMissing);
    QFETCH(bool, onTheWay);
    QTemporaryDir inside;
    QTemporaryDir outside;
    QVERIFY(inside.isValid() && outside.isValid());
    // With the link on the way, `target` is the very file that `path` would reach if the link were
    // followed.
    const QString target
        = outside.filePath(onTheWay ? QStringLiteral("run.lock") : QStringLiteral("elsewhere"));
    const QByteArray content("not a lock\n");
    if (targetExists)
        QVERIFY(writeFile(target, content));
    const QString path = inside.filePath(
        onTheWay ? QStringLiteral("directory/run.lock") : QStringLiteral("run.lock"));
    const QString link = onTheWay ? QFileInfo(path).path() : path;
    if (!makeSymbolicLink(onTheWay ? outside.path() : target, link))
        QSKIP(noSymbolicLinks);

    FileError error;
    RunLock lock;
    // With IfMissing::Pass a link to nothing must fail as well, and not pass for a missing file,
    // which would give true.
    QVERIFY(!lock.acquire(
        path, 0, error, makeWhenMissing ? RunLock::IfMissing::Make : RunLock::IfMissing::Pass));
    QVERIFY(!lock.isHeld());
    // The operation tells where it stopped: "lock" while reaching the directory, "open" at the
    // file itself.
    QCOMPARE(error.operation, onTheWay ? QStringLiteral("lock") : QStringLiteral("open"));
    QCOMPARE(error.path, path);
    QVERIFY2(!error.reason.isEmpty(), qPrintable(error.text()));
    // The link itself must survive, still pointing where it did.
    if (!onTheWay)
        QCOMPARE(QFileInfo(path).symLinkTarget(), target);
    // Nothing may have been written or made on the far side of the link.
    if (targetExists)
        QCOMPARE(readFile(target), content);
    else
        QVERIFY(!QFileInfo::exists(target));
}

// A directory or FIFO where the lock file belongs: the run says what it
// found and what to do, and leaves it.
void RunLockTest::somethingElseAtItsPathSaysWhatToDo_data()
{
    // Serves twice: it picks what to create at the path and is the wording expected in the reason.
    QTest::addColumn<QString>("kind");
    QTest::newRow("a directory") << QStringLiteral("a directory");
#ifdef Q_OS_UNIX
    QTest::newRow("a FIFO") << QStringLiteral("a FIFO");
#endif
}

void RunLockTest::somethingElseAtItsPathSaysWhatToDo()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.lock"));
    if (kind == u"a directory")
        QVERIFY(QDir().mkpath(path));
#ifdef Q_OS_UNIX
    else
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
#endif
    // IfMissing::Pass excuses a missing file only, so both modes must fail here.
    for (const auto ifMissing : { RunLock::IfMissing::Make, RunLock::IfMissing::Pass }) {
        FileError error;
        RunLock lock;
        // A FIFO without a writer would block a plain open for reading; the lock opens without
        // blocking, so this returns.
        QVERIFY(!lock.acquire(path, 0, error, ifMissing));
        QCOMPARE(error.path, path);
        // The operation is not compared, as it differs by system for a directory: "lock" on POSIX,
        // "open" on Windows.
        QCOMPARE(error.reason,
            u"it is " + kind + u", where the lock file belongs: remove it, then run again");
    }
    QVERIFY(QFileInfo::exists(path));
}

// Makes a main() without a GUI application; the .moc after it is needed because the Q_OBJECT class
// is declared in a source file.
QTEST_GUILESS_MAIN(RunLockTest)
#include "run_lock_test.moc"
