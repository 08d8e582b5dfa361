#include "CommunicationManager/messaging/OutgoingChannel.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <utility>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/MessageLine.h"
#include "CommunicationManager/messaging/TornLine.h"
#include "kap/KapFormat.h"
#include "kap/KapResult.h"
#include "posix/PosixFile.h"

OutgoingChannel::OutgoingChannel(Locate locate, std::int32_t postedBefore)
    : m_locate(std::move(locate)), m_outgoingCount(postedBefore) {}

const std::string& OutgoingChannel::GetWritePath() {
    if (m_writePath.empty()) m_writePath = m_locate();
    return m_writePath;
}

void OutgoingChannel::Post(LONG type, BSTR text1, BSTR text2) {
    if (m_outgoingCount == std::numeric_limits<std::int32_t>::max())
        throw KapResult(E_UNEXPECTED, "No message number left: this object has already numbered 2147483647 messages.");
    // The number is used up first, whatever fails afterwards (copying the texts included).
    const std::int32_t id = ++m_outgoingCount;
    const CommunicationMessage message(id, type, KapBSTR::FromBStr(text1), KapBSTR::FromBStr(text2));
    // Made in a buffer kept for its capacity: one for ordinary lines, never the 1 MiB of the longest.
    std::string& line = m_line;
    line.clear();
    if (line.capacity() > kKeptLineCapacity) line.shrink_to_fit();
    const bool hasKeyword = AppendMessageLine(line, message);
    // Readers skip longer lines: such a message would never arrive.
    if (line.size() > kMaxMessageLineBytes)
        throw KapResult(E_INVALIDARG, KapFormat("The message is too long: a message line holds at most %1 bytes.")
                                          << std::to_string(kMaxMessageLineBytes));
    const std::string& path = GetWritePath();
    // Appending writes land at the end of the file whoever else appends; one write per line keeps lines whole.
    // Opened for writing only and without blocking: a FIFO without a reader fails like any file that cannot
    // be opened, and this process never becomes a FIFO's reader.
    UniqueFd file = OpenFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (!file) throw KapResult(E_UNEXPECTED, KapFormat("Unable to open message file\n %1.") << path);
    if (!hasKeyword) return;  // no keyword for this type: nothing to write
    bool written = AppendLine(file.Get(), path, line);
    if (written) written = MendGluedLine(file.Get(), path, line);
    if (!written) m_lastLineEnd = -1;
    if (!file.Close() || !written)
        throw KapResult(E_UNEXPECTED, KapFormat("Unable to write message file\n %1.") << path);
}

namespace {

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

}  // namespace

// One write, never continued: a second write could land behind another writer's line, and the rest of a line
// read on its own can be a valid line. When only part of the line went in (a full disk, a file-size limit),
// that fragment is made unreadable at once, so that nothing glued to it later reads as a message, and the
// message counts as not written.
bool OutgoingChannel::AppendLine(int fd, const std::string& path, std::string_view line) {
    ssize_t written;
    do written = ::write(fd, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size())) return true;
    int error = errno;
    if (written >= 0) {
        // A write cut short gives no reason, and trying the rest to learn it could land behind another writer's
        // line. Only a file-size limit or a full disk cut a write to a regular file short.
        const std::int64_t end = ::lseek(fd, 0, SEEK_CUR);
        rlimit limit{};
        error = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                        end >= static_cast<std::int64_t>(limit.rlim_cur)
                    ? EFBIG
                    : ENOSPC;
        if (written > 0 && end >= written) {
            if (const UniqueFd mender = OpenForMending(fd, path, O_WRONLY))
                MarkLineUnreadable(mender.Get(), end - written);
        }
    }
    errno = error;  // for a host that reports the reason
    return false;
}

// A line that someone else left unfinished (a writer killed mid-line, or one without our care on a full disk)
// must neither swallow this message nor forge one. Whether the file's last byte ends a line can only be told
// after appending: before, another writer's append may still be under way and look unfinished. Appends to a
// regular file are serialised, so the byte just before this line is final once the line is written. When it
// is not a line feed, the line was glued onto an unfinished one: the glued line is made unreadable, then this
// line is appended again, whole. The usual case costs one lseek: the line landed exactly where this object's
// own last line ended, so nothing can stand between them and no look is needed.
bool OutgoingChannel::MendGluedLine(int fd, const std::string& path, std::string_view line) {
    // Where this line ended; a FIFO cannot tell, a device stands at 0.
    const std::int64_t end = ::lseek(fd, 0, SEEK_CUR);
    const std::int64_t start = end - static_cast<std::int64_t>(line.size());
    if (end < 0 || start <= 0 || start == std::exchange(m_lastLineEnd, end)) {
        m_lastLineEnd = end;
        return true;
    }
    // The descriptor only appends: the look and the mark go through one of their own, which needs read access.
    // A file this process may only write cannot be looked at, and is left as it is.
    const UniqueFd mender = OpenForMending(fd, path, O_RDWR);
    char before = '\n';
    if (!mender || ReadFileAt(mender.Get(), &before, 1, start - 1) != 1 || before == '\n') return true;
    if (const std::optional<std::int64_t> gluedStart = FindLineStart(mender.Get(), start))
        MarkLineUnreadable(mender.Get(), *gluedStart);
    m_lastLineEnd = -1;
    if (!AppendLine(fd, path, line)) return false;
    m_lastLineEnd = ::lseek(fd, 0, SEEK_CUR);
    return true;
}
