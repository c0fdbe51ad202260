// The JSON check, given the input whole, cut at pseudo-random places (from a
// hash of the input, so that a crash repeats) and, for short inputs, byte by
// byte: every verdict must be Qt's.
#include "json_check.h"

#include <QByteArray>
#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

bool checkerAccepts(QByteArrayView bytes, quint64 seed)
{
    JsonChecker checker;
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        // splitmix64; mostly short pieces, so that cuts fall inside tokens.
        seed += 0x9E3779B97F4A7C15;
        quint64 z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        z ^= z >> 31;
        const qsizetype length = (z & 3) == 0 ? qsizetype(z >> 8 & 1023) : qsizetype(z >> 8 & 7);
        const qsizetype taken = std::min(length, bytes.size() - pos);
        checker.add(bytes.sliced(pos, taken));
        pos += taken;
    }
    return checker.finish();
}

bool checkerAcceptsByteByByte(QByteArrayView bytes)
{
    JsonChecker checker;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        checker.add(bytes.sliced(i, 1));
    return checker.finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QJsonParseError error;
    QJsonDocument::fromJson(bytes, &error);
    const bool expected = error.error == QJsonParseError::NoError;

    quint64 hash = 0xCBF29CE484222325; // FNV-1a
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 0x100000001B3;

    JsonChecker whole;
    whole.add(bytes);
    const char *failed = whole.finish() != expected                   ? "whole"
        : checkerAccepts(bytes, hash) != expected                     ? "in pieces"
        : size <= 4096 && checkerAcceptsByteByByte(bytes) != expected ? "byte by byte"
                                                                      : nullptr;
    if (failed) {
        std::fprintf(stderr, "given %s, the checker %s what Qt %s (%s)\n", failed,
            expected ? "refuses" : "accepts", expected ? "accepts" : "refuses",
            qPrintable(error.errorString()));
        std::abort();
    }
    return 0;
}
