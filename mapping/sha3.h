#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>
#include <thread>

// SHA3-256 (FIPS 202), the same digests as QCryptographicHash::Sha3_256. One
// byte string is hashed on one 64-bit lane (with BMI1's and-not and BMI2's
// rotate where the processor has them); several at once are hashed side by
// side on the vector lanes of the processor (4 with AVX2, 8 with AVX-512).
// Each is chosen when the program runs, with the portable code beside it.

// How several strings are hashed.
enum class Sha3Path
{
    Portable, // one after the other, plain C++
    Avx2, // four at once
    Avx512, // eight at once
};

// The paths this processor and build can run: Portable first, the fastest
// last.
QList<Sha3Path> availableSha3Paths();

// The fastest of availableSha3Paths().
Sha3Path bestSha3Path();

// "portable", "avx2" or "avx512".
QString sha3PathName(Sha3Path path);

// How many strings `path` hashes at once.
int sha3Lanes(Sha3Path path);

// How one string is hashed on one lane.
enum class Sha3OneLanePath
{
    Portable, // plain C++
    Bmi, // the same code with BMI1's and-not and BMI2's rotate
};

// The one-lane paths this processor and build can run: Portable first, the
// fastest last.
QList<Sha3OneLanePath> availableSha3OneLanePaths();

// The fastest of availableSha3OneLanePaths().
Sha3OneLanePath bestSha3OneLanePath();

// "portable" or "bmi".
QString sha3OneLanePathName(Sha3OneLanePath path);

// The 32 bytes of the SHA3-256 of `bytes`, hashed on `path`, which must be
// one of availableSha3OneLanePaths().
QByteArray sha3Digest(QByteArrayView bytes, Sha3OneLanePath path = bestSha3OneLanePath());

// sha3Digest() of bytes given a piece at a time, split anywhere, hashed on
// `path` (one of availableSha3OneLanePaths()).
class Sha3Stream
{
public:
    explicit Sha3Stream(Sha3OneLanePath path = bestSha3OneLanePath());
    void add(QByteArrayView bytes);
    // The digest of what was added so far.
    QByteArray digest() const;

private:
    std::uint64_t m_state[25];
    char m_block[136]; // the start of a block not yet absorbed
    qsizetype m_held = 0;
    Sha3OneLanePath m_path;
};

// The digests of `inputs`, by index, hashed on `path`, which must be one of
// availableSha3Paths(). Strings of any lengths may be mixed: a lane that
// ends one takes the next.
QList<QByteArray> sha3Digests(const QList<QByteArrayView> &inputs, Sha3Path path = bestSha3Path());

// The SHA3-256 of bytes computed (on bestSha3OneLanePath()) on a thread of
// its own while the caller does other work (on the caller's thread, in digest(), where no thread
// can start). The bytes must stay until digest() has returned or it is destroyed.
class Sha3Task
{
public:
    explicit Sha3Task(QByteArrayView bytes);
    ~Sha3Task();
    Sha3Task(const Sha3Task &) = delete;
    Sha3Task &operator=(const Sha3Task &) = delete;

    // Waits for the digest; once only.
    QByteArray digest();

private:
    QByteArrayView m_bytes;
    QByteArray m_digest;
    std::thread m_thread;
};
