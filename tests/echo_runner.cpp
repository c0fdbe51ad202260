// A stand-in for a runner, for the tests that run Korvane where no
// environment can be entered: echo_runner LOG CWD PROGRAM ARGUMENT... writes
// CWD, PROGRAM and each argument as it received them to LOG, one a line, and
// prints each of them on standard output after "got ", as a program in the
// environment would print its paths.

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    std::FILE *log = std::fopen(argv[1], "wb");
    if (!log)
        return 2;
    for (int i = 2; i < argc; ++i) {
        std::fprintf(log, "%s\n", argv[i]);
        std::printf("got %s\n", argv[i]);
    }
    return std::fclose(log) == 0 ? 0 : 2;
}
