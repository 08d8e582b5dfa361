#include "CommunicationManager/messaging/OutgoingChannel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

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
    std::string line;
    const bool hasKeyword = AppendMessageLine(line, message);
    // Readers skip longer lines: such a message would never arrive.
    if (line.size() > kMaxMessageLineBytes)
        throw KapResult(E_INVALIDARG, KapFormat("The message is too long: a message line holds at most %1 bytes.")
                                          << std::to_string(kMaxMessageLineBytes));
    const std::string& path = GetWritePath();
    // Appending writes land at the end of the file whoever else appends; one write per line keeps lines whole.
    // Read access lets the last byte be looked at; a file this process may only write is still written.
    // Opened without blocking, so that a FIFO without a reader fails like any file that cannot be opened.
    constexpr int kAppend = O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC;
    UniqueFd file = OpenFile(path.c_str(), O_RDWR | kAppend, 0666);
    if (!file && errno == EACCES) file = OpenFile(path.c_str(), O_WRONLY | kAppend, 0666);
    // Read access would make this process a FIFO's reader: anything but a regular file is opened for
    // writing only.
    struct stat status {};
    const bool regular = file && ::fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode);
    if (file && !regular) {
        file.Close();  // first: while it is open, this process is the FIFO's reader
        file = OpenFile(path.c_str(), O_WRONLY | kAppend, 0666);
    }
    if (!file) throw KapResult(E_UNEXPECTED, KapFormat("Unable to open message file\n %1.") << path);
    if (!hasKeyword) return;  // no keyword for this type: nothing to write
    // A line that an earlier write left unfinished (a full disk, a size limit) must not swallow this message.
    // Whether the file's last byte ends a line can only be told after appending: before, another writer's
    // append may still be under way and look unfinished. Appends to a regular file are serialised, so the
    // byte just before this line is final once the line is written. When it is not a line feed, the line was
    // glued onto an unfinished one and is appended again, whole. Behind this object's own last line no look
    // is needed.
    bool written = WriteAll(file.Get(), line);
    FileEnd end{};
    if (written && regular) {
        end = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
               static_cast<std::int64_t>(::lseek(file.Get(), 0, SEEK_CUR))};
        const std::int64_t start = end.size - static_cast<std::int64_t>(line.size());
        const bool behindOwnLine =
            end.device == m_lastLineEnd.device && end.inode == m_lastLineEnd.inode && start == m_lastLineEnd.size;
        char before = '\n';
        if (start > 0 && !behindOwnLine && ReadFileAt(file.Get(), &before, 1, start - 1) == 1 && before != '\n') {
            written = WriteAll(file.Get(), line);
            end.size = ::lseek(file.Get(), 0, SEEK_CUR);
        }
    }
    m_lastLineEnd = written && end.size >= 0 ? end : FileEnd{};
    if (!file.Close() || !written)
        throw KapResult(E_UNEXPECTED, KapFormat("Unable to write message file\n %1.") << path);
}
