#include "CommunicationManager/messaging/OutgoingChannel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/MessageLine.h"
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
    bool written = WriteAll(file.Get(), line);
    if (written) written = MendGluedLine(file.Get(), path, line);
    if (!written) m_lastLineEnd = -1;
    if (!file.Close() || !written)
        throw KapResult(E_UNEXPECTED, KapFormat("Unable to write message file\n %1.") << path);
}

// A line that an earlier write left unfinished (a full disk, a size limit) must not swallow this message.
// Whether the file's last byte ends a line can only be told after appending: before, another writer's append
// may still be under way and look unfinished. Appends to a regular file are serialised, so the byte just
// before this line is final once the line is written. When it is not a line feed, the line was glued onto an
// unfinished one and is appended again, whole. The usual case costs one lseek: the line landed exactly where
// this object's own last line ended, so nothing can stand between them and no look is needed.
bool OutgoingChannel::MendGluedLine(int fd, const std::string& path, std::string_view line) {
    // Where this line ended; a FIFO cannot tell, a device stands at 0.
    const std::int64_t end = ::lseek(fd, 0, SEEK_CUR);
    const std::int64_t start = end - static_cast<std::int64_t>(line.size());
    if (end < 0 || start <= 0 || start == m_lastLineEnd) {
        m_lastLineEnd = end;
        return true;
    }
    m_lastLineEnd = -1;
    struct stat writerStatus {};
    if (::fstat(fd, &writerStatus) != 0 || !S_ISREG(writerStatus.st_mode)) return true;  // no lines kept there
    m_lastLineEnd = end;
    // The descriptor writes only: the byte is read through one of its own, if this is still the same file.
    const UniqueFd reader = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat readerStatus {};
    char before = '\n';
    if (!reader || ::fstat(reader.Get(), &readerStatus) != 0 || readerStatus.st_dev != writerStatus.st_dev ||
        readerStatus.st_ino != writerStatus.st_ino || ReadFileAt(reader.Get(), &before, 1, start - 1) != 1 ||
        before == '\n')
        return true;
    if (!WriteAll(fd, line)) return false;
    m_lastLineEnd = ::lseek(fd, 0, SEEK_CUR);
    return true;
}
