#pragma once

#include <QProcess>

#include <atomic>
#include <functional>

// What a run-through needs of the system to start the runner and end it with
// everything it started: one file per system (runner_process_posix.cpp,
// runner_process_win.cpp), chosen by the build.

// Makes `process`, when it starts, the head of a tree that endRunnerTree()
// ends as a whole: on POSIX a process group of its own, whose head is
// killed when Korvane dies (on Linux); on Windows a job that ends with
// Korvane. Call before QProcess::start(); call runnerStarted() after it.
void prepareRunner(QProcess &process);
void runnerStarted(QProcess &process);

// Asks the tree of `process` to end (the signal that Korvane got, on POSIX),
// or with `force` ends it at once.
void endRunnerTree(QProcess &process, bool force);

// The IDE's cancel: SIGINT, SIGTERM or SIGHUP on POSIX; Ctrl+C, Ctrl+Break or the
// console closed on Windows. After installCancelHandler(), a cancel sets
// cancelRequested() at once (also while the main thread blocks) and calls
// `onCancel` on the main thread's event loop.
void installCancelHandler(const std::function<void()> &onCancel);
const std::atomic<bool> &cancelRequested();

// Ends Korvane as the cancel would have ended it: the same signal on POSIX,
// status 130 on Windows (as a console program ended by Ctrl+C).
[[noreturn]] void endAsCancelled();

// Standard output and error carry bytes as they are (on Windows no "\r"
// added before each "\n").
void useBinaryStandardStreams();
