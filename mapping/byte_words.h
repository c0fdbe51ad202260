#pragma once

#include <QtAlgorithms>
#include <QtEndian>
#include <QtGlobal>

#include <cstring>

// Eight bytes at a time, portably: most of a large reply is string bytes and
// indentation, which a scan skips a word at a time.

constexpr quint64 eachByte(uchar c)
{
    return quint64(c) * 0x0101010101010101;
}

inline quint64 eightBytes(const uchar *p)
{
    // The first byte lowest, so that the lowest set bit finds the first.
    return qFromLittleEndian<quint64>(p);
}

// The high bit of each zero byte of `word` set (and maybe of bytes above one,
// never below the first).
constexpr quint64 zeroBytes(quint64 word)
{
    return (word - eachByte(1)) & ~word & eachByte(0x80);
}

// The high bit of each byte of `word` that is not zero.
constexpr quint64 nonZeroBytes(quint64 word)
{
    return (((word & eachByte(0x7F)) + eachByte(0x7F)) | word) & eachByte(0x80);
}

// The offset of the first byte of [pos, size) that `marks` marks, or `size`.
// `marks` takes a word of eightBytes() and sets at least the high bit of its
// first marked byte, none below it, and none of a zero byte: the last bytes
// are taken as a word padded with zero bytes.
template<typename Marks>
qsizetype firstMarkedByte(const char *data, qsizetype pos, qsizetype size, Marks marks)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data);
    for (; size - pos >= 8; pos += 8) {
        const quint64 found = marks(eightBytes(bytes + pos));
        if (found != 0)
            return pos + qCountTrailingZeroBits(found) / 8;
    }
    if (pos == size)
        return size;
    uchar last[8] = {};
    std::memcpy(last, bytes + pos, std::size_t(size - pos));
    const quint64 found = marks(eightBytes(last));
    return found != 0 ? pos + qCountTrailingZeroBits(found) / 8 : size;
}
