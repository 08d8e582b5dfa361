/*
 * Takes the lines appended to the incoming file in as messages and passes them to
 * BroadcastMessages. The caller's read position and last Id move on with the reading, so a later
 * call goes on where this one stopped.
 */
#include <fcntl.h>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "CommunicationManager/messaging/FileDescriptor.h"
#include "kap/KapClock.h"

HRESULT CLXCommunicationManager::ProcessIncomingMessages() {
    return Guarded([&] {
        IncomingMessages messages;
        ReadIncomingMessages(messages, m_readPosition, m_lastIncomingId, false);
        BroadcastMessages(messages.begin(), messages.end());
        return S_OK;
    });
}

// Any change of the clock's value makes a poll due, a step backwards included.
bool CLXCommunicationManager::IsPollDue() const { return KapTimeNow() != m_lastPollTime; }

void CLXCommunicationManager::ReadIncomingMessages(IncomingMessages& messages, IncomingReadPosition& position,
                                                   std::int32_t& lastId, bool force) {
    if (!force && !IsPollDue()) return;
    const std::string& path = GetReadPath();
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    // A missing or unreadable file is not an error: the next call tries again at once.
    if (!file || ::fstat(file.Get(), &status) != 0) return;
    AdoptReadPosition(file.Get(), status, position);
    // With a size of 500 and an offset of 420, 80 bytes are read; whatever is appended after the
    // fstat waits for a later call.
    const std::int64_t appended = static_cast<std::int64_t>(status.st_size) - position.offset;
    if (appended > 0) {
        ReadCompleteLines(file.Get(), position.offset, appended, [&](std::string_view line) {
            const MessageLineFields fields = SplitMessageLine(line);
            // Only messages newer than everything taken in count; the type plays no part.
            if (!fields.Valid() || fields.id <= lastId) return;
            messages.Append(fields.id, fields.type, fields.text1, fields.text2);
            // Moved on inside the loop, so repeated or lower Ids within one read are dropped too:
            // from 4, the Ids 5, 7, 6 give 5 and 7.
            lastId = fields.id;
        });
    }
    file.Close();
    // A forced read sets this too, so an unforced one at the same clock value returns early.
    m_lastPollTime = KapTimeNow();
}
