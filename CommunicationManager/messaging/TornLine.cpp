#include "CommunicationManager/messaging/TornLine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CommunicationManager/messaging/MessageFormat.h"
#include "posix/PosixFile.h"

std::optional<std::int64_t> FindLineStart(int fd, std::int64_t end) {
    constexpr std::int64_t kBlock = 4096;  // torn lines are mostly short: small steps back
    const std::int64_t limit = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(kMaxMessageLineBytes));
    char block[kBlock];
    for (std::int64_t to = end; to > limit;) {
        // With end 10000 and limit 0, the blocks start at 5904, 1808 and 0.
        const std::int64_t from = std::max(limit, to - kBlock);
        const auto length = static_cast<std::size_t>(to - from);
        if (ReadFileAt(fd, block, length, from) != static_cast<ssize_t>(length)) return std::nullopt;
        // The last line feed in the block is the nearest one; a line feed at end - 1 itself gives
        // end.
        if (const void* lineFeed = ::memrchr(block, '\n', length))
            return from + (static_cast<const char*>(lineFeed) - block) + 1;
        to = from;
    }
    // No line feed down to the top of the file: this is its first line.
    if (limit == 0) return 0;
    return std::nullopt;
}

bool MarkLineUnreadable(int fd, std::int64_t at) {
    for (;;) {
        const ssize_t written = ::pwrite(fd, &kTornLineMark, 1, static_cast<off_t>(at));
        if (written == 1) break;
        if (written < 0 && errno == EINTR) continue;
        return false;
    }
    // A descriptor that appends after all (one whose file system appends on the server whatever the
    // descriptor says) put the mark at the file's end: what stands at `at` tells. A write-only descriptor
    // cannot read it back, and is trusted.
    char landed = 0;
    const ssize_t read = ReadFileAt(fd, &landed, 1, at);
    if (read < 0 && errno == EBADF) return true;
    return read == 1 && landed == kTornLineMark;
}
