#include "CommunicationManager/messaging/LineAppender.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "CommunicationManager/messaging/TornLine.h"
#include "posix/Trace.h"

namespace {

// How long a file's last change must lie back for a fragment at its end to count as dead.
constexpr double kDeadAfterSeconds = 1;

// A second descriptor on the regular file that `writer` appends to, opened with `flags` (never appending): to
// look behind a line and to mark a torn one. Empty when the file is not a regular one, cannot be opened so,
// or is no longer the file at `path`.
UniqueFd OpenForMending(int writer, const std::string& path, int flags) {
    struct stat writerStatus {};
    if (::fstat(writer, &writerStatus) != 0 || !S_ISREG(writerStatus.st_mode)) return {};
    UniqueFd mender = OpenFile(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    struct stat menderStatus {};
    if (!mender || ::fstat(mender.Get(), &menderStatus) != 0 || menderStatus.st_dev != writerStatus.st_dev ||
        menderStatus.st_ino != writerStatus.st_ino)
        return {};
    return mender;
}

// Marks the line starting at `at` through `mender`, and says so when tracing.
void Mark(int mender, const std::string& path, std::int64_t at, std::string_view what) {
    const bool marked = MarkLineUnreadable(mender, at);
    if (TraceEnabled())
        TraceLine(path + ": byte " + std::to_string(at) + ": " + (marked ? "marked " : "could not mark ") +
                  std::string(what));
}

}  // namespace

UniqueFd OpenForAppending(const std::string& path) noexcept {
    return OpenFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
}

LineAppender::LineAppender(Clock now) : m_now(std::move(now)) {}

int LineAppender::Append(int fd, const std::string& path, std::string_view line) {
    Ending ending = LookAtTheEnd(fd, path);
    int error = WriteOnce(fd, path, line);
    if (error == 0) error = MendGluedLine(fd, path, line, ending);
    if (error != 0) m_lastLineEnd = -1;
    return error;
}

// Only a file that does not end where this appender's last line did is looked at: the usual case costs one
// fstat. An unfinished line found there is made ready to be marked at once should the line be glued onto it,
// and is marked now when the file's last change is a second old or more.
LineAppender::Ending LineAppender::LookAtTheEnd(int fd, const std::string& path) {
    Ending ending;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0 || status.st_size == m_lastLineEnd)
        return ending;
    ending.mender = OpenForMending(fd, path, O_RDWR);
    char last = '\n';
    if (!ending.mender || ReadFileAt(ending.mender.Get(), &last, 1, status.st_size - 1) != 1 || last == '\n')
        return ending;
    const std::optional<std::int64_t> start = FindLineStart(ending.mender.Get(), status.st_size);
    if (!start) return ending;
    ending.size = status.st_size;
    ending.unfinished = *start;
    const double changed = static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec * 1e-9;
    if (m_now() - changed >= kDeadAfterSeconds) {
        Mark(ending.mender.Get(), path, *start, "a dead unfinished line before appending");
        ending.marked = true;
    }
    return ending;
}

// A write cut short gives no reason, and trying the rest to learn it could land behind another writer's line.
// Only a file-size limit or a full disk cut a write to a regular file short.
int LineAppender::WriteOnce(int fd, const std::string& path, std::string_view line) {
    ssize_t written;
    do written = ::write(fd, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size())) return 0;
    if (written < 0) return errno;
    const std::int64_t end = ::lseek(fd, 0, SEEK_CUR);
    rlimit limit{};
    const int error = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                              end >= static_cast<std::int64_t>(limit.rlim_cur)
                          ? EFBIG
                          : ENOSPC;
    if (written > 0 && end >= written) {
        // The part that went in may be glued onto an unfinished line: the line it is part of is marked, from
        // its start. Where the file cannot be read back, the part itself is.
        const std::int64_t part = end - written;
        UniqueFd mender = OpenForMending(fd, path, O_RDWR);
        std::optional<std::int64_t> start;
        if (mender) start = FindLineStart(mender.Get(), part);
        if (!mender) mender = OpenForMending(fd, path, O_WRONLY);
        if (mender) Mark(mender.Get(), path, start.value_or(part), "the part of a line that a cut write left");
    }
    return error;
}

// The usual case costs one lseek: the line landed exactly where this appender's own last line ended, so
// nothing can stand between them and no look is needed. A line that landed just behind the unfinished line
// found before the append was glued onto it: that line is marked at once, with nothing more to read, so
// that a reader has the least time to meet the glued line whole.
int LineAppender::MendGluedLine(int fd, const std::string& path, std::string_view line, const Ending& ending) {
    // Where this line ended; a FIFO cannot tell, a device stands at 0.
    const std::int64_t end = ::lseek(fd, 0, SEEK_CUR);
    const std::int64_t start = end - static_cast<std::int64_t>(line.size());
    if (end < 0 || start <= 0 || start == std::exchange(m_lastLineEnd, end)) {
        m_lastLineEnd = end;
        return 0;
    }
    if (ending.unfinished >= 0 && start == ending.size) {
        if (!ending.marked) Mark(ending.mender.Get(), path, ending.unfinished, "a line glued onto an unfinished one");
    } else {
        // The descriptor only appends: the look and the mark go through one of their own, which needs read
        // access. A file this process may only write cannot be looked at, and is left as it is.
        UniqueFd opened;
        const int mender = ending.mender ? ending.mender.Get() : (opened = OpenForMending(fd, path, O_RDWR)).Get();
        char before = '\n';
        if (mender < 0 || ReadFileAt(mender, &before, 1, start - 1) != 1 || before == '\n') return 0;
        if (const std::optional<std::int64_t> gluedStart = FindLineStart(mender, start))
            Mark(mender, path, *gluedStart, "a line glued onto an unfinished one");
    }
    m_lastLineEnd = -1;
    if (const int error = WriteOnce(fd, path, line)) return error;
    m_lastLineEnd = ::lseek(fd, 0, SEEK_CUR);
    return 0;
}
