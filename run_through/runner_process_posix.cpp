#include "runner_process.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

std::atomic<bool> g_cancelled { false };
std::atomic<int> g_signal { 0 };
int g_wakeUp[2] = { -1, -1 };

void onSignal(int signal)
{
    g_signal.store(signal);
    g_cancelled.store(true);
    const char byte = 1;
    // Nothing to do when the pipe is full: one byte already wakes the loop.
    [[maybe_unused]] const ssize_t written = ::write(g_wakeUp[1], &byte, 1);
}

} // namespace

void prepareRunner(QProcess &process)
{
    process.setChildProcessModifier([] {
        // A group of its own: the signal Korvane passes on reaches what the
        // runner starts too, and a terminal's Ctrl+C reaches only Korvane.
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // Korvane's handlers go with the exec; what Korvane ignores (nohup),
        // the runner ignores too.
    });
}

void runnerStarted(QProcess &) { }

void endRunnerTree(QProcess &process, bool force)
{
    const auto pid = static_cast<pid_t>(process.processId());
    if (pid <= 0)
        return;
    const int signal = force ? SIGKILL : (g_signal.load() ? g_signal.load() : SIGTERM);
    ::kill(-pid, signal);
}

void installCancelHandler(const std::function<void()> &onCancel)
{
    if (::pipe(g_wakeUp) != 0)
        std::abort();
    for (const int fd : g_wakeUp) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    // The application owns it, so that it goes with the application.
    auto *notifier
        = new QSocketNotifier(g_wakeUp[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onCancel] {
        char bytes[16];
        while (::read(g_wakeUp[0], bytes, sizeof bytes) > 0) { }
        onCancel();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The IDE gone (its terminal or session closed) is a cancel too, unless
    // Korvane was started to ignore it.
    for (const int signal : { SIGINT, SIGTERM, SIGHUP }) {
        struct sigaction old = {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    }
}

const std::atomic<bool> &cancelRequested()
{
    return g_cancelled;
}

void endAsCancelled()
{
    const int signal = g_signal.load() ? g_signal.load() : SIGTERM;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    std::_Exit(128 + signal);
}

void useBinaryStandardStreams() { }
