#pragma once

#include "mapping_paths.h"

#include <QByteArray>

// Rewrites a cache reply, CMake's file API object of the "cache" kind, given
// as UTF-8 text: the cache rule set goes over the value of every entry, named
// by the entry, and the document is written back in Qt's indented layout.
// False, with the text unchanged, unless the text is a JSON object whose
// "kind" is exactly the string "cache". Past that check nothing fails: a
// missing or malformed "entries", element, "name" or "value" reads as empty.
//
// A large reply is rewritten one entry at a time (mapCacheReplyByEntry), so
// that memory stays near the size of the text and its rewrite; a small one by
// the faster whole parse (mapWholeCacheReply). Both give the same bytes, also
// when a large reply's entries are rewritten on `threads` threads.
[[nodiscard]] bool mapCacheReply(const MappingPaths &paths, QByteArray &text, int threads = 1);

// The rewrite one entry at a time, each parsed and laid out by Qt at the
// depth it has in the document: byte for byte what mapWholeCacheReply gives.
// Any text that it cannot take apart into entries goes to mapWholeCacheReply.
[[nodiscard]] bool mapCacheReplyByEntry(
    const MappingPaths &paths, QByteArray &text, int threads = 1);

// The same rewrite on the whole parsed document, which takes about nine times
// the text's size in memory.
[[nodiscard]] bool mapWholeCacheReply(const MappingPaths &paths, QByteArray &text);
