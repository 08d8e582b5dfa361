#include "CommunicationManager/messaging/ReadPosition.h"

#include <algorithm>

#include "posix/PosixFile.h"

namespace {

// How many bytes at each end name a file read up to `reached`.
std::size_t FingerprintLength(std::int64_t reached) {
    return static_cast<std::size_t>(std::min<std::int64_t>(reached, kFingerprintBytes));
}

// Whether `bytes` begin with `expected`.
bool Same(const std::string& expected, const char* bytes) {
    return expected.compare(0, expected.size(), bytes, expected.size()) == 0;
}

// Whether the file holds exactly `expected` at `at`.
bool HoldsAt(int fd, const std::string& expected, std::int64_t at) {
    char bytes[kFingerprintBytes];
    return ReadFileAt(fd, bytes, expected.size(), at) == static_cast<ssize_t>(expected.size()) && Same(expected, bytes);
}

}  // namespace

void ReadPosition::Reset() noexcept {
    offset = 0;
    skippedTo = 0;
    m_head.clear();
    m_tail.clear();
}

bool ReadPosition::Holds(int fd, bool tailToo) const {
    const std::int64_t reached = Reached();
    if (!tailToo) return HoldsAt(fd, m_head, 0);
    if (reached > static_cast<std::int64_t>(2 * kFingerprintBytes))
        return HoldsAt(fd, m_head, 0) && HoldsAt(fd, m_tail, reached - static_cast<std::int64_t>(m_tail.size()));
    // Head and tail together are read with one pread.
    char bytes[2 * kFingerprintBytes];
    const auto length = static_cast<std::size_t>(reached);
    return ReadFileAt(fd, bytes, length, 0) == static_cast<ssize_t>(length) && Same(m_head, bytes) &&
           Same(m_tail, bytes + length - m_tail.size());
}

void ReadPosition::Adopt(int fd, const struct stat& status) {
    const auto device = static_cast<std::uint64_t>(status.st_dev);
    const auto inode = static_cast<std::uint64_t>(status.st_ino);
    const std::int64_t size = status.st_size;
    const std::int64_t reached = Reached();
    if (reached > 0) {
        const std::size_t length = FingerprintLength(reached);
        bool belongs = m_device == device && m_inode == inode && reached <= size && m_head.size() == length &&
                       m_tail.size() == length;
        if (belongs) {
            // The bytes before the position are looked at once the file has grown or changed: while it is
            // unchanged nothing is read behind its head, so polling an idle file stays cheap.
            const bool changed = size > reached || m_changedSeconds != status.st_ctim.tv_sec ||
                                 m_changedNanoseconds != status.st_ctim.tv_nsec;
            belongs = Holds(fd, changed);
        }
        if (!belongs) Reset();
    }
    m_device = device;
    m_inode = inode;
    m_changedSeconds = status.st_ctim.tv_sec;
    m_changedNanoseconds = status.st_ctim.tv_nsec;
}

void ReadPosition::Record(int fd) {
    const std::int64_t reached = Reached();
    const std::size_t length = FingerprintLength(reached);
    char bytes[kFingerprintBytes];
    bool recorded = true;
    if (m_head.size() != length) {
        recorded = ReadFileAt(fd, bytes, length, 0) == static_cast<ssize_t>(length);
        if (recorded) m_head.assign(bytes, length);
    }
    if (recorded && reached <= static_cast<std::int64_t>(kFingerprintBytes)) {
        m_tail = m_head;  // both are the whole of what was read
    } else if (recorded) {
        recorded =
            ReadFileAt(fd, bytes, length, reached - static_cast<std::int64_t>(length)) == static_cast<ssize_t>(length);
        if (recorded) m_tail.assign(bytes, length);
    }
    if (!recorded) {
        // The file cannot be named any more: the next read starts from the top.
        m_head.clear();
        m_tail.clear();
    }
}
