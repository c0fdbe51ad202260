// The reply-file rewrite as a stream: at random splits of the raw bytes and a
// small window, which makes it cut the text wherever it may, it must give the
// whole-text rewrite byte for byte, and its normaliser the whole text's
// normalised bytes, each piece valid UTF-8.
#include "fuzz_input.h"
#include "reply_file.h"
#include "reply_text_stream.h"
#include "rewrite_rules.h"

#include <QHash>

#include <random>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzInput input = splitFuzzInput(data, size);
    const QByteArray &raw = input.rest;
    QByteArray expected = normalizedReplyBytes(raw);
    const QByteArray normalized = expected;
    mapReplyUtf8(input.paths, expected);
    expected = withNativeLineEnds(std::move(expected));

    std::minstd_rand random(
        unsigned(qHash(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)))));
    for (const unsigned longestPiece : { 4u, 64u, 4096u }) {
        const auto window = qsizetype(1 + random() % 64);
        ReplyTextStream stream(input.paths, window);
        ReplyNormalizer normalizer;
        QByteArrayList out;
        QByteArray normalizedOut;
        for (qsizetype from = 0; from < raw.size();) {
            const qsizetype length
                = std::min(raw.size() - from, qsizetype(random() % (longestPiece + 1)));
            const QByteArrayView piece = QByteArrayView(raw).sliced(from, length);
            stream.add(piece, out);
            QByteArray normalizedPiece;
            normalizer.add(piece, normalizedPiece);
            if (!normalizedPiece.isValidUtf8())
                fuzzFailure("a normalised piece is not valid UTF-8", raw, normalizedPiece);
            normalizedOut += normalizedPiece;
            from += length;
        }
        stream.finish(out);
        QByteArray normalizedPiece;
        normalizer.finish(normalizedPiece);
        if (!normalizedPiece.isValidUtf8())
            fuzzFailure("a normalised piece is not valid UTF-8", raw, normalizedPiece);
        normalizedOut += normalizedPiece;
        if (normalizedOut != normalized)
            fuzzFailure(
                "the normaliser differs from normalizedReplyBytes", normalized, normalizedOut);
        if (out.join() != expected)
            fuzzFailure("the stream differs from the whole-text rewrite", expected, out.join());
    }
    return 0;
}
