#include "CommunicationManager/CLXCommunicationManager.h"

void CLXCommunicationManager::ReplayMessages(ILXCommunicationEvents* sink) {
    // The incoming file is the only history: read it whole, with a position and last Id of its own.
    MessageList messages;
    IncomingReadPosition position;
    std::int32_t lastId = 0;
    ReadIncomingMessages(messages, position, lastId, true);
    auto next = messages.cbegin();
    // What was taken in already goes to the new sink alone, ...
    for (; next != messages.cend() && next->Id <= m_lastIncomingId; ++next)
        KapCheck(sink->OnMessage(next->Type, next->Text1, next->Text2));
    // ... then everything newer to every sink, the new one included.
    BroadcastMessages(next, messages.cend());
    if (lastId > m_lastIncomingId) {
        m_lastIncomingId = lastId;
        m_readPosition = position;
    }
}
