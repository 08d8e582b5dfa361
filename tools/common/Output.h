// Output: a program's standard output, buffered and written with write(2), whole lines only. The owner
// appends whole lines and flushes at the points where a reader should see what came so far (after a batch,
// before a wait); it also flushes by itself once a block has gathered, so memory stays bounded.
//
// Output only ever ends after a whole line, even when a stop request or the deadline comes while a write is
// blocked. Lines are never started that cannot be finished where that can be known. To a pipe, a write only
// ever blocks, and so can be cut part-way by a signal, when the pipe has no room: into an empty pipe whole
// lines go in one write of up to its capacity, which cannot block; into one that holds something, in writes
// of whole lines of at most PIPE_BUF bytes, which the kernel takes whole or not at all, so a write
// interrupted by a signal has written nothing and the rest is dropped at a line's end. To a socket, always the
// latter. A line longer than PIPE_BUF (or a write to a terminal, or a pipe filled by another writer between
// the look and the write) can be cut by a signal part-way. After a stop request the lines buffered, and the
// rest of a line cut, still go out while the reader takes them, until kFinishSeconds after the stop's first
// wait for room; then the rest and every later write are dropped (the program is ending), and Flush tells so.
//
// A reader that has gone (EPIPE, with SIGPIPE ignored) is kept apart from other failures, which are kept with
// their errno: the program ends quietly then, as coreutils do.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "StopSignals.h"

namespace lxtext {

class Output {
public:
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    // How long after a stop what was read for the reader may still wait for the reader to take it.
    static constexpr double kFinishSeconds = 2;

    // `finishSeconds`: how long after a stop the output may still wait for its reader (kFinishSeconds).
    explicit Output(int fd, double finishSeconds = kFinishSeconds) : m_fd(fd), m_finishSeconds(finishSeconds) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
        m_pieceBytes = PIPE_BUF;
        const int capacity = S_ISFIFO(st.st_mode) ? fcntl(fd, F_GETPIPE_SZ) : -1;
        if (capacity > 0) m_pipeBytes = static_cast<std::size_t>(capacity);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Adds whole lines; false once the output has failed or stopped.
    bool Append(std::string_view lines) {
        std::string* const block = Block();
        if (!block) return false;
        *block += lines;
        return Appended();
    }

    // For a writer that makes its lines in place, with no copy between: the block to append whole lines to,
    // null once the output has failed or stopped. What is appended is taken by Appended(), which answers as
    // Append does.
    std::string* Block() noexcept { return m_error != 0 || m_cutShort ? nullptr : &m_buffer; }
    bool Appended() { return m_buffer.size() < kBlockBytes || Flush(); }

    // Writes what is buffered; false on a failure or when a stop request cut it short (now or before).
    bool Flush() {
        std::size_t done = 0;
        while (m_error == 0 && !m_cutShort && done < m_buffer.size()) {
            const bool atLineEnd = done == 0 || m_buffer[done - 1] == '\n';
            const std::string_view piece = NextPiece(done);
            // Once stopped, what was read for the reader still goes out while the reader takes it, in writes
            // that wait for room, until kFinishSeconds after the first such wait: a reader that reads loses
            // nothing and its position stays exact, and one that does not holds the stop up no longer.
            if (stopsignals::Interrupted() && !(atLineEnd && GoesInAtOnce(piece))) {
                const std::string_view span = StopSpan(done);
                const std::size_t written = WriteWhileTaken(span);
                done += written;
                if (written < span.size()) m_cutShort = true;
                continue;
            }
            const ssize_t n = write(m_fd, piece.data(), piece.size());
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR) {
                // Blocked when the deadline came: nothing more goes out, and a first look under way ends, so
                // that the program stops now rather than after reading everything without printing it.
                m_cutShort = stopsignals::DeadlineCame();
                if (m_cutShort) stopsignals::EndFirstLook();
            } else if (n < 0)
                m_error = errno;
            else
                m_error = EIO;
        }
        const bool complete = done == m_buffer.size() && !m_cutShort;
        m_buffer.clear();
        return complete;
    }

    // The reader went away while the program was idle (its wait saw POLLERR or POLLHUP on the output).
    void ReaderLeft() {
        if (m_error == 0) m_error = EPIPE;
    }

    bool Failed() const { return m_error != 0; }
    // The output failed because nobody reads it any more: no error to report.
    bool ReaderGone() const { return m_error == EPIPE; }
    // The errno of the failure.
    int Error() const { return m_error; }

private:
    // What to write next from `from`: the rest of a line begun; to a pipe or socket, the whole lines that fit
    // in the write that cannot be cut (at least one line, however long); elsewhere, all that is buffered.
    std::string_view NextPiece(std::size_t from) const {
        const std::string_view rest = std::string_view(m_buffer).substr(from);
        if (from > 0 && m_buffer[from - 1] != '\n') return rest.substr(0, LineEnd(rest));
        // What fits in the shorter piece goes whole either way: the pipe is not asked how full it is.
        if (rest.size() <= m_pieceBytes) return rest;
        const std::size_t limit = m_pipeBytes != 0 && PipeEmpty() ? m_pipeBytes : m_pieceBytes;
        if (rest.size() <= limit) return rest;
        const std::size_t lastEnd = rest.rfind('\n', limit - 1);
        return rest.substr(0, lastEnd != std::string_view::npos ? lastEnd + 1 : LineEnd(rest));
    }

    // Whether `piece`, whole lines, goes in whole without waiting: to a pipe or socket, a piece that cannot be
    // cut while there is room for it; anything else takes every write at once.
    bool GoesInAtOnce(std::string_view piece) const {
        if (m_pieceBytes == std::string::npos) return true;
        if (m_pipeBytes != 0 && piece.size() <= m_pipeBytes && PipeEmpty()) return true;
        struct pollfd pfd {
            m_fd, POLLOUT, 0
        };
        return piece.size() <= PIPE_BUF && poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) != 0;
    }

    // Nothing is waiting in the pipe to be read: all of its capacity is free.
    bool PipeEmpty() const {
        int unread = 0;
        return ioctl(m_fd, FIONREAD, &unread) == 0 && unread == 0;
    }

    // The length of `text` up to and including its first line feed (all of it without one).
    static std::size_t LineEnd(std::string_view text) {
        const std::size_t lf = text.find('\n');
        return lf == std::string_view::npos ? text.size() : lf + 1;
    }

    // What goes out next after a stop from `from`: the rest of a line begun, else whole lines of at most
    // PIPE_BUF bytes together, which a pipe takes whole, or one longer line.
    std::string_view StopSpan(std::size_t from) const {
        const std::string_view rest = std::string_view(m_buffer).substr(from);
        if (from > 0 && m_buffer[from - 1] != '\n') return rest.substr(0, LineEnd(rest));
        if (rest.size() <= PIPE_BUF) return rest;
        const std::size_t lastEnd = rest.rfind('\n', PIPE_BUF - 1);
        return rest.substr(0, lastEnd != std::string_view::npos ? lastEnd + 1 : LineEnd(rest));
    }

    // Writes `span` while the reader takes it, until m_finishSeconds after the first call that had to wait;
    // gives how much went out. Each write is of at most PIPE_BUF bytes and follows POLLOUT, so none blocks for
    // long.
    std::size_t WriteWhileTaken(std::string_view span) {
        using Clock = std::chrono::steady_clock;
        if (!m_giveUp)
            m_giveUp = Clock::now() +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_finishSeconds));
        std::size_t written = 0;
        while (written < span.size() && m_error == 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*m_giveUp - Clock::now()).count();
            if (left <= 0) break;  // the reader takes nothing: the rest stays out
            struct pollfd pfd {
                m_fd, POLLOUT, 0
            };
            const int ready = poll(&pfd, 1, static_cast<int>(left));
            if (ready < 0 && errno != EINTR) m_error = errno;
            if (ready <= 0) continue;
            if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                m_error = (pfd.revents & POLLNVAL) ? EBADF : EPIPE;
                break;
            }
            const ssize_t n =
                write(m_fd, span.data() + written, std::min<std::size_t>(span.size() - written, PIPE_BUF));
            if (n > 0)
                written += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EINTR && errno != EAGAIN)
                m_error = errno;
        }
        return written;
    }

    int m_fd;
    double m_finishSeconds;
    std::size_t m_pieceBytes = std::string::npos;  // the longest write of several lines
    std::size_t m_pipeBytes = 0;                   // a pipe's capacity, 0 for anything else
    std::string m_buffer;
    int m_error = 0;
    bool m_cutShort = false;
    std::optional<std::chrono::steady_clock::time_point> m_giveUp;  // the end of writing after a stop
};

// Appends `value` in decimal.
inline void AppendDecimal(std::string& out, long long value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end.ptr);
}

}  // namespace lxtext
