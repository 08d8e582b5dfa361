#include "CommunicationManager/messaging/OutgoingChannel.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "CommunicationManager/messaging/CommunicationMessage.h"
#include "kap/KapFormat.h"
#include "kap/KapResult.h"
#include "posix/PosixFile.h"

OutgoingChannel::OutgoingChannel(MessageFileLocations& files, LineAppender::Clock now, std::int32_t postedBefore)
    : m_files(files), m_appender(std::move(now)), m_outgoingCount(postedBefore) {}

const std::string& OutgoingChannel::GetWritePath() { return m_files.Path(MessageFile::Outgoing); }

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
    UniqueFd file = OpenForAppending(path);
    if (!file) throw KapResult(E_UNEXPECTED, KapFormat("Unable to open message file\n %1.") << path);
    if (!hasKeyword) return;  // no keyword for this type: nothing to write
    const int error = m_appender.Append(file.Get(), path, line);
    if (!file.Close() || error != 0) {
        KapResult failure(E_UNEXPECTED, KapFormat("Unable to write message file\n %1.") << path);
        if (error != 0) errno = error;  // for a host that reports the reason
        throw failure;
    }
}
