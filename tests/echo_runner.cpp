// A stand-in for a runner, for the tests that run Korvane where no
// environment can be entered: echo_runner LOG CWD PROGRAM ARGUMENT... writes
// CWD, PROGRAM and each argument as it received them to LOG, one a line, and
// prints each of them on standard output after "got ", as a program in the
// environment would print its paths. Given "PROGRAM -E sleep SECONDS", as
// CMake takes it, it writes its process id to LOG in their place and waits.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

int main(int argc, char *argv[])
{
#ifdef _WIN32
    // Lines end as a program's in the environment end them.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc < 3)
        return 2;
    std::FILE *log = std::fopen(argv[1], "wb");
    if (!log)
        return 2;
    if (argc == 7 && std::strcmp(argv[4], "-E") == 0 && std::strcmp(argv[5], "sleep") == 0) {
        std::fprintf(log, "%d\n", static_cast<int>(getpid()));
        if (std::fclose(log) != 0)
            return 2;
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[6])));
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        std::fprintf(log, "%s\n", argv[i]);
        std::printf("got %s\n", argv[i]);
    }
    return std::fclose(log) == 0 ? 0 : 2;
}
