// LineAppender: appends message lines to a message file so that no line of anyone's is ever lost, torn or
// forged, whoever else appends. The component's outgoing channel and the peer's send append through it, by the
// rules of docs/message-files.md ("Writing FromOrinServer.txt"): one write per line, never continued; a
// fragment of its own cut short marked at once; a line glued onto an unfinished one found by a look behind it
// after the append (the byte before the line is final once the line is in), marked and appended again, whole;
// a fragment provably dead (the file unmodified for a second or more) marked before the append.
//
// Where a line landed is found by reading the file's end, never from the descriptor's offset: on a network file
// system the append happens on the server, at the file's real end, while the offset the kernel keeps follows
// its own, possibly stale, idea of the file's size. A mark is read back to see that it landed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "posix/PosixFile.h"

// Opens the file at `path` for appending, creating it unless `create` is false, without blocking. A regular file is
// opened for reading too, so that the look behind a line goes through the same descriptor (and because some network
// file system clients refuse every write-only append); one this process may only write, and anything else (a FIFO,
// which must fail without a reader, and of which this process must never become a reader), write-only. Empty on
// failure, errno set. `opened`, when given, receives the opened file's status when it is a regular file opened for
// reading too (st_mode 0 otherwise), so that the first append needs no fstat of its own.
UniqueFd OpenForAppending(const std::string& path, bool create = true, struct stat* opened = nullptr) noexcept;

class LineAppender {
public:
    // The calendar clock, in seconds since the epoch: how old the file's last change is.
    using Clock = std::function<double()>;
    // One write(2) to the appending descriptor. Tests stand in with it for a file system on which an append
    // lands elsewhere than the descriptor's offset says.
    using Write = std::function<ssize_t(int fd, const char* bytes, std::size_t size)>;
    explicit LineAppender(Clock now, Write write = {});

    // Appends `line`, its line end included, through `fd`, which appends to the file at `path`. Gives 0, or the
    // errno of a failure; the line then counts as not written and nothing of it can be read. `status`, when
    // given, is the file's status taken just before (by fstat, or by stat of the path once it is known to name
    // the file `fd` appends to), and spares the fstat.
    int Append(int fd, const std::string& path, std::string_view line, const struct stat* status = nullptr);
    // The file appended to next is another one than before: where the last line ended says nothing of it.
    void Forget() noexcept { m_lastLineEnd = -1; }
    // Where the last line appended whole ended in the file, as read there; -1 when that is not known.
    std::int64_t LastLineEnd() const noexcept { return m_lastLineEnd; }

private:
    // What a look at the file's end before the append found: an unfinished line there (its start, and the
    // file's size then), whether it was marked already, and the descriptor to mend through.
    struct Ending {
        std::int64_t before = -1;  // the file's size before the append, as seen
        std::int64_t size = -1;
        std::int64_t unfinished = -1;
        bool marked = false;
        UniqueFd mender;
    };
    Ending LookAtTheEnd(int fd, const std::string& path, const struct stat* status);
    // Whether `line` landed just where this appender's last line ended, seen by one read behind it.
    bool LandedBehindTheLast(int fd, std::string_view line, const Ending& ending) const;
    // One write of `line`; a fragment is made unreadable when it went in only part-way.
    int WriteOnce(int fd, const std::string& path, std::string_view line);
    // After `line` was appended: when it was glued onto an unfinished line, makes that line unreadable and
    // appends `line` again, whole.
    int MendGluedLine(int fd, const std::string& path, std::string_view line, const Ending& ending);
    ssize_t WriteBytes(int fd, std::string_view bytes);

    Clock m_now;
    Write m_write;
    // Where this appender's last whole line ended in the file, or -1: a line that lands exactly there, or a
    // file that still ends there, needs no look.
    std::int64_t m_lastLineEnd = -1;
};
