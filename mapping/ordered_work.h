#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Runs work(0) ... work(count - 1) on `threads` threads and hands the results
// out in index order: take(i) waits for result i. At most `window` results are
// worked on or waiting ahead of the last one taken, which bounds what they
// hold (memory, open files). Destroying it drops the results not taken, after
// the work under way has ended; work not started is not done. Plain standard
// threads and one mutex: every hand-over is one a race detector can see.
template<typename Result> class OrderedWork
{
public:
    OrderedWork(int count, int threads, int window, std::function<Result(int)> work)
        : m_work(std::move(work)), m_count(count), m_window(std::max(1, window)),
          m_slots(size_t(m_window))
    {
        const int started = std::max(1, std::min(threads, count));
        for (int i = 0; i < started && count > 0; ++i)
            m_threads.emplace_back([this] { runWork(); });
    }

    ~OrderedWork()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
        }
        m_workable.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
    }

    OrderedWork(const OrderedWork &) = delete;
    OrderedWork &operator=(const OrderedWork &) = delete;

    int count() const { return m_count; }

    // True when result `index` is there to be taken without waiting.
    bool isReady(int index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return slot(index).has_value();
    }

    // Result `index`, once it is there; indices are taken in order.
    Result take(int index)
    {
        std::optional<Result> result;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_ready.wait(lock, [&] { return slot(index).has_value(); });
            result = std::move(slot(index));
            slot(index).reset();
            m_taken = index + 1;
        }
        // One place in the window came free: one thread may go on. Waking
        // them all for it costs more than the work on many small files.
        m_workable.notify_one();
        return std::move(*result);
    }

private:
    // No more than `window` results are out at once, so they share a ring.
    std::optional<Result> &slot(int index) { return m_slots[size_t(index % m_window)]; }

    void runWork()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_workable.wait(lock,
                [this] { return m_cancelled || m_next >= m_count || m_next < m_taken + m_window; });
            if (m_cancelled || m_next >= m_count)
                return;
            const int index = m_next++;
            lock.unlock();
            Result result = m_work(index);
            lock.lock();
            slot(index) = std::move(result);
            // The one taker waits for the next result in order, no other.
            if (index == m_taken)
                m_ready.notify_one();
        }
    }

    std::function<Result(int)> m_work;
    const int m_count;
    const int m_window;
    std::vector<std::optional<Result>> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_ready; // a result is there
    std::condition_variable m_workable; // the window moved, or the end came
    int m_next = 0; // the next index to work on
    int m_taken = 0;
    bool m_cancelled = false;
    std::vector<std::thread> m_threads; // last: they end before the rest goes
};

// Work that comes as a stream, its length not known before: add() queues a
// task, which one of `threads` threads runs, and the results reach `take` in
// the order the tasks came, on the caller's thread. At most `window` tasks
// are queued, under way or done but not taken: add() waits while the window
// is full, which bounds what they hold. With one thread add() runs the task
// itself; the threads start with the second task, so a stream of one task
// costs none. Destroying it drops what was not taken, after the work under
// way has ended.
template<typename Result> class StreamWork
{
public:
    using Task = std::function<Result()>;
    using Take = std::function<void(Result &&)>;

    StreamWork(int threads, int window)
        : m_threads(std::max(1, threads)), m_window(size_t(std::max(2, window)))
    { }

    ~StreamWork()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
        }
        m_workable.notify_all();
        for (std::thread &thread : m_workers)
            thread.join();
    }

    StreamWork(const StreamWork &) = delete;
    StreamWork &operator=(const StreamWork &) = delete;

    void add(Task task, const Take &take)
    {
        if (m_threads == 1) {
            take(task());
            return;
        }
        if (!m_first) {
            // Held back until a second comes: one task alone needs no thread.
            m_first = std::move(task);
            return;
        }
        if (*m_first) {
            queue(std::exchange(*m_first, Task()));
            for (int i = 0; i < m_threads; ++i)
                m_workers.emplace_back([this] { work(); });
        }
        queue(std::move(task));
        takeDone(take, m_window);
    }

    // Every result not yet taken, in order. More tasks may come after.
    void finish(const Take &take)
    {
        if (m_first && *m_first && m_workers.empty()) {
            take(std::exchange(*m_first, Task())());
            m_first.reset(); // the next task is held back as the first was
            return;
        }
        takeDone(take, 0);
    }

private:
    struct Slot
    {
        Task task;
        std::optional<Result> result;
    };

    void queue(Task task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_slots.push_back(std::make_unique<Slot>());
            m_slots.back()->task = std::move(task);
            m_queued.push_back(m_slots.back().get());
        }
        m_workable.notify_one();
    }

    // Hands over the results in order until fewer than `most` are out.
    void takeDone(const Take &take, size_t most)
    {
        for (;;) {
            std::unique_ptr<Slot> slot;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_slots.empty() || (m_slots.size() < most && !m_slots.front()->result))
                    return;
                m_done.wait(lock, [this] { return m_slots.front()->result.has_value(); });
                slot = std::move(m_slots.front());
                m_slots.pop_front();
            }
            take(std::move(*slot->result));
        }
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_workable.wait(lock, [this] { return m_cancelled || !m_queued.empty(); });
            if (m_cancelled)
                return;
            Slot *slot = m_queued.front();
            m_queued.pop_front();
            lock.unlock();
            Result result = slot->task();
            lock.lock();
            slot->task = Task();
            slot->result = std::move(result);
            if (slot == m_slots.front().get())
                m_done.notify_one();
        }
    }

    const int m_threads;
    const size_t m_window;
    std::optional<Task> m_first; // the first task, while it is alone
    std::mutex m_mutex;
    std::condition_variable m_workable; // a task was queued, or the end came
    std::condition_variable m_done; // the first task out is done
    std::deque<std::unique_ptr<Slot>> m_slots; // in order, the first to be taken first
    std::deque<Slot *> m_queued; // not yet started
    bool m_cancelled = false;
    std::vector<std::thread> m_workers; // last: they end before the rest goes
};

// The pieces of a stream handed, in order, to `consume` on a thread of its
// own while the caller goes on: add() waits only while `waiting` pieces wait,
// which bounds what they hold; finish() waits until every piece is consumed.
// The pieces are shared, not copied. Without a thread to be had, add()
// consumes each piece itself.
class PieceThread
{
public:
    explicit PieceThread(std::function<void(const QByteArray &)> consume, int waiting = 4)
        : m_consume(std::move(consume)), m_most(size_t(std::max(1, waiting)))
    {
        try {
            m_thread = std::thread([this] { consumePieces(); });
        } catch (const std::system_error &) { }
    }

    ~PieceThread() { finish(); }

    PieceThread(const PieceThread &) = delete;
    PieceThread &operator=(const PieceThread &) = delete;

    void add(QByteArray piece)
    {
        if (!m_thread.joinable()) {
            m_consume(piece);
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_pieces.size() < m_most; });
        m_pieces.push_back(std::move(piece));
        m_changed.notify_all();
    }

    // After it, add() must not be called.
    void finish()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    void consumePieces()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_pieces.empty() || m_ended; });
            if (m_pieces.empty())
                return;
            // Consumed where it lies: only this thread takes pieces off the front.
            const QByteArray piece = m_pieces.front();
            lock.unlock();
            m_consume(piece);
            lock.lock();
            m_pieces.pop_front();
            m_changed.notify_all();
        }
    }

    const std::function<void(const QByteArray &)> m_consume;
    const size_t m_most;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_pieces;
    bool m_ended = false;
    std::thread m_thread; // last: it ends before the rest goes
};

// Tasks that answer nothing, run in any order on `threads` threads of their
// own while the caller goes on, `group` at a time: a thread is woken for
// every `group` tasks, so that small ones cost the caller few wakes. post()
// waits only while `waiting` tasks wait, which bounds what they hold.
// Destroying it runs every task posted and waits for them. Without a thread
// (none asked, or none to be had), post() runs each task itself.
class BackgroundWork
{
public:
    BackgroundWork(int threads, int group, int waiting)
        : m_group(size_t(std::max(1, group))),
          m_most(std::max(m_group, size_t(std::max(1, waiting))))
    {
        try {
            for (int i = 0; i < threads; ++i)
                m_threads.emplace_back([this] { runTasks(); });
        } catch (const std::system_error &) {
            // Those started take every task.
        }
    }

    ~BackgroundWork()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
        }
        m_posted.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
    }

    BackgroundWork(const BackgroundWork &) = delete;
    BackgroundWork &operator=(const BackgroundWork &) = delete;

    void post(std::function<void()> task)
    {
        if (m_threads.empty()) {
            task();
            return;
        }
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_taken.wait(lock, [this] { return m_tasks.size() < m_most; });
            m_tasks.push_back(std::move(task));
            wake = m_tasks.size() % m_group == 0;
        }
        if (wake)
            m_posted.notify_one();
    }

private:
    void runTasks()
    {
        std::vector<std::function<void()>> taken;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_posted.wait(lock, [this] { return m_tasks.size() >= m_group || m_ended; });
            if (m_tasks.empty())
                return;
            const bool wasFull = m_tasks.size() == m_most;
            while (!m_tasks.empty() && taken.size() < m_group) {
                taken.push_back(std::move(m_tasks.front()));
                m_tasks.pop_front();
            }
            lock.unlock();
            if (wasFull)
                m_taken.notify_one();
            for (const std::function<void()> &task : taken)
                task();
            taken.clear();
            lock.lock();
        }
    }

    const size_t m_group;
    const size_t m_most;
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::condition_variable m_taken;
    std::deque<std::function<void()>> m_tasks;
    bool m_ended = false;
    std::vector<std::thread> m_threads; // last: they end before the rest goes
};

// OrderedWork over groups of `groupSize` consecutive indices, one group a
// task, so that one thread may work on several at once (hash them side by
// side); take(i) still hands out one result at a time, in index order.
template<typename Result> class GroupedWork
{
public:
    // `work(first, count)` returns the results of first ... first + count - 1.
    GroupedWork(int count, int groupSize, int threads, int window,
        std::function<std::vector<Result>(int, int)> work)
        : m_groupSize(std::max(1, groupSize)),
          m_work((count + m_groupSize - 1) / m_groupSize, threads,
              std::max(1, window / m_groupSize), [this, count, work = std::move(work)](int group) {
                  const int first = group * m_groupSize;
                  return work(first, std::min(m_groupSize, count - first));
              })
    { }

    // Result `index`, once it is there; indices are taken in order.
    Result take(int index)
    {
        if (index % m_groupSize == 0)
            m_group = m_work.take(index / m_groupSize);
        return std::move(m_group[size_t(index % m_groupSize)]);
    }

private:
    const int m_groupSize;
    OrderedWork<std::vector<Result>> m_work;
    std::vector<Result> m_group; // the group taken last
};

// Bytes that work on several threads may hold at once. A reservation waits
// while others hold so much that it would pass the limit, but is always
// granted when nothing else is held, so one large file never waits for ever.
class MemoryBudget
{
public:
    explicit MemoryBudget(qint64 limit) : m_limit(limit) { }

    void reserve(qint64 bytes)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_released.wait(lock, [&] { return m_held == 0 || m_held + bytes <= m_limit; });
        m_held += bytes;
    }

    // Reserves `bytes` only where that needs no wait; false otherwise.
    bool tryReserve(qint64 bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held != 0 && m_held + bytes > m_limit)
            return false;
        m_held += bytes;
        return true;
    }

    void release(qint64 bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held -= bytes;
        m_released.notify_all();
    }

private:
    const qint64 m_limit;
    std::mutex m_mutex;
    std::condition_variable m_released;
    qint64 m_held = 0;
};

// A reservation of a MemoryBudget, released when it goes.
class BudgetReservation
{
public:
    explicit BudgetReservation(MemoryBudget &budget) : m_budget(budget) { }
    ~BudgetReservation() { release(); }
    BudgetReservation(const BudgetReservation &) = delete;
    BudgetReservation &operator=(const BudgetReservation &) = delete;

    void reserve(qint64 bytes)
    {
        release();
        m_budget.reserve(bytes);
        m_bytes = bytes;
    }
    // reserve() where that needs no wait; false, holding nothing, otherwise.
    bool tryReserve(qint64 bytes)
    {
        release();
        if (!m_budget.tryReserve(bytes))
            return false;
        m_bytes = bytes;
        return true;
    }
    void release()
    {
        if (m_bytes > 0)
            m_budget.release(m_bytes);
        m_bytes = 0;
    }

private:
    MemoryBudget &m_budget;
    qint64 m_bytes = 0;
};
