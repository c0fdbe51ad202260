#pragma once

#include "mapping_paths.h"

#include <QRegularExpression>
#include <QString>

// The path rewrite rules as regular expressions: the definition that the
// scanner in rewrite_rules.h must follow to the letter. Slower, and kept for
// the tests, the fuzzer and the benchmark to compare against.
namespace RulePatterns {

// Capture group 1 is the optional cross-sysroot prefix, group 2 the system
// directory that stays behind the inserted sysroot.
const QRegularExpression &replyIncludePattern();
const QRegularExpression &replyLibPattern();
const QRegularExpression &replySharePattern();
const QRegularExpression &cacheIncludePattern();
const QRegularExpression &cacheLibPattern();
const QRegularExpression &cacheSharePattern();

// The reply-file rule set, with the command lines mapped one argument at a time
// and quoted where mapsCommandLinesByArgument() says so (mapQuotingArguments(),
// as the scanner does). False when a match
// reports an error (as it does on a lone surrogate, and when command lines are
// quoted, on any text with one); the text is then unchanged.
bool mapReplyText(const MappingPaths &paths, QString &text);

// The cache rule set, with the same failure.
bool mapCacheValue(const MappingPaths &paths, const QString &name, QString &value);

} // namespace RulePatterns

// The scanner's reply-file rule set (mapReplyUtf8) over a QString, decoded and
// encoded around it, so that tests can set its result beside the patterns'.
void mapReplyText(const MappingPaths &paths, QString &text);
