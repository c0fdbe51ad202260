// The reply-file rule set: the byte scanner and the regular expressions must
// give the same text, and JSON must stay JSON; a mapped text that a second
// mapping would change, and that holds a host path, is never judged by its
// content to be CMake's (for host paths without control characters or double
// quotes, which stand in a text in more spellings than the judgement reads).
#include "fuzz_input.h"
#include "json_text.h"
#include "mapping_state.h"
#include "reply_file.h"
#include "rewrite_rules.h"
#include "rule_patterns.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

#include <algorithm>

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

    QByteArray again = bytes;
    mapReplyUtf8(input.paths, again);
    QStringList hostPaths { input.paths.sysrootPath, input.paths.workspacePath };
    for (const PathMapping &mapping : input.paths.userMappings)
        hostPaths.append(mapping.to);
    const bool plainHostPaths
        = std::all_of(hostPaths.cbegin(), hostPaths.cend(), [](const QString &path) {
              return std::all_of(path.cbegin(), path.cend(),
                  [](QChar c) { return c.unicode() >= 0x20 && c != u'"'; });
          });
    const bool holdsHostPath
        = std::any_of(hostPaths.cbegin(), hostPaths.cend(), [&bytes](const QString &path) {
              return !path.isEmpty() && bytes.contains(jsonEscaped(path).toUtf8());
          });
    if (again != bytes && plainHostPaths && holdsHostPath
        && judgeByContent(input.paths, withNativeLineEnds(bytes)) == ContentJudgement::NotMapped)
        fuzzFailure("a mapped text judged CMake's", normalized, bytes);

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
