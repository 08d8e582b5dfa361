#include "CommunicationManager/messaging/IncomingFile.h"

#include <algorithm>

#include "posix/PosixFile.h"

namespace {

// The length of the head that names a file whose position is `offset`.
std::size_t HeadLength(std::int64_t offset) {
    return static_cast<std::size_t>(std::min<std::int64_t>(offset, kHeadFingerprintBytes));
}

}  // namespace

void AdoptReadPosition(int fd, const struct stat& status, IncomingReadPosition& position) {
    const auto device = static_cast<std::uint64_t>(status.st_dev);
    const auto inode = static_cast<std::uint64_t>(status.st_ino);
    if (position.offset > 0) {
        // The position is trusted only while it still stands behind a line of this same file. A head that
        // reaches the position holds the byte before it too: one read does for both.
        bool belongs = position.device == device && position.inode == inode &&
                       position.offset <= static_cast<std::int64_t>(status.st_size) &&
                       position.head.size() == HeadLength(position.offset);
        if (belongs) {
            char head[kHeadFingerprintBytes];
            const std::size_t length = position.head.size();
            belongs = ReadFileAt(fd, head, length, 0) == static_cast<ssize_t>(length) &&
                      position.head.compare(0, length, head, length) == 0;
            if (belongs && static_cast<std::int64_t>(length) < position.offset) {
                // Behind the head, the byte before the position is looked at once something lies behind the
                // position: until then nothing is read from it, and a poll of an unchanged file costs one
                // read less.
                char before = 0;
                belongs = static_cast<std::int64_t>(status.st_size) == position.offset ||
                          (ReadFileAt(fd, &before, 1, position.offset - 1) == 1 && before == '\n');
            } else if (belongs) {
                belongs = head[length - 1] == '\n';
            }
        }
        if (!belongs) {
            position.offset = 0;
            position.skippedTo = 0;
            position.head.clear();
        }
    }
    // An over-long line scanned in part belongs to the same file, no shorter than the part scanned.
    if (position.skippedTo > static_cast<std::int64_t>(status.st_size) || position.device != device ||
        position.inode != inode)
        position.skippedTo = 0;
    position.device = device;
    position.inode = inode;
}

void RecordHead(int fd, IncomingReadPosition& position) {
    const std::size_t length = HeadLength(position.offset);
    if (position.head.size() == length) return;
    char head[kHeadFingerprintBytes];
    if (ReadFileAt(fd, head, length, 0) == static_cast<ssize_t>(length))
        position.head.assign(head, length);
    else
        position.head.clear();  // cannot name the file: the next read starts from the top
}
