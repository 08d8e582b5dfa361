/// \file
/// Small POSIX file helpers: a descriptor that closes itself, and open, pread and write calls that go on after
/// a signal interrupts them. Used wherever the platform layer or the component touches files by descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

/// Owns one descriptor and closes it when it goes, so that no path out of an operation leaves a file open.
/// Close() is the checked close for the success path.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    /// Takes over `fd`; -1 is none.
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    /// A move hands the descriptor over; the moved-from object holds none.
    ///@{
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd other) noexcept {
        std::swap(m_fd, other.m_fd);
        ///@}
        return *this;
    }
    ~UniqueFd() { Close(); }

    /// The descriptor, or -1; it stays owned by this object.
    int Get() const noexcept { return m_fd; }
    /// Whether a descriptor is held.
    explicit operator bool() const noexcept { return m_fd >= 0; }
    /// Closes now and tells whether the close succeeded. The trap: a failed close, EINTR included, still
    /// releases the descriptor, so it is never retried.
    bool Close() noexcept;

private:
    int m_fd = -1;
};

/// open(2), going on after EINTR (an open of a FIFO or device may be interrupted). Empty on failure, errno set.
UniqueFd OpenFile(const char* path, int flags, mode_t mode = 0666) noexcept;

/// pread(2), going on after EINTR: the bytes read, 0 at the end of the file, -1 on an error.
ssize_t ReadFileAt(int fd, char* into, std::size_t bytes, std::int64_t at) noexcept;

/// Writes all of `bytes`, going on after EINTR and after short writes. False on any failure, errno set.
bool WriteAll(int fd, std::string_view bytes) noexcept;
