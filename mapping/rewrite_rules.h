#pragma once

#include "mapping_paths.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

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
// The path ends at the end of the text, at a separator, or at a backslash in
// front of a separator (a command line's escaped quote, as in -DP=\"/opt/x\").
// In JSON text the quote that ends a string is the end of its value, where a
// backslash escapes nothing, as at the end of a cache value.
// In reply files, which are JSON text, all of this is judged on the characters
// as a JSON reader decodes them: the text is read left to right as tokens (an
// escape \uXXXX or \ and one of "\/bfnrt, a lone backslash, or a character),
// each standing for what it decodes to (a lone backslash for itself), and a
// FROM matches however the text spells its characters: unescaped (where JSON
// allows that), as \uXXXX in either case, as a surrogate pair of them beyond
// the BMP, or as a short escape. Where FROMs of several mappings fit, the
// longest wins, and of equal ones the first; a FROM that does not start with a
// slash or is not valid UTF-16 takes no part. The FROM becomes TO, inserted
// literally (escaped as JSON string content in reply files); the rest of the
// path stays as it is. The built-in rules then run on each part of the text
// between mapped paths on its own, and so touch neither a mapped path nor what
// it got.
//
// These functions are a direct scanner over code units that gives exactly the
// result of the regular expressions in rule_patterns.h, which define the rules;
// the tests and the fuzzer hold the two to each other.

// The reply-file rule set over the whole text of one reply file, as UTF-8
// bytes, which must be valid UTF-8. The inserted paths are escaped as JSON
// string content, so a JSON text stays JSON. An escaped slash (`\/`, which JSON
// allows and CMake never writes) is first written as the plain `/` it stands
// for: the same string, and no rule then puts a path between the backslash and
// what it escapes. Where an inserted path or a FROM needs quoting in a
// shell-form command line, the command lines are mapped one argument at a time
// and quoted as CMake quotes them (mapsCommandLinesByArgument() and
// mapQuotingArguments() in command_line.h).
void mapReplyUtf8(const MappingPaths &paths, QByteArray &text);

// The reply-file rule set over a program's output, `text`, any bytes: paths
// are inserted as they are (no JSON escaping, no shell quoting) and a user
// mapping's FROM is judged on the bytes as they stand, its path ending as in
// a cache value. Every byte that no rule matches is kept, whether or not the
// text is UTF-8.
void mapOutputBytes(const MappingPaths &paths, QByteArray &text);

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
