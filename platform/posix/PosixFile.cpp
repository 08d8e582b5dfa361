/*
 * Thin wrappers over close, open, pread and write; the last three repeat a call that a signal
 * interrupted and leave other failures to the caller in errno.
 */
#include "posix/PosixFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// m_fd is already -1 when close runs, so a second Close(), or the destructor after it, returns
// true without a system call.
bool UniqueFd::Close() noexcept { return m_fd < 0 || ::close(std::exchange(m_fd, -1)) == 0; }

UniqueFd OpenFile(const char* path, int flags, mode_t mode) noexcept {
    for (;;) {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
    }
}

ssize_t ReadFileAt(int fd, char* into, std::size_t bytes, std::int64_t at) noexcept {
    for (;;) {
        const ssize_t got = ::pread(fd, into, bytes, static_cast<off_t>(at));
        if (got >= 0 || errno != EINTR) return got;
    }
}

bool WriteAll(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // write sets no errno when it returns 0, so the failure gets one here.
            if (written == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}
