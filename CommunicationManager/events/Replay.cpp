#include "CommunicationManager/CLXCommunicationManager.h"

void CLXCommunicationManager::ReplayMessages(ILXCommunicationEvents* sink, std::size_t slot) {
    // The incoming file is the only history: read it whole, with a position and last Id of its own.
    IncomingMessages messages;
    IncomingReadPosition position;
    std::int32_t lastId = 0;
    ReadIncomingMessages(messages, position, lastId, true);
    auto next = messages.begin();
    // What was taken in already goes to the new sink alone, ...
    DeliveryText text1, text2;
    for (; next != messages.end(); ++next) {
        const IncomingMessages::Entry message = *next;
        if (message.id > m_lastIncomingId) break;
        // A sink that left its slot during the replay (Unadvise from inside OnMessage) may be gone: like the
        // broadcast, the replay calls only a sink still registered.
        if (slot >= m_eventSinks.size() || m_eventSinks[slot] != sink) continue;
        KapCheck(sink->OnMessage(message.type, text1.Load(message.text1), text2.Load(message.text2)));
    }
    // ... then everything newer to every sink, the new one included.
    BroadcastMessages(next, messages.end());
    if (lastId > m_lastIncomingId) {
        m_lastIncomingId = lastId;
        m_readPosition = position;
    }
}
