// SHA3-256 on every path this processor has, several strings at once and one
// at a time: each digest must be Qt's. The input is cut into strings at the
// lengths its first bytes give, so that the lanes of one call hold strings of
// different lengths; the strings in turn are also the pieces of one text,
// whose digest on every one-lane path must be Qt's too.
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

    QList<QByteArray> expected;
    for (const QByteArrayView string : std::as_const(strings))
        expected.append(QCryptographicHash::hash(string, QCryptographicHash::Sha3_256));
    const auto check = [&](const QByteArray &digest, qsizetype i, const QString &path) {
        if (digest != expected.at(i)) {
            std::fprintf(stderr, "path %s: string %lld of %lld bytes: %s, not %s\n",
                qPrintable(path), qlonglong(i), qlonglong(strings.at(i).size()),
                digest.toHex().constData(), expected.at(i).toHex().constData());
            std::abort();
        }
    };
    for (const Sha3Path path : availableSha3Paths()) {
        const QList<QByteArray> digests = sha3Digests(strings, path);
        for (qsizetype i = 0; i < strings.size(); ++i)
            check(digests.value(i), i, sha3PathName(path));
    }
    const QByteArray whole = QCryptographicHash::hash(rest, QCryptographicHash::Sha3_256);
    for (const Sha3OneLanePath path : availableSha3OneLanePaths()) {
        const QString name = QStringLiteral("one lane, ") + sha3OneLanePathName(path);
        for (qsizetype i = 0; i < strings.size(); ++i)
            check(sha3Digest(strings.at(i), path), i, name);
        // The strings, one after the other, are the pieces of one text.
        Sha3Stream stream(path);
        for (const QByteArrayView piece : std::as_const(strings))
            stream.add(piece);
        if (stream.digest() != whole) {
            std::fprintf(stderr, "%s: %lld bytes in %lld pieces: %s, not %s\n", qPrintable(name),
                qlonglong(rest.size()), qlonglong(strings.size()),
                stream.digest().toHex().constData(), whole.toHex().constData());
            std::abort();
        }
    }
    return 0;
}
