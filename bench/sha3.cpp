// Prints the throughput of SHA3-256 on one thread over 64 strings of 1 MiB:
// QCryptographicHash, korvane's digest of one string at a time on each
// one-lane path and each path that hashes several at once that this
// processor has, with each one's ratio to Qt's (and a one-lane path's to the
// portable one's).
#include "sha3.h"

#include <QCryptographicHash>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

namespace {

// The best of three timings, in seconds.
double secondsOf(const std::function<void()> &work)
{
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        work();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        best = round == 0 || seconds < best ? seconds : best;
    }
    return best;
}

} // namespace

int main()
{
    constexpr int count = 64;
    QList<QByteArray> strings;
    for (int i = 0; i < count; ++i)
        strings.append(QByteArray(1 << 20, char('a' + i % 26)));
    const QList<QByteArrayView> views(strings.cbegin(), strings.cend());
    const double megabytes = count * double(1 << 20) / 1e6;
    const double qt = secondsOf([&] {
        for (const QByteArray &s : std::as_const(strings))
            QCryptographicHash::hash(s, QCryptographicHash::Sha3_256);
    });
    std::printf("SHA3-256 on one thread, %d x 1 MiB:\n  %-22s %6.0f MB/s\n", count,
        "QCryptographicHash", megabytes / qt);
    double portable = 0;
    for (const Sha3OneLanePath path : availableSha3OneLanePaths()) {
        const double seconds = secondsOf([&] {
            for (const QByteArray &s : std::as_const(strings))
                sha3Digest(s, path);
        });
        if (path == Sha3OneLanePath::Portable)
            portable = seconds;
        const QByteArray name = "one lane, " + sha3OneLanePathName(path).toLatin1();
        std::printf("  %-22s %6.0f MB/s  %.2f x Qt  %.2f x portable\n", name.constData(),
            megabytes / seconds, qt / seconds, portable / seconds);
    }
    for (const Sha3Path path : availableSha3Paths()) {
        const double seconds = secondsOf([&] { sha3Digests(views, path); });
        const QByteArray name = "several, " + sha3PathName(path).toLatin1();
        std::printf(
            "  %-22s %6.0f MB/s  %.2f x Qt\n", name.constData(), megabytes / seconds, qt / seconds);
    }
    return 0;
}
