// SinkList: the registered event sinks, which it does not own. A sink's cookie is the index of its slot;
// removing a sink empties its slot and moves no other, a new sink takes the lowest empty slot before the
// list grows, and the list shrinks only when it is cleared. Sinks are called by slot index, with the number
// of slots read afresh after every call, so a sink may Advise or Unadvise from inside OnMessage. Each slot
// remembers the highest message Id its sink has heard, so that no sink hears a message twice or an older
// one after a newer (and a sink that resumes after an Id hears nothing up to it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CommunicationManager/LXCommunicationManager.h"

// One message as the sinks receive it; the texts stay the caller's and are valid for the call only.
struct SinkMessage {
    std::int32_t id;
    LONG type;
    BSTR text1;
    BSTR text2;
};

class SinkList {
public:
    // Places `sink`, which has heard every message up to `heard` (0: none), in the lowest empty slot, or a
    // new one; returns its cookie. A sink that answers ILXCommunicationEvents2 is called through that, with
    // each message's Id; the answer is released at once, since the list holds no reference.
    LONG Add(ILXCommunicationEvents* sink, std::int32_t heard = 0);
    // Empties the cookie's slot; throws E_INVALIDARG "Invalid communication event sink cookie." for a
    // negative cookie, one past the slots, or an empty slot.
    void Remove(LONG cookie);
    // Empties the cookie's slot if it still holds the registration `Add` made there as `registration`.
    void Withdraw(LONG cookie, std::uint64_t registration) noexcept;
    // Drops every slot; no sink is called or released.
    void Clear() noexcept { m_slots.clear(); }

    // Calls, in slot order, every sink that has not heard `message`'s Id or a higher one. A failing sink
    // ends the walk by throwing the failure; it counts as having heard the message.
    void Broadcast(const SinkMessage& message);
    // The same for the one sink in `cookie`'s slot, if that slot still holds `registration`.
    void DeliverTo(LONG cookie, std::uint64_t registration, const SinkMessage& message);

    std::size_t Size() const noexcept { return m_slots.size(); }
    // The sink in a slot, null for an empty one.
    ILXCommunicationEvents* At(std::size_t slot) const noexcept { return m_slots[slot].sink; }
    // What names one registration of a sink in a slot; a slot reused by a later Add has another.
    std::uint64_t Registration(LONG cookie) const noexcept {
        return m_slots[static_cast<std::size_t>(cookie)].registration;
    }

private:
    struct Slot {
        ILXCommunicationEvents* sink;
        ILXCommunicationEvents2* withIds;  // the same sink's face that takes Ids, or null
        std::uint64_t registration;
        std::int32_t heard;  // the highest Id this sink has been given
    };
    static void Call(Slot& slot, const SinkMessage& message);

    std::vector<Slot> m_slots;
    std::uint64_t m_registrations = 0;
};
