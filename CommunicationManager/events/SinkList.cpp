#include "CommunicationManager/events/SinkList.h"

#include "kap/KapResult.h"

LONG SinkList::Add(ILXCommunicationEvents* sink) {
    for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
        if (!m_slots[slot]) {
            m_slots[slot] = sink;
            return static_cast<LONG>(slot);
        }
    }
    m_slots.push_back(sink);
    return static_cast<LONG>(m_slots.size() - 1);
}

void SinkList::Remove(LONG cookie) {
    if (cookie < 0 || static_cast<std::size_t>(cookie) >= m_slots.size() || !m_slots[cookie])
        throw KapResult(E_INVALIDARG, "Invalid communication event sink cookie.");
    m_slots[cookie] = nullptr;  // the slot stays, so no other cookie moves
}

void SinkList::Call(ILXCommunicationEvents* sink, const SinkMessage& message) {
    const HRESULT result = sink->OnMessage(message.type, message.text1, message.text2);
    if (result != S_OK) KapCheck(result);
}

void SinkList::Broadcast(const SinkMessage& message) {
    // By index, with the slot count read after every call: appending may move the list's storage.
    for (std::size_t slot = 0; slot < m_slots.size(); ++slot)
        if (ILXCommunicationEvents* sink = m_slots[slot]) Call(sink, message);
}

void SinkList::DeliverTo(LONG cookie, ILXCommunicationEvents* sink, const SinkMessage& message) {
    const auto slot = static_cast<std::size_t>(cookie);
    // A sink that left its slot (Unadvise from inside OnMessage) may be gone: it is not called again.
    if (slot < m_slots.size() && m_slots[slot] == sink) Call(sink, message);
}
