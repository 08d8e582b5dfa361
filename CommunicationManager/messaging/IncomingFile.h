// The read position in the incoming message file, which belongs to one file and is checked against it
// before every read.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// Where the next read of the incoming file goes on: the offset just behind the last line consumed, and the
// file (device, inode) that offset was taken in. Offset 0 fits any file.
struct IncomingReadPosition {
    std::int64_t offset = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Makes `position` a position in the open file `fd` whose status is `status`. It is kept when it is the same
// file, the file is not shorter, and the byte before it is a line feed; otherwise it moves to the start of
// the file. Either way it then names this file.
void AdoptReadPosition(int fd, const struct stat& status, IncomingReadPosition& position);
