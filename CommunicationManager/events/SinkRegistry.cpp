/*
 * Keeps event sinks in a list in which a sink's slot index is its cookie. Advise stores the sink
 * and then calls ReplayMessages for it; Unadvise empties the slot, which a later Advise can fill
 * again.
 */
#include "CommunicationManager/CLXCommunicationManager.h"

HRESULT CLXCommunicationManager::Advise(ILXCommunicationEvents* sink, LONG* cookie) {
    return Guarded([&] {
        if (!sink) throw KapResult(E_INVALIDARG, "Zero pointer to event interface.");
        if (!cookie) throw KapResult::StandardDescription(E_POINTER);
        AddSink(sink, cookie);
        // This must follow AddSink, which writes the slot number that is passed on here.
        ReplayMessages(sink, static_cast<std::size_t>(*cookie));
        return S_OK;
    });
}

HRESULT CLXCommunicationManager::Unadvise(LONG cookie) {
    return Guarded([&] {
        RemoveSink(cookie);
        return S_OK;
    });
}

// The lowest empty slot wins: with slots A, null, C the cookie is 1, with A, B, C it is 3.
void CLXCommunicationManager::AddSink(ILXCommunicationEvents* sink, LONG* cookie) {
    for (std::size_t slot = 0; slot < m_eventSinks.size(); ++slot) {
        if (!m_eventSinks[slot]) {
            m_eventSinks[slot] = sink;
            *cookie = static_cast<LONG>(slot);
            return;
        }
    }
    // The cookie is written before the list grows.
    *cookie = static_cast<LONG>(m_eventSinks.size());
    m_eventSinks.push_back(sink);
}

void CLXCommunicationManager::RemoveSink(LONG cookie) {
    if (cookie < 0 || static_cast<std::size_t>(cookie) >= m_eventSinks.size() || !m_eventSinks[cookie])
        throw KapResult(E_INVALIDARG, "Invalid communication event sink cookie.");
    m_eventSinks[cookie] = nullptr;  // the slot stays, so no other cookie moves
}
