#pragma once

// What the POSIX files of the modules share (reply_file_posix.cpp,
// run_lock_posix.cpp, file_owner_posix.cpp): an owning file descriptor, and
// the failure of a system call with the system's reason.

#include "file_error.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

// An open file descriptor, closed once: when it goes, or by reset() or
// close(). Moved, never copied. -1 holds none.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) { }
    ~FileDescriptor() { reset(-1); }
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(other.release()) { }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    bool isValid() const { return m_fd >= 0; }
    int get() const { return m_fd; }
    // Hands the descriptor over: this one holds none.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    // Closes it, and tells whether the close succeeded (a write may report
    // its failure only there).
    [[nodiscard]] bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Sets `error` to `operation` on `path` failing for the system's reason
// `code` (errno when not given), and returns false.
inline bool failWithErrno(
    FileError &error, const char *operation, const QString &path, int code = errno)
{
    error = { QString::fromLatin1(operation), path, QString::fromLocal8Bit(std::strerror(code)) };
    return false;
}
