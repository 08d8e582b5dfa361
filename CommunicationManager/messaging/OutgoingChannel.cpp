#include "CommunicationManager/messaging/OutgoingChannel.h"

#include <fcntl.h>

#include <limits>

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
    const std::string& path = GetWritePath();
    // Appending writes land at the end of the file whoever else appends; one write per line keeps lines whole.
    UniqueFd file = OpenFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (!file) throw KapResult(E_UNEXPECTED, KapFormat("Unable to open message file\n %1.") << path);
    std::string line;
    if (!AppendMessageLine(line, message)) return;  // no keyword for this type: nothing to write
    const bool written = WriteAll(file.Get(), line);
    if (!file.Close() || !written)
        throw KapResult(E_UNEXPECTED, KapFormat("Unable to write message file\n %1.") << path);
}
