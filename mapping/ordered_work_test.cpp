#include "ordered_work.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// The pool alone, without the pass: what the pass's promises rest on.
class OrderedWorkTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void resultsInOrderWhateverFinishesFirst_data();
    void resultsInOrderWhateverFinishesFirst();
    void windowIsNeverExceeded();
    void destroyingDropsWorkNotStarted();
    void budgetPeakIsNeverPassed();
    void largeReservationGoesAlone();
    void groupsHandOutEachResultInOrder_data();
    void groupsHandOutEachResultInOrder();
    void tryReserveNeverWaits();
    void streamHandsBackResultsInOrder_data();
    void streamHandsBackResultsInOrder();
    void streamOfOneTaskTakesNoThread();
    void piecesReachTheirThreadInOrder();
    void backgroundTasksAllRunBeforeItGoes_data();
    void backgroundTasksAllRunBeforeItGoes();
};

void OrderedWorkTest::resultsInOrderWhateverFinishesFirst_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("four threads") << 4;
    QTest::newRow("more threads than work") << 64;
}

// The early indices take longest, and with more than one thread the first
// waits until the second has finished.
void OrderedWorkTest::resultsInOrderWhateverFinishesFirst()
{
    QFETCH(int, threads);
    const int count = 40;
    std::atomic<bool> secondFinished { false };
    OrderedWork<int> work(count, threads, 16, [&](int index) {
        if (index == 0 && threads > 1) {
            while (!secondFinished)
                std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(index < 8 ? 8 - index : 0));
        if (index == 1)
            secondFinished = true;
        return index * 3;
    });
    for (int i = 0; i < count; ++i)
        QCOMPARE(work.take(i), i * 3);
}

// However fast the work, no more than `window` results are worked on or wait
// ahead of the last one taken.
void OrderedWorkTest::windowIsNeverExceeded()
{
    const int count = 100;
    const int window = 5;
    std::atomic<int> taken { 0 };
    std::atomic<int> furthestAhead { 0 };
    OrderedWork<int> work(count, 8, window, [&](int index) {
        const int ahead = index - taken + 1; // counting itself
        int furthest = furthestAhead;
        while (ahead > furthest && !furthestAhead.compare_exchange_weak(furthest, ahead)) { }
        return index;
    });
    for (int i = 0; i < count; ++i) {
        // Let the threads run as far as they may.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Counted as taken before take() returns, so never behind it.
        taken = i + 1;
        QCOMPARE(work.take(i), i);
    }
    QVERIFY2(furthestAhead <= window, qPrintable(QString::number(furthestAhead)));
    QCOMPARE(furthestAhead.load(), window);
}

// Results not taken are dropped, and work not started is never done.
void OrderedWorkTest::destroyingDropsWorkNotStarted()
{
    std::atomic<int> started { 0 };
    {
        OrderedWork<int> work(1000, 4, 8, [&](int index) {
            ++started;
            return index;
        });
        QCOMPARE(work.take(0), 0);
        QCOMPARE(work.take(1), 1);
    }
    // At most the window ahead of the two taken, and nothing after the end.
    const int done = started;
    QVERIFY2(done <= 2 + 8, qPrintable(QString::number(done)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QCOMPARE(started.load(), done);
}

// Threads that each hold a part of the budget never hold more than it
// together.
void OrderedWorkTest::budgetPeakIsNeverPassed()
{
    const qint64 limit = 100;
    const int threadCount = 8;
    MemoryBudget budget(limit);
    std::mutex mutex;
    qint64 held = 0;
    qint64 peak = 0;
    std::atomic<int> ready { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            // All start together, so that they contend for the budget.
            ++ready;
            while (ready < threadCount)
                std::this_thread::yield();
            for (int i = 0; i < 20; ++i) {
                const qint64 bytes = 10 + (t * 7 + i) % 31;
                BudgetReservation reservation(budget);
                reservation.reserve(bytes);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    held += bytes;
                    peak = std::max(peak, held);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    held -= bytes;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QVERIFY2(peak <= limit, qPrintable(QString::number(peak)));
    // No reservation is above 40 bytes: more means some were held together.
    QVERIFY2(peak > 40, "the threads never held the budget together");
}

// A reservation larger than the whole budget waits until nothing else is
// held, then goes alone, so that one large file never waits for ever.
void OrderedWorkTest::largeReservationGoesAlone()
{
    MemoryBudget budget(100);
    BudgetReservation small(budget);
    small.reserve(30);
    std::atomic<bool> granted { false };
    std::thread large([&] {
        BudgetReservation reservation(budget);
        reservation.reserve(500);
        granted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const bool grantedBeside = granted;
    small.release();
    large.join();
    QVERIFY2(!grantedBeside, "granted beside another reservation");
    QVERIFY(granted);

    // Alone, it is granted at once.
    BudgetReservation alone(budget);
    alone.reserve(500);
}

void OrderedWorkTest::groupsHandOutEachResultInOrder_data()
{
    QTest::addColumn<int>("groupSize");
    QTest::addColumn<int>("threads");
    QTest::newRow("groups of one") << 1 << 3;
    QTest::newRow("groups of eight, one thread") << 8 << 1;
    QTest::newRow("groups of eight, three threads") << 8 << 3;
    QTest::newRow("a group larger than the work") << 64 << 3;
}

// 43 indices: the last group is cut short, and each index is worked on once,
// in the group that starts at a multiple of the group's size.
void OrderedWorkTest::groupsHandOutEachResultInOrder()
{
    QFETCH(int, groupSize);
    QFETCH(int, threads);
    const int count = 43;
    std::mutex mutex;
    std::vector<int> worked(size_t(count), 0);
    GroupedWork<int> work(count, groupSize, threads, 16, [&](int first, int size) {
        std::vector<int> results;
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = first; i < first + size; ++i) {
            ++worked[size_t(i)];
            results.push_back(i * 3 + (first % groupSize == 0 ? 0 : 1));
        }
        return results;
    });
    for (int i = 0; i < count; ++i)
        QCOMPARE(work.take(i), i * 3);
    QCOMPARE(worked, std::vector<int>(size_t(count), 1));
}

// A reservation that would wait fails at once and holds nothing; one with
// nothing else held always succeeds, as reserve() does.
void OrderedWorkTest::tryReserveNeverWaits()
{
    MemoryBudget budget(100);
    BudgetReservation first(budget);
    QVERIFY(first.tryReserve(1000));
    BudgetReservation second(budget);
    QVERIFY(!second.tryReserve(1));
    first.release();
    QVERIFY(second.tryReserve(60));
    BudgetReservation third(budget);
    QVERIFY(third.tryReserve(40));
    QVERIFY(!third.tryReserve(41)); // its own 40 released first, 60 + 41 > 100
    QVERIFY(third.tryReserve(40));
}

void OrderedWorkTest::streamHandsBackResultsInOrder_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("tasks");
    QTest::addColumn<int>("finishedAfter"); // tasks, then more come; -1: none
    QTest::newRow("one thread") << 1 << 50 << -1;
    QTest::newRow("four threads") << 4 << 50 << -1;
    QTest::newRow("more threads than tasks") << 16 << 3 << -1;
    QTest::newRow("none") << 4 << 0 << -1;
    QTest::newRow("finished after the first, then more") << 4 << 50 << 1;
    QTest::newRow("finished midway, then more") << 4 << 50 << 20;
}

// Early tasks take longest, yet each result comes in its task's turn, and no
// more than the window is out however fast the tasks go.
void OrderedWorkTest::streamHandsBackResultsInOrder()
{
    QFETCH(int, threads);
    QFETCH(int, tasks);
    QFETCH(int, finishedAfter);
    const int window = 4;
    std::atomic<int> added { 0 };
    std::atomic<int> taken { 0 };
    std::atomic<int> mostOut { 0 };
    QList<int> results;
    const auto take = [&](int &&result) {
        results.append(result);
        ++taken;
    };
    {
        StreamWork<int> work(threads, window);
        for (int i = 0; i < tasks; ++i) {
            ++added;
            work.add(
                [&, i] {
                    const int out = added - taken;
                    int most = mostOut;
                    while (out > most && !mostOut.compare_exchange_weak(most, out)) { }
                    std::this_thread::sleep_for(std::chrono::milliseconds(i < 6 ? 6 - i : 0));
                    return i * 3;
                },
                take);
            if (i + 1 == finishedAfter) {
                work.finish(take);
                QCOMPARE(results.size(), finishedAfter);
            }
        }
        work.finish(take);
    }
    QCOMPARE(results.size(), tasks);
    for (int i = 0; i < tasks; ++i)
        QCOMPARE(results.at(i), i * 3);
    QVERIFY2(mostOut <= window, qPrintable(QString::number(mostOut)));
}

void OrderedWorkTest::streamOfOneTaskTakesNoThread()
{
    StreamWork<std::thread::id> work(8, 4);
    std::thread::id ranOn;
    work.add([] { return std::this_thread::get_id(); }, [&](std::thread::id &&id) { ranOn = id; });
    work.finish([&](std::thread::id &&id) { ranOn = id; });
    QCOMPARE(ranOn, std::this_thread::get_id());
}

// Each piece reaches the consumer once, in order, on a thread of its own, and
// no more than `waiting` wait for it however slowly it goes.
void OrderedWorkTest::piecesReachTheirThreadInOrder()
{
    QByteArray consumed;
    std::thread::id consumer;
    std::atomic<int> added { 0 };
    std::atomic<int> done { 0 };
    std::atomic<int> mostWaiting { 0 };
    {
        PieceThread thread(
            [&](const QByteArray &piece) {
                consumer = std::this_thread::get_id();
                const int waiting = added - done;
                int most = mostWaiting;
                while (waiting > most && !mostWaiting.compare_exchange_weak(most, waiting)) { }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                consumed += piece;
                ++done;
            },
            3);
        for (int i = 0; i < 40; ++i) {
            ++added;
            thread.add(QByteArray::number(i) + ',');
        }
        thread.finish();
        QCOMPARE(done.load(), 40);
    }
    QByteArray expected;
    for (int i = 0; i < 40; ++i)
        expected += QByteArray::number(i) + ',';
    QCOMPARE(consumed, expected);
    QVERIFY(consumer != std::this_thread::get_id());
    // The one being consumed, the three waiting and the one being added.
    QVERIFY2(mostWaiting <= 5, qPrintable(QString::number(mostWaiting)));
}

void OrderedWorkTest::backgroundTasksAllRunBeforeItGoes_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("waiting");
    QTest::newRow("one thread") << 1 << 1 << 2;
    QTest::newRow("four threads") << 4 << 1 << 3;
    QTest::newRow("four threads, groups of 3") << 4 << 3 << 7;
    QTest::newRow("groups of 16, the last one short") << 2 << 16 << 64;
    QTest::newRow("no thread: the caller runs them") << 0 << 4 << 1;
}

// Every task runs once, on the pool's threads (or the caller's, without
// any), by the time the pool is gone, also those short of a whole group; no
// more than `waiting` wait however slowly they run.
void OrderedWorkTest::backgroundTasksAllRunBeforeItGoes()
{
    QFETCH(int, threads);
    QFETCH(int, group);
    QFETCH(int, waiting);
    std::atomic<int> posted { 0 };
    std::atomic<int> done { 0 };
    std::atomic<int> mostOut { 0 };
    std::mutex mutex;
    std::set<std::thread::id> ranOn;
    {
        BackgroundWork work(threads, group, waiting);
        for (int i = 0; i < 40; ++i) {
            ++posted;
            work.post([&] {
                const int out = posted - done;
                int most = mostOut;
                while (out > most && !mostOut.compare_exchange_weak(most, out)) { }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ranOn.insert(std::this_thread::get_id());
                }
                ++done;
            });
        }
    }
    QCOMPARE(done.load(), 40);
    if (threads == 0) {
        QCOMPARE(ranOn, std::set<std::thread::id> { std::this_thread::get_id() });
    } else {
        QVERIFY(!ranOn.count(std::this_thread::get_id()));
        QVERIFY(int(ranOn.size()) <= threads);
    }
    // The groups being run, those waiting and the one being posted.
    QVERIFY2(mostOut <= threads * group + waiting + 1, qPrintable(QString::number(mostOut)));
}

QTEST_APPLESS_MAIN(OrderedWorkTest)
#include "ordered_work_test.moc"
