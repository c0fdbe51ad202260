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
