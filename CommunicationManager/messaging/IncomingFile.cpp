#include "CommunicationManager/messaging/IncomingFile.h"

#include "posix/PosixFile.h"

void AdoptReadPosition(int fd, const struct stat& status, IncomingReadPosition& position) {
    const auto device = static_cast<std::uint64_t>(status.st_dev);
    const auto inode = static_cast<std::uint64_t>(status.st_ino);
    if (position.offset > 0) {
        // The position is trusted only while it still stands behind a line of this same file.
        char before = 0;
        const bool belongs = position.device == device && position.inode == inode &&
                             position.offset <= static_cast<std::int64_t>(status.st_size) &&
                             ReadFileAt(fd, &before, 1, position.offset - 1) == 1 && before == '\n';
        if (!belongs) position.offset = 0;
    }
    position.device = device;
    position.inode = inode;
}
