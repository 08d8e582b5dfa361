#include <fcntl.h>

#include <cerrno>
#include <limits>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "CommunicationManager/messaging/FileDescriptor.h"
#include "kap/KapFormat.h"

namespace {

// Writes all of `text`; a write cut short by a signal goes on. False on any failure.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

HRESULT CLXCommunicationManager::WriteMessage(LONG type, BSTR text1, BSTR text2) {
    return Guarded([&] {
        if (m_outgoingCount == std::numeric_limits<std::int32_t>::max())
            throw KapResult(E_UNEXPECTED,
                            "No message number left: this object has already numbered 2147483647 messages.");
        // The number is used up first, whatever fails afterwards (copying the texts included).
        const std::int32_t id = ++m_outgoingCount;
        const CommunicationMessage message(id, type, KapBSTR::FromBStr(text1), KapBSTR::FromBStr(text2));
        AppendMessageToFile(message);
        return S_OK;
    });
}

void CLXCommunicationManager::AppendMessageToFile(const CommunicationMessage& message) {
    const std::string& path = GetWritePath();
    // Appending writes land at the end of the file whoever else appends; one write per line keeps lines whole.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!file) throw KapResult(E_UNEXPECTED, KapFormat("Unable to open message file\n %1.") << path);
    std::string line;
    if (!AppendMessageLine(line, message)) return;  // no keyword for this type: nothing to write
    const bool written = WriteAll(file.Get(), line);
    if (!file.Close() || !written)
        throw KapResult(E_UNEXPECTED, KapFormat("Unable to write message file\n %1.") << path);
}
