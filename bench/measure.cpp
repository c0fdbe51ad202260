// Runs a command and prints its wall time in seconds, its peak resident
// memory in KiB and the processor time (user and system) it took in seconds. The runner's own
// memory would show in a child it forks itself (Linux keeps a process's peak across exec), so this
// small program forks it.
#include <chrono>
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: measure COMMAND [ARG...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return 2;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const auto seconds
        = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    std::fprintf(stderr, "%.6f %ld %.6f\n", wall.count(), usage.ru_maxrss,
        seconds(usage.ru_utime) + seconds(usage.ru_stime));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
