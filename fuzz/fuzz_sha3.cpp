// SHA3-256 on every path this processor has: each digest must be Qt's. The
// input is cut into strings at the lengths its first bytes give, so that the
// lanes of one call hold strings of different lengths; the strings in turn
// are also the pieces of one text, whose digest must be Qt's too.
#include "sha3.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // First byte: how many strings (1 to 16); then two bytes of length each,
    // the last string taking the rest.
    if (size < 1)
        return 0;
    const size_t count = size_t(data[0] % 16) + 1;
    size_t pos = 1;
    QList<size_t> lengths;
    for (size_t i = 0; i + 1 < count && pos + 2 <= size; ++i, pos += 2)
        lengths.append(size_t(data[pos]) | size_t(data[pos + 1]) << 8);
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + pos, qsizetype(size - pos));
    QList<QByteArrayView> strings;
    qsizetype start = 0;
    for (const size_t length : lengths) {
        const qsizetype taken = std::min(qsizetype(length), rest.size() - start);
        strings.append(rest.sliced(start, taken));
        start += taken;
    }
    strings.append(rest.sliced(start));

    for (const Sha3Path path : availableSha3Paths()) {
        const QList<QByteArray> digests = sha3Digests(strings, path);
        for (qsizetype i = 0; i < strings.size(); ++i) {
            const QByteArray expected
                = QCryptographicHash::hash(strings.at(i), QCryptographicHash::Sha3_256);
            if (digests.value(i) != expected || sha3Digest(strings.at(i)) != expected) {
                std::fprintf(stderr, "path %s: string %lld of %lld bytes: %s, not %s\n",
                    qPrintable(sha3PathName(path)), qlonglong(i), qlonglong(strings.at(i).size()),
                    digests.value(i).toHex().constData(), expected.toHex().constData());
                std::abort();
            }
        }
    }
    // The strings, one after the other, are the pieces of one text.
    Sha3Stream stream;
    for (const QByteArrayView piece : strings)
        stream.add(piece);
    const QByteArray whole = QCryptographicHash::hash(rest, QCryptographicHash::Sha3_256);
    if (stream.digest() != whole) {
        std::fprintf(stderr, "%lld bytes in %lld pieces: %s, not %s\n", qlonglong(rest.size()),
            qlonglong(strings.size()), stream.digest().toHex().constData(),
            whole.toHex().constData());
        std::abort();
    }
    return 0;
}
