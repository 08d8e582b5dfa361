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
    // A line that an earlier write left unfinished (a full disk, a size limit) is ended first, in the same
    // write, so that this message is not glued onto it. A file that ends where this object's last whole
    // line left it needs no look.
    const FileEnd end{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size)};
    if (regular && end.size > 0 && !(end == m_lastLineEnd)) {
        char last = 0;
        if (ReadFileAt(file.Get(), &last, 1, end.size - 1) == 1 && last != '\n') line.insert(0, kMessageLineEnd);
    }
    const bool written = WriteAll(file.Get(), line);
    m_lastLineEnd = written && regular
                        ? FileEnd{end.device, end.inode, end.size + static_cast<std::int64_t>(line.size())}
                        : FileEnd{};
    if (!file.Close() || !written)
        throw KapResult(E_UNEXPECTED, KapFormat("Unable to write message file\n %1.") << path);
}
