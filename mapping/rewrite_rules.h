#pragma once

#include "mapping_paths.h"

#include <QByteArray>
#include <QString>

// The path rewrite rules. Each rule set applies, in this order, an include, a
// lib and a share rule, which put the sysroot in front of a system directory
// (dropping a /opt/cross/NAME/sys-root prefix in front of it), and then the
// workspace rule, which replaces every "/workspace". Each rule works on the
// output of the one before.
//
// User mappings (MappingPaths::userMappings) come first. A FROM maps a path
// that it starts:
// - it stands at the start of the text, right after one of the separators
//   " ; , = space \t \n \v \f \r, or right after a path flag (-I -L -F -B
//   -isystem -iquote -idirafter -isysroot) that itself stands there;
// - it is followed by "/" or by the end of the path.
// The path ends at the end of the text or at a separator; in reply files, which
// are JSON text, also at an escaped quote or whitespace (\" \n \r \t), while
// any other escape (\\ too) is part of it, and a lone backslash at the end of the
// text is not. Where FROMs of several mappings fit, the longest wins, and of
// equal ones the first; a FROM that does not start with a slash takes no part.
// The FROM becomes TO, inserted literally (escaped as JSON string content in
// reply files, where FROM is looked for in that form too); the rest of the path
// stays as it is. The built-in rules then run on each part of the text between
// mapped paths on its own, and so touch neither a mapped path nor what it got.
//
// These functions are a direct scanner over code units that gives exactly the
// result of the regular expressions in rule_patterns.h, which define the rules;
// the tests and the fuzzer hold the two to each other.

// The reply-file rule set over the whole text of one reply file, as UTF-8
// bytes, which must be valid UTF-8. The inserted paths are escaped as JSON
// string content, so a JSON text stays JSON.
void mapReplyUtf8(const MappingPaths &paths, QByteArray &text);

// The cache rule set over the value of the cache entry called `name`. Some
// names switch single rules off; the lib rule leaves /usr/lib64 alone.
void mapCacheValue(const MappingPaths &paths, const QString &name, QString &value);

// Which of the cache set's sysroot rules run for the entry called `name`: an
// exact, case-sensitive name switches its rule off.
struct CacheRuleSwitches
{
    bool include = true;
    bool lib = true;
    bool share = true;
};
CacheRuleSwitches cacheRuleSwitches(const QString &name);

// `text` as the content of a JSON string: backslash, double quote and control
// characters escaped.
QString jsonEscaped(const QString &text);
