/*
 * Keeps the runner and what it starts in one Windows job, and turns console events into a cancel.
 * prepareRunner() makes the job before the start, runnerStarted() puts the started process into
 * it, and endRunnerTree() ends the job as a whole. A console event sets the flag at once and
 * queues the callback for the main thread's event loop.
 */
#include "runner_process.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <qt_windows.h>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>

namespace {

std::atomic<bool> g_cancelled { false };
std::function<void()> g_onCancel;
HANDLE g_job = nullptr;

// Windows calls this on a thread of its own, so the flag is atomic and the callback is queued, not
// called here.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        g_cancelled.store(true);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { g_onCancel(); }, Qt::QueuedConnection);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void prepareRunner(QProcess &)
{
    if (g_job)
        return;
    // Everything the runner starts is in the job, and closing its last handle
    // (Korvane ending, however) ends them all.
    g_job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (g_job)
        ::SetInformationJobObject(g_job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

void runnerStarted(QProcess &process)
{
    if (!g_job)
        return;
    HANDLE child = ::OpenProcess(
        PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(process.processId()));
    if (child) {
        ::AssignProcessToJobObject(g_job, child);
        ::CloseHandle(child);
    }
}

void endRunnerTree(QProcess &process, bool)
{
    // Windows has no signal to pass on: the tree ends at once.
    if (g_job)
        ::TerminateJobObject(g_job, 130);
    else
        process.kill();
}

void installCancelHandler(const std::function<void()> &onCancel)
{
    g_onCancel = onCancel;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

const std::atomic<bool> &cancelRequested()
{
    return g_cancelled;
}

void endAsCancelled()
{
    std::_Exit(130);
}

void useBinaryStandardStreams()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}
