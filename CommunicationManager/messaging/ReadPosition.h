// ReadPosition: where the reading of a growing message file stands, and the file it belongs to. It is checked
// against the file before every read, so a file replaced, truncated or written anew is read again from its
// start. The component reads the incoming file with it; the peer follows the outgoing file with it, so both
// take a file for the same one by the same rules.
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

// The cursor (the offset just behind the last line consumed, and how far an over-long unfinished line there
// has been scanned) moves as the block reader hands out lines. Beside it the position keeps what names the
// file: its device, inode and status change time, its first bytes and the bytes just before Reached(), each
// up to kFingerprintBytes. A position that reached nothing fits any file.
class ReadPosition : public LineCursor {
public:
    // How far the file has been read: the farther of the offset and the scan mark.
    std::int64_t Reached() const noexcept { return skippedTo > offset ? skippedTo : offset; }

    // Makes this a position in the open file `fd` whose status is `status`. It is kept only while all of it
    // still holds: the same device and inode, a file no shorter than Reached(), the same first bytes and, once
    // the file has grown or changed since the last check, the same bytes just before Reached(). Otherwise it
    // moves to the start of the file. Either way it then names this file. An unchanged file costs one pread.
    void Adopt(int fd, const struct stat& status);

    // Records the bytes that name the file, after the reading has moved the cursor on in `fd`.
    void Record(int fd);

private:
    // Whether the file holds the recorded first bytes (and, with `tailToo`, the bytes before Reached()).
    bool Holds(int fd, bool tailToo) const;
    void Reset() noexcept;

    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    std::int64_t m_changedSeconds = 0;  // the file's status change time when the position was last checked
    std::int64_t m_changedNanoseconds = 0;
    std::string m_head;  // the file's first bytes up to Reached()
    std::string m_tail;  // the bytes just before Reached()
};
