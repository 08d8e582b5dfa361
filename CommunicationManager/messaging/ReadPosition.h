// The read position in a message file that is read as it grows: it belongs to one file and is checked against
// it before every read. The component reads the incoming file with it; the peer follows the outgoing file
// with it, so both take a file for the same one by the same rules.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "CommunicationManager/messaging/LineReader.h"

// How many bytes at each end of what was read name a file, beside its device and inode: a file truncated or
// re-created in place (the inode number reused) is told apart by its first bytes and by the bytes just
// before the position.
inline constexpr std::size_t kFingerprintBytes = 1024;

// Where the next read of a file goes on, and the file that was read: its device, inode and change time,
// its first bytes and the bytes just before where the reading stopped (each up to kFingerprintBytes). The
// offset and how far an over-long unfinished line there has been scanned are the block reader's cursor,
// which moves as lines are read; Reached() is the farther of the two. A position that reached nothing fits
// any file.
struct IncomingReadPosition : LineCursor {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changedSeconds = 0;  // the file's status change time when the position was last checked
    std::int64_t changedNanoseconds = 0;
    std::string head;  // the file's first bytes up to Reached()
    std::string tail;  // the bytes just before Reached()

    std::int64_t Reached() const noexcept { return skippedTo > offset ? skippedTo : offset; }
};

// Makes `position` a position in the open file `fd` whose status is `status`. It is kept only while all of it
// still holds: the same device and inode, a file no shorter than Reached(), the same first bytes and, once
// the file has grown or changed since the last check, the same bytes just before Reached(). Otherwise it
// moves to the start of the file. Either way it then names this file. An unchanged file costs one pread.
void AdoptReadPosition(int fd, const struct stat& status, IncomingReadPosition& position);

// Records the bytes that name the file at the position, after the reading has moved it on in `fd`.
void RecordReadPosition(int fd, IncomingReadPosition& position);
