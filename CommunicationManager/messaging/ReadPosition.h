// ReadPosition: where the reading of a growing message file stands, and the file it belongs to. Before each
// read the reader checks the file against it; the check gives a verdict (FileChange) and changes nothing, and
// the reader acts on it: it goes on, or starts again from the file's start when the file is not the one it
// read. The component reads the incoming file with it and the peer follows the outgoing file with it, so both
// take a file for the same one by the same rules, those of docs/message-files.md ("Reading ToOrinServer.txt").
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "CommunicationManager/messaging/LineReader.h"

// How many bytes at each end of what was read name a file, beside its device and inode: a file truncated or
// re-created in place (the inode number reused) is told apart by its first bytes and by the bytes just
// before the position.
inline constexpr std::size_t kFingerprintBytes = 1024;

// What a reader finds when it looks at its file again.
enum class FileChange {
    First,      // the position named no file yet
    Same,       // the file it read, unchanged as far as the position reached
    Grown,      // the file it read, appended to
    Marked,     // the file it read, with torn lines made unreadable in what was read (and maybe appended to)
    Truncated,  // the file it read, now shorter than the position
    Replaced,   // another file under the name: another device or inode
    Rewritten,  // the same device and inode, but the bytes that named the file changed
};

// Whether the reading starts again from the file's start: the file is not the one read.
constexpr bool StartsOver(FileChange change) noexcept {
    return change == FileChange::Truncated || change == FileChange::Replaced || change == FileChange::Rewritten;
}
// "first look", "grown", "marked", ...
std::string_view Describe(FileChange change) noexcept;

// What names a file to its reader. Inodes: its device and inode, and its fingerprints beside them. Fingerprints:
// its fingerprints alone, where inode numbers name no file for long (a FUSE file system such as sshfs keeps a
// node number per path, so that a file another machine renamed away and the one put in its place share it,
// and a remount changes the device), so that a position survives a remount and a rotation is still seen.
enum class FileIdentity { Inodes, Fingerprints };

// The cursor (the offset just behind the last line consumed, and how far an over-long unfinished line there
// has been scanned) moves as the block reader hands out lines. Beside it the position keeps what names the
// file: its device, inode and status change time, its first bytes and the bytes just before Reached(), each
// up to kFingerprintBytes.
class ReadPosition : public LineCursor {
public:
    // How far the file has been read: the farther of the offset and the scan mark.
    std::int64_t Reached() const noexcept { return skippedTo > offset ? skippedTo : offset; }

    // Compares the open file `fd`, whose status is `status`, with the file this position was recorded in:
    // the same device and inode (by Identity() Inodes), no shorter than Reached(), the same first bytes and,
    // once the file has grown or its change time moved, the same bytes just before Reached(). The one change
    // allowed inside them is a line's first byte become kTornLineMark. An unchanged file costs one pread, or
    // by fingerprints none. With `lines`, the reader of `fd` behind this position made for the check, a grown
    // file is checked by the bytes just before the position alone (within the first 2 KiB by all it read),
    // which the reader reads together with its first block (LineReader::Preread); it is no use once the
    // verdict starts over.
    FileChange Check(int fd, const struct stat& status, LineReader* lines = nullptr) const;

    // How the file read is named, and whether it lies on a network file system (whose size a reader must
    // look at with a forced refresh); set by the reader when it opens a file.
    void Locate(FileIdentity identity, bool remote) noexcept {
        m_identity = identity;
        m_remote = remote;
    }
    FileIdentity Identity() const noexcept { return m_identity; }
    bool Remote() const noexcept { return m_remote; }

    // Acts on a check: from the file's start when StartsOver(change), else where it stood; the file that
    // `status` describes is the one read from now on.
    void Follow(FileChange change, const struct stat& status) noexcept;

    // Records the bytes that name the file once reading has moved the cursor on in `fd`, or once a check
    // found marks in what was read (`change`); what `lines`, the reader that moved it, still holds of them is
    // not read again.
    void Record(int fd, FileChange change, const LineReader* lines = nullptr);

    // The position as one line of text, for a reader that resumes after a restart:
    // "1 DEV INO OFFSET SKIPPED HEAD TAIL\n", numbers in decimal, HEAD and TAIL the recorded bytes in
    // lowercase hex ("-" when empty). Restore takes it back (false, changing nothing, when the text is not such
    // a line); the change time is not kept, so the first check looks at the bytes before the position too.
    std::string Save() const;
    bool Restore(std::string_view text);

    // Whether a file has been followed, and its device and inode.
    bool Named() const noexcept { return m_named; }
    std::uint64_t Device() const noexcept { return m_device; }
    std::uint64_t Inode() const noexcept { return m_inode; }

private:
    bool m_named = false;  // a file has been followed
    FileIdentity m_identity = FileIdentity::Inodes;
    bool m_remote = false;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    std::int64_t m_changedSeconds = 0;  // the file's status change time when the position was last checked
    std::int64_t m_changedNanoseconds = 0;
    std::string m_head;  // the file's first bytes up to Reached()
    std::string m_tail;  // the bytes just before Reached()
};
