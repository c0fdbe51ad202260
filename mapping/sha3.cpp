#include "sha3.h"

#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>

// The vector paths need GCC's or Clang's vector types and function-level
// target attributes on x86-64. On Windows they are left out: GCC there does
// not align spilled 32- and 64-byte vectors on the stack.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define KORVANE_SHA3_VECTORS 1
#else
#define KORVANE_SHA3_VECTORS 0
#endif

// The one-lane path with BMI1 and BMI2 needs only the general registers, so
// it is kept on Windows too.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANE_SHA3_BMI 1
#else
#define KORVANE_SHA3_BMI 0
#endif

#define KORVANE_ALWAYS_INLINE inline __attribute__((always_inline))

namespace {

constexpr std::size_t stateWords = 25;
// SHA3-256 absorbs 136 bytes a block: 17 of the 25 words.
constexpr qsizetype rateBytes = 136;
constexpr std::size_t rateWords = std::size_t(rateBytes) / 8;
constexpr std::size_t digestBytes = 32;

constexpr std::uint64_t roundConstants[24] = { 0x0000000000000001ULL, 0x0000000000008082ULL,
    0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL, 0x0000000080000001ULL,
    0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL,
    0x8000000000008089ULL, 0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL,
    0x000000000000800aULL, 0x800000008000000aULL, 0x8000000080008081ULL, 0x8000000000008080ULL,
    0x0000000080000001ULL, 0x8000000080008008ULL };

// Every operation on a word works alike on one 64-bit word and on a vector of
// them (GCC's and Clang's vector types take the same operators), so one
// permutation serves every path; the target of the function it is inlined
// into decides the instructions. A macro, as a function passing vectors by
// value would change its calling convention with the target.
#define KORVANE_ROTL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

// One round of Keccak-f[1600] from the state a[x + 5 * y] into e, spelt out
// so that every index and rotation is a constant.
template<typename Word>
KORVANE_ALWAYS_INLINE void keccakRound(const Word *a, Word *e, std::uint64_t roundConstant)
{
    // Theta.
    const Word c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const Word c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const Word c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const Word c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const Word c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const Word d[5] = { c4 ^ KORVANE_ROTL(c1, 1), c0 ^ KORVANE_ROTL(c2, 1),
        c1 ^ KORVANE_ROTL(c3, 1), c2 ^ KORVANE_ROTL(c4, 1), c3 ^ KORVANE_ROTL(c0, 1) };
    // Rho and pi (lane (x, y) goes to (y, 2x + 3y), rotated) and chi,
    // one row of the new state at a time.
    {
        const Word b0 = a[0] ^ d[0];
        const Word b1 = KORVANE_ROTL(a[6] ^ d[1], 44);
        const Word b2 = KORVANE_ROTL(a[12] ^ d[2], 43);
        const Word b3 = KORVANE_ROTL(a[18] ^ d[3], 21);
        const Word b4 = KORVANE_ROTL(a[24] ^ d[4], 14);
        e[0] = b0 ^ (~b1 & b2);
        e[1] = b1 ^ (~b2 & b3);
        e[2] = b2 ^ (~b3 & b4);
        e[3] = b3 ^ (~b4 & b0);
        e[4] = b4 ^ (~b0 & b1);
    }
    {
        const Word b0 = KORVANE_ROTL(a[3] ^ d[3], 28);
        const Word b1 = KORVANE_ROTL(a[9] ^ d[4], 20);
        const Word b2 = KORVANE_ROTL(a[10] ^ d[0], 3);
        const Word b3 = KORVANE_ROTL(a[16] ^ d[1], 45);
        const Word b4 = KORVANE_ROTL(a[22] ^ d[2], 61);
        e[5] = b0 ^ (~b1 & b2);
        e[6] = b1 ^ (~b2 & b3);
        e[7] = b2 ^ (~b3 & b4);
        e[8] = b3 ^ (~b4 & b0);
        e[9] = b4 ^ (~b0 & b1);
    }
    {
        const Word b0 = KORVANE_ROTL(a[1] ^ d[1], 1);
        const Word b1 = KORVANE_ROTL(a[7] ^ d[2], 6);
        const Word b2 = KORVANE_ROTL(a[13] ^ d[3], 25);
        const Word b3 = KORVANE_ROTL(a[19] ^ d[4], 8);
        const Word b4 = KORVANE_ROTL(a[20] ^ d[0], 18);
        e[10] = b0 ^ (~b1 & b2);
        e[11] = b1 ^ (~b2 & b3);
        e[12] = b2 ^ (~b3 & b4);
        e[13] = b3 ^ (~b4 & b0);
        e[14] = b4 ^ (~b0 & b1);
    }
    {
        const Word b0 = KORVANE_ROTL(a[4] ^ d[4], 27);
        const Word b1 = KORVANE_ROTL(a[5] ^ d[0], 36);
        const Word b2 = KORVANE_ROTL(a[11] ^ d[1], 10);
        const Word b3 = KORVANE_ROTL(a[17] ^ d[2], 15);
        const Word b4 = KORVANE_ROTL(a[23] ^ d[3], 56);
        e[15] = b0 ^ (~b1 & b2);
        e[16] = b1 ^ (~b2 & b3);
        e[17] = b2 ^ (~b3 & b4);
        e[18] = b3 ^ (~b4 & b0);
        e[19] = b4 ^ (~b0 & b1);
    }
    {
        const Word b0 = KORVANE_ROTL(a[2] ^ d[2], 62);
        const Word b1 = KORVANE_ROTL(a[8] ^ d[3], 55);
        const Word b2 = KORVANE_ROTL(a[14] ^ d[4], 39);
        const Word b3 = KORVANE_ROTL(a[15] ^ d[0], 41);
        const Word b4 = KORVANE_ROTL(a[21] ^ d[1], 2);
        e[20] = b0 ^ (~b1 & b2);
        e[21] = b1 ^ (~b2 & b3);
        e[22] = b2 ^ (~b3 & b4);
        e[23] = b3 ^ (~b4 & b0);
        e[24] = b4 ^ (~b0 & b1);
    }
    e[0] ^= roundConstant;
}

// Keccak-f[1600], two rounds a turn so that no round copies its new state.
template<typename Word> KORVANE_ALWAYS_INLINE void keccakF1600(Word *state)
{
    // Copies the compiler may keep in registers: the state's memory could
    // alias anything.
    Word a[25];
    Word e[25];
    std::memcpy(a, state, sizeof a);
    for (int round = 0; round < 24; round += 2) {
        keccakRound(a, e, roundConstants[round]);
        keccakRound(e, a, roundConstants[round + 1]);
    }
    std::memcpy(state, a, sizeof a);
}

std::uint64_t wordAt(const char *bytes)
{
    return qFromLittleEndian<quint64>(bytes);
}

// The last block of a string: its last `size` bytes (fewer than a block) and
// SHA3's padding.
void lastBlock(const char *bytes, qsizetype size, uchar (&block)[rateBytes])
{
    std::memset(block, 0, sizeof block);
    if (size > 0)
        std::memcpy(block, bytes, size_t(size));
    block[size] ^= 0x06;
    block[rateBytes - 1] ^= 0x80;
}

QByteArray digestOf(const std::uint64_t *words, std::size_t stride)
{
    QByteArray digest(digestBytes, Qt::Uninitialized);
    for (std::size_t i = 0; i < digestBytes / 8; ++i)
        qToLittleEndian<quint64>(words[i * stride], digest.data() + 8 * i);
    return digest;
}

// The state of `lanes` strings side by side: word w of lane l at
// words[w * lanes + l], the layout of a vector of lanes.
template<std::size_t lanes> struct alignas(64) LaneState
{
    std::uint64_t words[stateWords * lanes];
};

// A block of zeros, absorbed by a lane with no string left: it leaves the
// lane's state to the permutation alone.
alignas(8) constexpr char zeroBlock[rateBytes] = {};

void absorbOnOneLane(
    Sha3OneLanePath path, std::uint64_t *state, const char *blocks, qsizetype count);

// Hashes `inputs` on `lanes` lanes with `absorb`, which takes one block of
// each lane and permutes; each lane takes the next string when it has
// absorbed the last block of its own. The last string left alone ends on one
// lane, which permutes one state faster than the vectors do.
template<std::size_t lanes, void (*absorb)(LaneState<lanes> &, const char *const *)>
QList<QByteArray> digestsOnLanes(const QList<QByteArrayView> &inputs)
{
    QList<QByteArray> digests(inputs.size());
    LaneState<lanes> state {};
    qsizetype input[lanes];
    qsizetype offset[lanes];
    bool last[lanes];
    const char *blocks[lanes];
    uchar padded[lanes][rateBytes];
    for (std::size_t l = 0; l < lanes; ++l)
        input[l] = -1;
    qsizetype next = 0;
    for (;;) {
        if (lanes > 1 && next == inputs.size()) {
            std::size_t busyLanes = 0;
            std::size_t only = 0;
            for (std::size_t l = 0; l < lanes; ++l) {
                if (input[l] >= 0) {
                    ++busyLanes;
                    only = l;
                }
            }
            if (busyLanes == 1) {
                std::uint64_t words[stateWords];
                for (std::size_t w = 0; w < stateWords; ++w)
                    words[w] = state.words[w * lanes + only];
                const QByteArrayView bytes = inputs[input[only]];
                const char *rest = bytes.data() + offset[only];
                const qsizetype wholeBlocks = (bytes.size() - offset[only]) / rateBytes;
                const Sha3OneLanePath path = bestSha3OneLanePath();
                absorbOnOneLane(path, words, rest, wholeBlocks);
                lastBlock(rest + wholeBlocks * rateBytes,
                    bytes.size() - offset[only] - wholeBlocks * rateBytes, padded[only]);
                absorbOnOneLane(path, words, reinterpret_cast<const char *>(padded[only]), 1);
                digests[input[only]] = digestOf(words, 1);
                return digests;
            }
        }
        bool busy = false;
        for (std::size_t l = 0; l < lanes; ++l) {
            last[l] = false;
            blocks[l] = zeroBlock;
            if (input[l] < 0) {
                if (next == inputs.size())
                    continue;
                input[l] = next++;
                offset[l] = 0;
                for (std::size_t w = 0; w < stateWords; ++w)
                    state.words[w * lanes + l] = 0;
            }
            busy = true;
            const QByteArrayView bytes = inputs[input[l]];
            const qsizetype left = bytes.size() - offset[l];
            blocks[l] = bytes.data() + offset[l];
            if (left < rateBytes) {
                last[l] = true;
                lastBlock(blocks[l], left, padded[l]);
                blocks[l] = reinterpret_cast<const char *>(padded[l]);
            }
            offset[l] += rateBytes;
        }
        if (!busy)
            return digests;
        absorb(state, blocks);
        for (std::size_t l = 0; l < lanes; ++l) {
            if (last[l]) {
                digests[input[l]] = digestOf(state.words + l, lanes);
                input[l] = -1;
            }
        }
    }
}

void absorbPortable(LaneState<1> &state, const char *const *blocks)
{
    for (std::size_t w = 0; w < rateWords; ++w)
        state.words[w] ^= wordAt(blocks[0] + 8 * w);
    keccakF1600(state.words);
}

// Absorbs `count` whole blocks into the state of one string.
KORVANE_ALWAYS_INLINE void absorbBlocks(std::uint64_t *state, const char *blocks, qsizetype count)
{
    for (; count > 0; --count, blocks += rateBytes) {
        for (std::size_t w = 0; w < rateWords; ++w)
            state[w] ^= wordAt(blocks + 8 * w);
        keccakF1600(state);
    }
}

#if KORVANE_SHA3_BMI
// The same code, compiled so that chi's ~b & c is one and-not and a rotate
// leaves its source in place.
__attribute__((target("bmi,bmi2"))) void absorbBmi(
    std::uint64_t *state, const char *blocks, qsizetype count)
{
    absorbBlocks(state, blocks, count);
}
#endif

void absorbOnOneLane(
    Sha3OneLanePath path, std::uint64_t *state, const char *blocks, qsizetype count)
{
    switch (path) {
    case Sha3OneLanePath::Portable:
        break;
    case Sha3OneLanePath::Bmi:
#if KORVANE_SHA3_BMI
        absorbBmi(state, blocks, count);
        return;
#else
        break;
#endif
    }
    absorbBlocks(state, blocks, count);
}

#if KORVANE_SHA3_VECTORS

typedef std::uint64_t Words4 __attribute__((vector_size(32)));
typedef std::uint64_t Words8 __attribute__((vector_size(64)));

// The lanes' words lie as vectors of lanes do. Each word of the blocks is
// put together in a register, not stored a lane at a time: the permutation's
// wide loads would otherwise wait for the narrow stores to drain.
template<typename Vector, std::size_t lanes>
KORVANE_ALWAYS_INLINE void absorbVectors(LaneState<lanes> &state, const char *const *blocks)
{
    static_assert(sizeof(Vector) == lanes * sizeof(std::uint64_t));
    Vector *words = reinterpret_cast<Vector *>(state.words);
    for (std::size_t w = 0; w < rateWords; ++w) {
        Vector block;
        for (std::size_t l = 0; l < lanes; ++l)
            block[l] = wordAt(blocks[l] + 8 * w);
        words[w] ^= block;
    }
    keccakF1600(words);
}

__attribute__((target("avx2"))) void absorbAvx2(LaneState<4> &state, const char *const *blocks)
{
    absorbVectors<Words4>(state, blocks);
}

__attribute__((target("avx512f"))) void absorbAvx512(LaneState<8> &state, const char *const *blocks)
{
    absorbVectors<Words8>(state, blocks);
}

#endif

} // namespace

QList<Sha3Path> availableSha3Paths()
{
    QList<Sha3Path> paths { Sha3Path::Portable };
#if KORVANE_SHA3_VECTORS
    // Checks the processor and that the system saves the vector registers.
    if (__builtin_cpu_supports("avx2"))
        paths.append(Sha3Path::Avx2);
    if (__builtin_cpu_supports("avx512f"))
        paths.append(Sha3Path::Avx512);
#endif
    return paths;
}

Sha3Path bestSha3Path()
{
    static const Sha3Path best = availableSha3Paths().constLast();
    return best;
}

QString sha3PathName(Sha3Path path)
{
    switch (path) {
    case Sha3Path::Portable:
        return QStringLiteral("portable");
    case Sha3Path::Avx2:
        return QStringLiteral("avx2");
    case Sha3Path::Avx512:
        return QStringLiteral("avx512");
    }
    return {};
}

int sha3Lanes(Sha3Path path)
{
    switch (path) {
    case Sha3Path::Portable:
        return 1;
    case Sha3Path::Avx2:
        return 4;
    case Sha3Path::Avx512:
        return 8;
    }
    return 1;
}

QList<Sha3OneLanePath> availableSha3OneLanePaths()
{
    QList<Sha3OneLanePath> paths { Sha3OneLanePath::Portable };
#if KORVANE_SHA3_BMI
    if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))
        paths.append(Sha3OneLanePath::Bmi);
#endif
    return paths;
}

Sha3OneLanePath bestSha3OneLanePath()
{
    static const Sha3OneLanePath best = availableSha3OneLanePaths().constLast();
    return best;
}

QString sha3OneLanePathName(Sha3OneLanePath path)
{
    switch (path) {
    case Sha3OneLanePath::Portable:
        return QStringLiteral("portable");
    case Sha3OneLanePath::Bmi:
        return QStringLiteral("bmi");
    }
    return {};
}

Sha3Stream::Sha3Stream(Sha3OneLanePath path) : m_path(path)
{
    std::memset(m_state, 0, sizeof m_state);
}

void Sha3Stream::add(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    if (m_held > 0) {
        const qsizetype taken = std::min(left, rateBytes - m_held);
        std::memcpy(m_block + m_held, data, size_t(taken));
        m_held += taken;
        data += taken;
        left -= taken;
        if (m_held < rateBytes)
            return;
        absorbOnOneLane(m_path, m_state, m_block, 1);
        m_held = 0;
    }
    const qsizetype blocks = left / rateBytes;
    absorbOnOneLane(m_path, m_state, data, blocks);
    data += blocks * rateBytes;
    left -= blocks * rateBytes;
    if (left > 0)
        std::memcpy(m_block, data, size_t(left));
    m_held = left;
}

QByteArray Sha3Stream::digest() const
{
    std::uint64_t state[stateWords];
    std::memcpy(state, m_state, sizeof state);
    uchar padded[rateBytes];
    lastBlock(m_block, m_held, padded);
    absorbOnOneLane(m_path, state, reinterpret_cast<const char *>(padded), 1);
    return digestOf(state, 1);
}

QByteArray sha3Digest(QByteArrayView bytes, Sha3OneLanePath path)
{
    Sha3Stream stream(path);
    stream.add(bytes);
    return stream.digest();
}

QList<QByteArray> sha3Digests(const QList<QByteArrayView> &inputs, Sha3Path path)
{
    switch (path) {
    case Sha3Path::Portable:
        break;
#if KORVANE_SHA3_VECTORS
    case Sha3Path::Avx2:
        return digestsOnLanes<4, absorbAvx2>(inputs);
    case Sha3Path::Avx512:
        return digestsOnLanes<8, absorbAvx512>(inputs);
#else
    case Sha3Path::Avx2:
    case Sha3Path::Avx512:
        break;
#endif
    }
    return digestsOnLanes<1, absorbPortable>(inputs);
}

Sha3Task::Sha3Task(QByteArrayView bytes) : m_bytes(bytes)
{
    try {
        m_thread = std::thread([this] { m_digest = sha3Digest(m_bytes); });
    } catch (const std::system_error &) {
        // No thread to be had: digest() computes it.
    }
}

Sha3Task::~Sha3Task()
{
    if (m_thread.joinable())
        m_thread.join();
}

QByteArray Sha3Task::digest()
{
    if (m_thread.joinable())
        m_thread.join();
    else if (m_digest.isEmpty())
        m_digest = sha3Digest(m_bytes);
    return m_digest;
}
