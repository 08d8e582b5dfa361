#include "CommunicationManager/messaging/IncomingFile.h"

#include <algorithm>

#include "posix/PosixFile.h"

namespace {

// How many bytes at each end name a file read up to `reached`.
std::size_t FingerprintLength(std::int64_t reached) {
    return static_cast<std::size_t>(std::min<std::int64_t>(reached, kFingerprintBytes));
}

// Whether the file holds exactly `expected` at `at`.
bool HoldsAt(int fd, const std::string& expected, std::int64_t at) {
    char bytes[kFingerprintBytes];
    return ReadFileAt(fd, bytes, expected.size(), at) == static_cast<ssize_t>(expected.size()) &&
           expected.compare(0, expected.size(), bytes, expected.size()) == 0;
}

// Whether the file holds the position's head and tail; a file read no further than both together is read
// with one pread.
bool HoldsHeadAndTail(int fd, const IncomingReadPosition& position) {
    const std::int64_t reached = position.Reached();
    if (reached > static_cast<std::int64_t>(2 * kFingerprintBytes))
        return HoldsAt(fd, position.head, 0) &&
               HoldsAt(fd, position.tail, reached - static_cast<std::int64_t>(position.tail.size()));
    char bytes[2 * kFingerprintBytes];
    const auto length = static_cast<std::size_t>(reached);
    return ReadFileAt(fd, bytes, length, 0) == static_cast<ssize_t>(length) &&
           position.head.compare(0, position.head.size(), bytes, position.head.size()) == 0 &&
           position.tail.compare(0, position.tail.size(), bytes + length - position.tail.size(),
                                 position.tail.size()) == 0;
}

}  // namespace

void AdoptReadPosition(int fd, const struct stat& status, IncomingReadPosition& position) {
    const auto device = static_cast<std::uint64_t>(status.st_dev);
    const auto inode = static_cast<std::uint64_t>(status.st_ino);
    const std::int64_t size = status.st_size;
    const std::int64_t reached = position.Reached();
    if (reached > 0) {
        const std::size_t length = FingerprintLength(reached);
        bool belongs = position.device == device && position.inode == inode && reached <= size &&
                       position.head.size() == length && position.tail.size() == length;
        if (belongs) {
            // The bytes before the position are looked at once the file has grown or changed: while it is
            // unchanged nothing is read behind its head, so polling an idle file stays cheap.
            const bool changed = size > reached || position.changedSeconds != status.st_ctim.tv_sec ||
                                 position.changedNanoseconds != status.st_ctim.tv_nsec;
            belongs = changed ? HoldsHeadAndTail(fd, position) : HoldsAt(fd, position.head, 0);
        }
        if (!belongs) {
            position.offset = 0;
            position.skippedTo = 0;
            position.head.clear();
            position.tail.clear();
        }
    }
    position.device = device;
    position.inode = inode;
    position.changedSeconds = status.st_ctim.tv_sec;
    position.changedNanoseconds = status.st_ctim.tv_nsec;
}

void RecordReadPosition(int fd, IncomingReadPosition& position) {
    const std::int64_t reached = position.Reached();
    const std::size_t length = FingerprintLength(reached);
    char bytes[kFingerprintBytes];
    bool recorded = true;
    if (position.head.size() != length) {
        recorded = ReadFileAt(fd, bytes, length, 0) == static_cast<ssize_t>(length);
        if (recorded) position.head.assign(bytes, length);
    }
    if (recorded && reached <= static_cast<std::int64_t>(kFingerprintBytes)) {
        position.tail = position.head;  // both are the whole of what was read
    } else if (recorded) {
        const std::int64_t from = reached - static_cast<std::int64_t>(length);
        recorded = ReadFileAt(fd, bytes, length, from) == static_cast<ssize_t>(length);
        if (recorded) position.tail.assign(bytes, length);
    }
    if (!recorded) {
        // The file cannot be named any more: the next read starts from the top.
        position.head.clear();
        position.tail.clear();
    }
}
