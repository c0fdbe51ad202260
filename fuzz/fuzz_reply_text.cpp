// The reply-file rule set: the byte scanner and the regular expressions must
// give the same text, and JSON must stay JSON.
#include "fuzz_input.h"
#include "reply_file.h"
#include "rewrite_rules.h"
#include "rule_patterns.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzInput input = splitFuzzInput(data, size);
    // The bytes as the pass hands them to the rules.
    const QByteArray normalized = normalizedReplyBytes(input.rest);
    if (!normalized.isValidUtf8())
        fuzzFailure("normalizedReplyBytes gave invalid UTF-8", input.rest, normalized);

    QByteArray bytes = normalized;
    mapReplyUtf8(input.paths, bytes);

    // Decoded once more without dropping a byte-order mark: a second one at the
    // start is text, as the pass keeps it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString decoded = decoder.decode(normalized);
    QString reference = decoded;
    if (RulePatterns::mapReplyText(input.paths, reference) && reference.toUtf8() != bytes)
        fuzzFailure("scanner differs from the rule patterns", reference.toUtf8(), bytes);

    QJsonParseError before;
    QJsonDocument::fromJson(normalized, &before);
    if (before.error == QJsonParseError::NoError) {
        QJsonParseError after;
        QJsonDocument::fromJson(bytes, &after);
        if (after.error != QJsonParseError::NoError)
            fuzzFailure(qPrintable(u"valid JSON no longer parses: " + after.errorString()),
                normalized, bytes);
    }
    return 0;
}
