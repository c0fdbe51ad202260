// The cache rewrite as a stream, given the text in pieces cut anywhere: what
// it writes when it maps is byte for byte mapCacheReply()'s rewrite of the
// whole text, and it refuses a text as no cache reply only where
// mapCacheReply() does. That it cannot stream a text is always allowed.
#include "cache_reply.h"
#include "fuzz_input.h"
#include "reply_file.h"

#include <QHashFunctions>

namespace {

const char *outcomeName(CacheReplyStream::Outcome outcome)
{
    switch (outcome) {
    case CacheReplyStream::Outcome::Mapped:
        return "mapped";
    case CacheReplyStream::Outcome::NotCache:
        return "not a cache reply";
    case CacheReplyStream::Outcome::CannotStream:
        return "cannot stream";
    }
    return "?";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzInput input = splitFuzzInput(data, size);
    // The bytes as the pass hands them to the rewrite.
    const QByteArray text = normalizedReplyBytes(input.rest);

    // The cuts and the threads come from the text, so that a kept input
    // repeats its run: pieces of 1 byte up to 4 kB, on one thread or two.
    quint64 state = qHash(text, 27) | 1;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static constexpr qsizetype largestPieces[] = { 1, 2, 7, 64, 4096 };
    const qsizetype largest = largestPieces[next() % 5];
    const int threads = next() % 2 == 0 ? 1 : 2;

    QByteArray expected = text;
    const bool mapped = mapCacheReply(input.paths, expected, threads);

    CacheReplyStream stream(input.paths, threads);
    QByteArray out;
    QList<qsizetype> cuts;
    for (qsizetype start = 0; start < text.size();) {
        const qsizetype end
            = std::min(text.size(), start + 1 + qsizetype(next() % quint64(largest)));
        cuts.append(end);
        if (!stream.add(QByteArrayView(text).sliced(start, end - start), out))
            break;
        start = end;
    }
    const CacheReplyStream::Outcome outcome = stream.finish(out);
    if (outcome == CacheReplyStream::Outcome::Mapped && (!mapped || out != expected)) {
        QByteArray where = "cut at";
        for (const qsizetype cut : cuts)
            where += ' ' + QByteArray::number(cut);
        fuzzFailure(mapped ? "the stream gives other bytes" : "the stream maps what is refused",
            expected, out + "\n--- " + where);
    }
    if (outcome == CacheReplyStream::Outcome::NotCache && mapped)
        fuzzFailure("the stream refuses a cache reply", expected, outcomeName(outcome));
    return 0;
}
