#pragma once

#include "file_error.h"

#include <QString>
#include <QtGlobal>

#include <atomic>

// One run at a time: an exclusive lock that the system holds for an open
// file, so that it ends with its holder however that ends (a kill, a crash,
// a container torn down), and counts for every process that sees the same
// file, whatever its host name or machine id. A second open of the file, also
// in the same process, waits for it. flock(2) on POSIX, LockFileEx on Windows.
class RunLock
{
public:
    RunLock() = default;
    ~RunLock() { release(); }
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;

    // What acquire() does where there is no file at its path.
    enum class IfMissing
    {
        Make, // make it, and take the lock
        Pass, // make none and take no lock: a run that changes nothing leaves none
    };

    // Opens the file at `path`, making it when missing (a new one gets the
    // owner of its directory where the system has owners), and takes the
    // lock, trying again every few milliseconds for up to `waitMilliseconds`
    // while another holder has it. A link at `path` is not followed and
    // fails. False with the reason when the file cannot be opened or locked,
    // or when another holder still has it after the wait ("another run still
    // holds it after 30 s"). Content and size of the file do not matter: a
    // file an older version left, empty or not, is taken as it is. With
    // IfMissing::Pass, a missing file is not made: true then, and isHeld()
    // false. A negative `waitMilliseconds` waits as long as it takes; a
    // `stop` that becomes true ends the wait, false ("the wait was
    // cancelled").
    [[nodiscard]] bool acquire(const QString &path, int waitMilliseconds, FileError &error,
        IfMissing ifMissing = IfMissing::Make, const std::atomic<bool> *stop = nullptr);

    // Lets go and closes the file. The file stays: removing it would race
    // with a run that has it open and waits for it.
    void release();

    bool isHeld() const { return m_handle != invalidHandle; }

private:
    // A file descriptor on POSIX, a HANDLE on Windows; -1 is invalid for both.
    static constexpr qintptr invalidHandle = -1;

    // One try, in run_lock_posix.cpp or run_lock_win.cpp: opens the file
    // (making it when missing if `make`) and takes the lock without waiting.
    // True with `handle` set when it is taken, true with `busy` when another
    // holder has it (the file closed again), true with neither when the file
    // is missing and not to be made, false with the reason at a failure.
    [[nodiscard]] static bool tryLock(
        const QString &path, bool make, qintptr &handle, bool &busy, FileError &error);
    static void unlock(qintptr handle);

    qintptr m_handle = invalidHandle;
};
