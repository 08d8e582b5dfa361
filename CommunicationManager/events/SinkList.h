// SinkList: the registered event sinks, which it does not own. A sink's cookie is the index of its slot;
// removing a sink empties its slot and moves no other, a new sink takes the lowest empty slot before the
// list grows, and the list shrinks only when it is cleared. Sinks are called by slot index, with the number
// of slots read afresh after every call, so a sink may Advise or Unadvise from inside OnMessage.
#pragma once

#include <cstddef>
#include <vector>

#include "CommunicationManager/LXCommunicationManager.h"

// One message as the sinks receive it; the texts stay the caller's and are valid for the call only.
struct SinkMessage {
    LONG type;
    BSTR text1;
    BSTR text2;
};

class SinkList {
public:
    // Places `sink` in the lowest empty slot, or a new one, and returns its cookie.
    LONG Add(ILXCommunicationEvents* sink);
    // Empties the cookie's slot; throws E_INVALIDARG "Invalid communication event sink cookie." for a
    // negative cookie, one past the slots, or an empty slot.
    void Remove(LONG cookie);
    // Drops every slot; no sink is called or released.
    void Clear() noexcept { m_slots.clear(); }

    // Calls every sink in slot order with `message`. A failing sink ends the walk by throwing the failure.
    void Broadcast(const SinkMessage& message);
    // Calls the sink in `cookie`'s slot alone, if that slot still holds `sink`; a failure is thrown.
    void DeliverTo(LONG cookie, ILXCommunicationEvents* sink, const SinkMessage& message);

    std::size_t Size() const noexcept { return m_slots.size(); }
    // The sink in a slot, null for an empty one.
    ILXCommunicationEvents* At(std::size_t slot) const noexcept { return m_slots[slot]; }

private:
    static void Call(ILXCommunicationEvents* sink, const SinkMessage& message);

    std::vector<ILXCommunicationEvents*> m_slots;
};
