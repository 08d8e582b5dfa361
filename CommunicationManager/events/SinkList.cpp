#include "CommunicationManager/events/SinkList.h"

#include "com/ErrorInfo.h"
#include "kap/KapResult.h"

LONG SinkList::Add(ILXCommunicationEvents* sink, std::int32_t heard) {
    ILXCommunicationEvents2* withIds = nullptr;
    if (sink->QueryInterface(IID_ILXCommunicationEvents2, reinterpret_cast<void**>(&withIds)) == S_OK && withIds)
        withIds->Release();
    else
        withIds = nullptr;
    const Slot added{sink, withIds, ++m_registrations, heard};
    for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
        if (!m_slots[slot].sink) {
            m_slots[slot] = added;
            return static_cast<LONG>(slot);
        }
    }
    m_slots.push_back(added);
    return static_cast<LONG>(m_slots.size() - 1);
}

void SinkList::Remove(LONG cookie) {
    if (cookie < 0 || static_cast<std::size_t>(cookie) >= m_slots.size() || !m_slots[cookie].sink)
        throw KapResult(E_INVALIDARG, "Invalid communication event sink cookie.");
    m_slots[cookie].sink = nullptr;  // the slot stays, so no other cookie moves
}

void SinkList::Withdraw(LONG cookie, std::uint64_t registration) noexcept {
    const auto slot = static_cast<std::size_t>(cookie);
    if (slot < m_slots.size() && m_slots[slot].sink && m_slots[slot].registration == registration)
        m_slots[slot].sink = nullptr;
}

// Inlined into both walks: it is the one call every delivery makes per sink.
[[gnu::always_inline]] inline void SinkList::Call(Slot& slot, const SinkMessage& message) {
    // Marked before the call: a sink that calls back into the component has heard this message already.
    slot.heard = message.id;
    // Error info left on the thread by an earlier call must not become this sink's failure description.
    ClearErrorInfo();
    const HRESULT result = slot.withIds
                               ? slot.withIds->OnMessageWithId(message.id, message.type, message.text1, message.text2)
                               : slot.sink->OnMessage(message.type, message.text1, message.text2);
    if (result != S_OK) KapThrowIfFailed(result);
}

void SinkList::Broadcast(const SinkMessage& message) {
    // By index, with the slot count read after every call: appending may move the list's storage.
    for (std::size_t slot = 0; slot < m_slots.size(); ++slot)
        if (m_slots[slot].sink && m_slots[slot].heard < message.id) Call(m_slots[slot], message);
}

void SinkList::DeliverTo(LONG cookie, std::uint64_t registration, const SinkMessage& message) {
    const auto slot = static_cast<std::size_t>(cookie);
    // A sink that left its slot (Unadvise from inside OnMessage) may be gone: it is not called again.
    if (slot < m_slots.size() && m_slots[slot].sink && m_slots[slot].registration == registration &&
        m_slots[slot].heard < message.id)
        Call(m_slots[slot], message);
}
