#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <string_view>

// Finding a needle of two bytes or more in bytes, many positions at a time:
// each block of positions is filtered on the needle's first, second and last
// byte, which together are rare in reply text, and only the positions that
// pass are compared whole. The path is chosen when the program runs, with the
// portable code beside it.

enum class TextSearchPath
{
    Portable, // one position at a time, plain C++
    Sse2, // 16 positions at a time
    Avx2, // 32 positions at a time
};

// The paths this processor and build can run: Portable first, the fastest
// last.
QList<TextSearchPath> availableTextSearchPaths();

// The fastest of availableTextSearchPaths().
TextSearchPath bestTextSearchPath();

// "portable", "sse2" or "avx2".
QString textSearchPathName(TextSearchPath path);

// Where `needle` (at least two bytes long) first begins in the `size` bytes at
// `text` at or after `from`, or -1; `path` must be one of
// availableTextSearchPaths().
qsizetype findBytes(const char *text, qsizetype size, qsizetype from, std::string_view needle,
    TextSearchPath path = bestTextSearchPath());
