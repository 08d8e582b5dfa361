// The read position in the incoming message file, which belongs to one file and is checked against it
// before every read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "CommunicationManager/messaging/LineReader.h"

// How many of a file's first bytes name it, beside its device and inode: a file truncated or re-created
// in place (the inode number reused) is told apart by its head.
inline constexpr std::size_t kHeadFingerprintBytes = 1024;

// Where the next read of the incoming file goes on: the offset just behind the last line consumed, and the
// file that offset was taken in: its device, inode and first bytes (up to kHeadFingerprintBytes, or up to
// the offset when that is smaller). Offset 0 fits any file.
// The offset and how far an over-long unfinished line there has been scanned are the block reader's cursor,
// which moves as lines are read.
struct IncomingReadPosition : LineCursor {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string head;
};

// Makes `position` a position in the open file `fd` whose status is `status`. It is kept when it is the same
// device and inode, the file is not shorter, the byte before it is a line feed (looked at once the file has
// grown past it) and the file's first bytes are the ones seen when it was taken; otherwise it moves to the
// start of the file. Either way it then names this file.
void AdoptReadPosition(int fd, const struct stat& status, IncomingReadPosition& position);

// Records the file's first bytes up to the position's offset (at most kHeadFingerprintBytes), once the
// offset has moved on in `fd`.
void RecordHead(int fd, IncomingReadPosition& position);
