/*
 * Finds the first place where a needle begins in a range of bytes, with findBytes() handing the
 * search to the code for the chosen path. The wide searches test whole blocks of start positions
 * and pass the rest down, AVX2 to SSE2 and SSE2 to the portable search. Each hands over the
 * position where it stopped, so no start is skipped and the first hit stays the first.
 */
#include "text_search.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// The AVX2 path needs function-level target attributes on x86-64. On Windows
// it is left out: GCC there does not align spilled 32-byte vectors on the
// stack.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define KORVANE_TEXT_SEARCH_AVX2 1
#include <immintrin.h>
#else
#define KORVANE_TEXT_SEARCH_AVX2 0
#endif

namespace {

qsizetype findPortable(const char *text, qsizetype size, qsizetype from, std::string_view needle)
{
    // A `from` at or past the end comes here untouched by the block loops, whose bounds it fails
    // at once.
    if (from >= size)
        return -1;
    const std::size_t hit
        = std::string_view(text, std::size_t(size)).find(needle, std::size_t(from));
    return hit == std::string_view::npos ? -1 : qsizetype(hit);
}

#ifdef __SSE2__
// The positions of `block` whose bits `mask` sets, in order: the first where
// the whole needle begins, or -1.
qsizetype wholeNeedleAt(const char *block, unsigned int mask, std::string_view needle)
{
    // Bit i stands for a start at block + i. Clearing the lowest set bit turns 10100 into 10000,
    // so starts are tried in rising order. The loop test also keeps zero from __builtin_ctz(),
    // whose result is then undefined.
    while (mask) {
        const int bit = __builtin_ctz(mask);
        if (std::memcmp(block + bit, needle.data(), needle.size()) == 0)
            return bit;
        mask &= mask - 1;
    }
    return -1;
}

qsizetype findSse2(const char *text, qsizetype size, qsizetype from, std::string_view needle)
{
    const qsizetype length = qsizetype(needle.size());
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i second = _mm_set1_epi8(needle[1]);
    const __m128i last = _mm_set1_epi8(needle.back());
    qsizetype pos = from;
    // The load for the last byte ends at pos + length + 15, which must not pass `size`. With
    // length 5 and size 40, blocks run at 0 and 16, and the tail starts at 32. The same bound
    // covers the memcmp() at the block's last start.
    for (; pos + length + 15 <= size; pos += 16) {
        const char *block = text + pos;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + length - 1));
        // The three loads are shifted against each other, so one bit speaks for one start. For a
        // two-byte needle the second and last byte are the same.
        const auto mask = unsigned(_mm_movemask_epi8(
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)),
                _mm_cmpeq_epi8(c, last))));
        if (const qsizetype hit = wholeNeedleAt(block, mask, needle); hit >= 0)
            return pos + hit;
    }
    return findPortable(text, size, pos, needle);
}
#endif

#if KORVANE_TEXT_SEARCH_AVX2
// The attribute allows AVX2 instructions in this function alone, so it may run only where the
// processor has them.
__attribute__((target("avx2"))) qsizetype findAvx2(
    const char *text, qsizetype size, qsizetype from, std::string_view needle)
{
    const qsizetype length = qsizetype(needle.size());
    const __m256i first = _mm256_set1_epi8(needle.front());
    const __m256i second = _mm256_set1_epi8(needle[1]);
    const __m256i last = _mm256_set1_epi8(needle.back());
    qsizetype pos = from;
    for (; pos + length + 31 <= size; pos += 32) {
        const char *block = text + pos;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + length - 1));
        const auto mask = unsigned(_mm256_movemask_epi8(_mm256_and_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second)),
            _mm256_cmpeq_epi8(c, last))));
        if (const qsizetype hit = wholeNeedleAt(block, mask, needle); hit >= 0)
            return pos + hit;
    }
    // At most 31 starts are left, enough for one SSE2 block at most.
    return findSse2(text, size, pos, needle);
}
#endif

} // namespace

QList<TextSearchPath> availableTextSearchPaths()
{
    // bestTextSearchPath() takes the last entry, so paths must be appended from slowest to
    // fastest.
    QList<TextSearchPath> paths { TextSearchPath::Portable };
#ifdef __SSE2__
    paths.append(TextSearchPath::Sse2);
#endif
#if KORVANE_TEXT_SEARCH_AVX2
    // Checks the processor and that the system saves the vector registers.
    if (__builtin_cpu_supports("avx2"))
        paths.append(TextSearchPath::Avx2);
#endif
    return paths;
}

TextSearchPath bestTextSearchPath()
{
    static const TextSearchPath best = availableTextSearchPaths().constLast();
    return best;
}

QString textSearchPathName(TextSearchPath path)
{
    switch (path) {
    case TextSearchPath::Portable:
        return QStringLiteral("portable");
    case TextSearchPath::Sse2:
        return QStringLiteral("sse2");
    case TextSearchPath::Avx2:
        return QStringLiteral("avx2");
    }
    return {};
}

qsizetype findBytes(
    const char *text, qsizetype size, qsizetype from, std::string_view needle, TextSearchPath path)
{
    // A path that is not built in falls through to the portable search.
    switch (path) {
    case TextSearchPath::Portable:
        break;
    case TextSearchPath::Sse2:
#ifdef __SSE2__
        return findSse2(text, size, from, needle);
#else
        break;
#endif
    case TextSearchPath::Avx2:
#if KORVANE_TEXT_SEARCH_AVX2
        return findAvx2(text, size, from, needle);
#else
        break;
#endif
    }
    return findPortable(text, size, from, needle);
}
