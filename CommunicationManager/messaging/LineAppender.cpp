#include "CommunicationManager/messaging/LineAppender.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "CommunicationManager/messaging/MessageFormat.h"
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

// Marks the line starting at `at` through `mender`, and says so when tracing. False when the mark did not
// land there.
bool Mark(int mender, const std::string& path, std::int64_t at, std::string_view what) {
    const bool marked = MarkLineUnreadable(mender, at);
    if (TraceEnabled())
        TraceLine(path + ": byte " + std::to_string(at) + ": " + (marked ? "marked " : "could not mark ") +
                  std::string(what));
    return marked;
}

// How far back from the file's end its own bytes are looked for at first (others may have appended behind
// them), and at most; and how much is read at most to reach the end.
constexpr std::int64_t kLookBehind = 256;
constexpr std::int64_t kMostLookBehind = static_cast<std::int64_t>(kMaxMessageLineBytes);
constexpr std::size_t kMostTail = 8 * kMaxMessageLineBytes;

// Where `bytes`, just appended to the file that `reader` reads, end: behind their last occurrence near the
// file's end, read up to where reading stops, since the size fstat gives may lag behind an append made on a
// server. -1 when they are not found there or the file cannot be read.
std::int64_t FindAppended(int reader, std::string_view bytes) {
    struct stat status {};
    if (bytes.empty() || ::fstat(reader, &status) != 0) return -1;
    const auto length = static_cast<std::int64_t>(bytes.size());
    std::string tail;
    char block[65536];
    for (std::int64_t behind = kLookBehind;; behind *= 16) {
        const std::int64_t from = std::max<std::int64_t>(0, status.st_size - length - behind);
        tail.clear();
        for (std::int64_t at = from; tail.size() < kMostTail;) {
            const ssize_t got = ReadFileAt(reader, block, sizeof block, at);
            if (got < 0) return -1;
            if (got == 0) break;
            tail.append(block, static_cast<std::size_t>(got));
            at += got;
        }
        if (const std::size_t found = tail.rfind(bytes); found != std::string::npos)
            return from + static_cast<std::int64_t>(found) + length;
        if (from == 0 || behind >= kMostLookBehind) return -1;
    }
}

// Whether the file `reader` reads holds `bytes` just before `end`; nullopt when it cannot be read.
std::optional<bool> HoldsBefore(int reader, std::string_view bytes, std::int64_t end) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (end < length) return false;
    char block[4096];
    for (std::int64_t done = 0; done < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, sizeof block));
        const ssize_t got = ReadFileAt(reader, block, want, end - length + done);
        if (got < 0) return std::nullopt;
        if (static_cast<std::size_t>(got) != want ||
            bytes.substr(static_cast<std::size_t>(done), want) != std::string_view(block, want))
            return false;
        done += got;
    }
    return true;
}

}  // namespace

UniqueFd OpenForAppending(const std::string& path, bool create, struct stat* opened) noexcept {
    if (opened) opened->st_mode = 0;
    const int flags = O_APPEND | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    struct stat before {};
    const bool regular = ::stat(path.c_str(), &before) == 0 ? S_ISREG(before.st_mode) : errno == ENOENT;
    if (regular) {
        UniqueFd file = OpenFile(path.c_str(), O_RDWR | flags, 0666);
        if (!file && errno != EACCES) return file;
        struct stat own {};
        struct stat& status = opened ? *opened : own;
        if (file && ::fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode)) return file;
        status.st_mode = 0;
        // Only to be written, or something else came in its place meanwhile.
    }
    return OpenFile(path.c_str(), O_WRONLY | flags, 0666);
}

LineAppender::LineAppender(Clock now, Write write) : m_now(std::move(now)), m_write(std::move(write)) {}

ssize_t LineAppender::WriteBytes(int fd, std::string_view bytes) {
    ssize_t written;
    do written = m_write ? m_write(fd, bytes.data(), bytes.size()) : ::write(fd, bytes.data(), bytes.size());
    while (written < 0 && errno == EINTR);
    return written;
}

int LineAppender::Append(int fd, const std::string& path, std::string_view line, const struct stat* status) {
    Ending ending = LookAtTheEnd(fd, path, status);
    int error = WriteOnce(fd, path, line);
    if (error == 0) {
        if (LandedBehindTheLast(fd, line, ending))
            m_lastLineEnd = ending.before + static_cast<std::int64_t>(line.size());
        else
            error = MendGluedLine(fd, path, line, ending);
    }
    if (error != 0) m_lastLineEnd = -1;
    return error;
}

// Only a file that does not end where this appender's last line did is looked at: the usual case costs one
// fstat, or nothing when the caller has the status. A file that ends with a line feed, read through the
// appending descriptor, needs no second descriptor. An unfinished line found there is made ready to be marked
// at once should the line be glued onto it, and is marked now when the file's last change is a second old or
// more.
LineAppender::Ending LineAppender::LookAtTheEnd(int fd, const std::string& path, const struct stat* status) {
    Ending ending;
    struct stat own {};
    if (!status) {
        if (::fstat(fd, &own) != 0) return ending;
        status = &own;
    }
    if (!S_ISREG(status->st_mode) || status->st_size == 0) return ending;
    ending.before = status->st_size;
    if (status->st_size == m_lastLineEnd) return ending;
    char last = '\n';
    if (ReadFileAt(fd, &last, 1, status->st_size - 1) == 1 && last == '\n') return ending;
    ending.mender = OpenForMending(fd, path, O_RDWR);
    if (!ending.mender || ReadFileAt(ending.mender.Get(), &last, 1, status->st_size - 1) != 1 || last == '\n')
        return ending;
    const std::optional<std::int64_t> start = FindLineStart(ending.mender.Get(), status->st_size);
    if (!start) return ending;
    ending.size = status->st_size;
    ending.unfinished = *start;
    const double changed = static_cast<double>(status->st_mtim.tv_sec) + status->st_mtim.tv_nsec * 1e-9;
    if (m_now() - changed >= kDeadAfterSeconds)
        ending.marked = Mark(ending.mender.Get(), path, *start, "a dead unfinished line before appending");
    return ending;
}

// The usual case: the file ended where this appender's last line did, and one read from there through the
// appending descriptor finds exactly the line and then the file's end. The line went in at that end or
// behind it, so it stands just there: nothing can stand between the two lines, and no look is needed. A file
// that grew meanwhile, or a descriptor that does not read, is left to MendGluedLine.
bool LineAppender::LandedBehindTheLast(int fd, std::string_view line, const Ending& ending) const {
    char block[4096];
    if (ending.before < 0 || ending.before != m_lastLineEnd || line.size() >= sizeof block) return false;
    const ssize_t got = ReadFileAt(fd, block, line.size() + 1, ending.before);
    return got == static_cast<ssize_t>(line.size()) && line == std::string_view(block, line.size());
}

// A write cut short gives no reason, and trying the rest to learn it could land behind another writer's line.
// Only a file-size limit or a full disk cut a write to a regular file short.
int LineAppender::WriteOnce(int fd, const std::string& path, std::string_view line) {
    const ssize_t written = WriteBytes(fd, line);
    if (written == static_cast<ssize_t>(line.size())) return 0;
    if (written < 0) return errno;
    // Where the part went in is read from the file's end where it can be, else taken from the offset.
    UniqueFd mender = OpenForMending(fd, path, O_RDWR);
    std::int64_t end = mender ? FindAppended(mender.Get(), line.substr(0, static_cast<std::size_t>(written))) : -1;
    if (end < 0) end = ::lseek(fd, 0, SEEK_CUR);
    rlimit limit{};
    const int error = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                              end >= static_cast<std::int64_t>(limit.rlim_cur)
                          ? EFBIG
                          : ENOSPC;
    if (written > 0 && end >= written) {
        // The part that went in may be glued onto an unfinished line: the line it is part of is marked, from
        // its start. Where the file cannot be read back, the part itself is.
        const std::int64_t part = end - written;
        std::optional<std::int64_t> start;
        if (mender) start = FindLineStart(mender.Get(), part);
        if (!mender) mender = OpenForMending(fd, path, O_WRONLY);
        if (mender) Mark(mender.Get(), path, start.value_or(part), "the part of a line that a cut write left");
    }
    return error;
}

// The usual case costs one lseek and one read of the line just before the offset: the line landed exactly where
// this appender's own last line ended, so nothing can stand between them and no look is needed. A line that
// landed just behind the unfinished line found before the append was glued onto it: that line is marked at
// once, with nothing more to read, so that a reader has the least time to meet the glued line whole. A mark
// that does not land fails the append: the line glued on stays as it was, and appending it again could
// deliver it twice.
int LineAppender::MendGluedLine(int fd, const std::string& path, std::string_view line, const Ending& ending) {
    // Where the offset says the line ended; a FIFO has none, a device stands at 0: no line before either.
    const std::int64_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset <= 0) return 0;
    // The look goes through the appending descriptor where it reads too; the mark never does, since an
    // appending descriptor writes at the end whatever offset it is given. A file this process may only
    // write cannot be looked at, and is left as it is.
    UniqueFd opened;
    int mender = ending.mender ? ending.mender.Get() : -1;
    const auto openMender = [&] {
        if (mender < 0) mender = (opened = OpenForMending(fd, path, O_RDWR)).Get();
        return mender;
    };
    int reader = mender >= 0 ? mender : fd;
    std::optional<bool> there = HoldsBefore(reader, line, offset);
    if (!there && reader == fd && openMender() >= 0) there = HoldsBefore(reader = mender, line, offset);
    if (!there) {
        m_lastLineEnd = -1;
        return 0;
    }
    // The offset is trusted once the file holds the line just before it; a network file system may leave it
    // behind, and then the line is looked for at the file's end.
    const std::int64_t end = *there ? offset : FindAppended(reader, line);
    const std::int64_t start = end - static_cast<std::int64_t>(line.size());
    if (end < 0 || start <= 0 || start == std::exchange(m_lastLineEnd, end)) {
        m_lastLineEnd = end;
        return 0;
    }
    bool marked = true;
    if (ending.unfinished >= 0 && start == ending.size) {
        if (!ending.marked) marked = Mark(mender, path, ending.unfinished, "a line glued onto an unfinished one");
    } else {
        char before = '\n';
        if (ReadFileAt(reader, &before, 1, start - 1) != 1 || before == '\n') return 0;
        char first = 0;
        if (const std::optional<std::int64_t> gluedStart = FindLineStart(reader, start))
            if (ReadFileAt(reader, &first, 1, *gluedStart) != 1 || first != kTornLineMark)
                marked = openMender() >= 0 && Mark(mender, path, *gluedStart, "a line glued onto an unfinished one");
    }
    m_lastLineEnd = -1;
    if (!marked) return EIO;
    if (const int error = WriteOnce(fd, path, line)) return error;
    m_lastLineEnd = FindAppended(reader, line);
    return 0;
}
