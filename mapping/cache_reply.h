#pragma once

#include "mapping_paths.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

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

// The rewrite one entry at a time, each laid out as Qt lays it out at the
// depth it has in the document (an entry of ASCII strings in objects and
// arrays, as CMake writes them, without Qt's parser; any other parsed and
// laid out by Qt): byte for byte what mapWholeCacheReply gives.
// Any text that it cannot take apart into entries goes to mapWholeCacheReply.
[[nodiscard]] bool mapCacheReplyByEntry(
    const MappingPaths &paths, QByteArray &text, int threads = 1);

// The same rewrite on the whole parsed document, which takes about nine times
// the text's size in memory.
[[nodiscard]] bool mapWholeCacheReply(const MappingPaths &paths, QByteArray &text);

// The rewrite of a cache reply as its text comes, a piece at a time: what it
// gives, joined, is byte for byte what mapCacheReply() gives the whole text,
// holding no more than a bounded part of the text at once: the root's other
// members (up to 4 MB), one element of "entries" (up to 16 MB), and two runs
// of elements a thread. Past those bounds it cannot stream. The runs are
// rewritten on `threads` threads, the caller's among them, and joined in
// order, so that the bytes are the same whatever the threads.
class CacheReplyStream
{
public:
    CacheReplyStream(const MappingPaths &paths, int threads = 1);
    ~CacheReplyStream();
    CacheReplyStream(const CacheReplyStream &) = delete;
    CacheReplyStream &operator=(const CacheReplyStream &) = delete;

    enum class Outcome
    {
        Mapped,
        NotCache,
        CannotStream
    };

    // `text`: the next piece of the normalised text (valid UTF-8, without a
    // byte order mark; a piece may end anywhere: inside a string, a key,
    // between tokens). Appends what is ready to `out`. False once it cannot go
    // on (finish() then tells why); later pieces are then ignored.
    bool add(QByteArrayView text, QByteArray &out);

    // After the last piece. Mapped: `out` joined is mapCacheReply()'s text.
    // NotCache: mapCacheReply() returns false for the whole text. CannotStream:
    // this layout cannot be streamed (what was given to `out` is to be thrown
    // away); the whole text then goes to mapCacheReply().
    Outcome finish(QByteArray &out);

    // The most bytes of text and rewrite that the stream held at once.
    qsizetype peakHeldBytes() const;

private:
    class Private;
    std::unique_ptr<Private> d;
};
