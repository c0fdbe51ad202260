/*
 * Turns the platform's single non-blocking try into a wait: acquire() repeats tryLock() until the
 * lock is taken, the file is missing and may stay so, a try fails, `stop` is set or the deadline
 * passes.
 */
#include "run_lock.h"

#include <QDeadlineTimer>

#include <chrono>
#include <thread>
#include <utility>

bool RunLock::acquire(const QString &path, int waitMilliseconds, FileError &error,
    IfMissing ifMissing, const std::atomic<bool> *stop)
{
    // A lock still held here would make the new open of the same file wait for this very object.
    release();
    const QDeadlineTimer deadline = waitMilliseconds < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                         : QDeadlineTimer(waitMilliseconds);
    for (;;) {
        bool busy = false;
        if (!tryLock(path, ifMissing == IfMissing::Make, m_handle, busy, error))
            return false;
        if (!busy)
            return true;
        // Looked at only after a busy try, so a free lock is taken even with `stop` set.
        if (stop && stop->load()) {
            error = { QStringLiteral("lock"), path, QStringLiteral("the wait was cancelled") };
            return false;
        }
        if (deadline.hasExpired()) {
            error = { QStringLiteral("lock"), path,
                u"another run still holds it after " + QString::number(waitMilliseconds / 1000.0)
                    + u" s" };
            return false;
        }
        // Short enough that a run let in waits no longer than it takes to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RunLock::release()
{
    if (m_handle != invalidHandle)
        unlock(std::exchange(m_handle, invalidHandle));
}
