// MessageDelivery: the road of the incoming file's messages to the event sinks. A poll hands what is new to
// every sink; a sink that joins late first hears, alone, what was taken in before it (or only what lies above
// the Id it resumes after), then what is newer along with the others; no sink hears a message twice or an older
// one after a newer; and while a delivery is under way (a sink calling back), nothing new is read. It holds the
// delivery state only: the sink list and the incoming channel are the component object's, which calls this once
// per message road on its one admitted thread.
#pragma once

#include <cstdint>
#include <optional>

#include "CommunicationManager/LXCommunicationManager.h"
#include "CommunicationManager/events/SinkList.h"
#include "CommunicationManager/messaging/IncomingChannel.h"

class MessageDelivery {
public:
    // Both outlive this object.
    MessageDelivery(SinkList& sinks, IncomingChannel& incoming) noexcept : m_sinks(sinks), m_incoming(incoming) {}
    MessageDelivery(const MessageDelivery&) = delete;
    MessageDelivery& operator=(const MessageDelivery&) = delete;

    // Whether a call that delivers to sinks is under way. A poll made meanwhile reads nothing: its lines wait
    // for the next poll made outside a delivery, so that every sink hears the messages in rising order and once.
    bool Delivering() const noexcept { return m_deliveries > 0; }

    // A poll's road: reads behind the position and hands each new message to every sink that has not heard
    // it. After a failed delivery the read goes on to the end, taking in without delivering; the failure is
    // rethrown once the read has completed.
    void ReadAndDeliver();

    // Advise's road: registers `sink`, which has heard everything up to `resumeAfter` (none without it), sets
    // `*cookie` to its cookie and brings it up to date (ReplayMessages). A failed replay has no effect: the list
    // lets go of the sink (unless it left its slot already and another sink took it), `*cookie` is as it was,
    // and the failure is rethrown.
    void Advise(ILXCommunicationEvents* sink, std::optional<std::int32_t> resumeAfter, LONG* cookie);

private:
    class DeliveryScope;

    // Brings the sink newly added under `cookie` up to date from the incoming file, then broadcasts what is
    // newer. A sink that leaves its slot during the replay hears no more of the history. Inside a delivery it
    // replays only what was taken in or is being broadcast, reading nothing new. `resumeAfter`: the sink
    // resumes after that Id, and the replay starts in the rotated files where the file does not hold what lies
    // above it.
    void ReplayMessages(LONG cookie, std::optional<std::int32_t> resumeAfter);
    // Hands one message to every sink that has not heard it.
    void BroadcastMessage(const SinkMessage& message);

    SinkList& m_sinks;
    IncomingChannel& m_incoming;
    // Calls under way that deliver to sinks.
    int m_deliveries = 0;
    // The Id of the message being broadcast, or 0: a sink that joins meanwhile has its history replayed up to
    // it, and the broadcast goes on to it with the next message.
    std::int32_t m_broadcastId = 0;
};
