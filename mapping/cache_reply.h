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
// A well-formed reply is rewritten one entry at a time, so that memory stays
// near the size of the text and its rewrite; the result is byte for byte that
// of mapWholeCacheReply.
bool mapCacheReply(const MappingPaths &paths, QByteArray &text);

// The same rewrite on the whole parsed document, which takes several times the
// text's size in memory: what mapCacheReply falls back to for any text that it
// cannot take apart into entries.
bool mapWholeCacheReply(const MappingPaths &paths, QByteArray &text);
