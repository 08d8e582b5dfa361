#include "CommunicationManager/events/MessageDelivery.h"

#include <algorithm>
#include <exception>

#include "CommunicationManager/events/DeliveryText.h"

namespace {

// The texts of one message after another, converted for the sinks in buffers that are reused.
class SinkTexts {
public:
    [[gnu::always_inline]] SinkMessage Load(const MessageLineFields& message) {
        return {message.id, message.type, m_text1.Load(message.text1), m_text2.Load(message.text2)};
    }

private:
    DeliveryText m_text1, m_text2;
};

}  // namespace

// Counts a delivery under way for its length; the last to end forgets the Id being broadcast.
class MessageDelivery::DeliveryScope {
public:
    explicit DeliveryScope(MessageDelivery& delivery) noexcept
        : m_deliveries(delivery.m_deliveries), m_broadcastId(delivery.m_broadcastId) {
        ++m_deliveries;
    }
    ~DeliveryScope() {
        if (--m_deliveries == 0) m_broadcastId = 0;
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    int& m_deliveries;
    std::int32_t& m_broadcastId;
};

void MessageDelivery::ReadAndDeliver() {
    const DeliveryScope delivery(*this);
    SinkTexts texts;
    IncomingChannel::Reading reading = m_incoming.ReadNew();
    std::exception_ptr failure;
    while (const MessageLineFields* message = reading.Next()) {
        if (failure) continue;
        try {
            BroadcastMessage(texts.Load(*message));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    reading.Complete();
    if (failure) std::rethrow_exception(failure);
}

void MessageDelivery::Advise(ILXCommunicationEvents* sink, std::optional<std::int32_t> resumeAfter, LONG* cookie) {
    const LONG previous = *cookie;
    // The sink counts as having heard everything up to the Id it resumes after: no delivery gives it those.
    const LONG added = m_sinks.Add(sink, resumeAfter.value_or(0));
    const std::uint64_t registration = m_sinks.Registration(added);
    *cookie = added;
    try {
        ReplayMessages(added, resumeAfter);
    } catch (...) {
        // The caller may now free its sink.
        m_sinks.Withdraw(added, registration);
        *cookie = previous;
        throw;
    }
}

void MessageDelivery::BroadcastMessage(const SinkMessage& message) {
    m_broadcastId = message.id;
    m_sinks.Broadcast(message);
}

void MessageDelivery::ReplayMessages(LONG cookie, std::optional<std::int32_t> resumeAfter) {
    const std::uint64_t registration = m_sinks.Registration(cookie);
    SinkTexts texts;
    IncomingChannel::Reading reading = m_incoming.ReadFromStart(resumeAfter);
    if (Delivering()) {
        // Only what was taken in, or is being broadcast: the delivery under way brings the rest. Nothing is
        // taken in.
        const std::int32_t limit = std::max(m_incoming.LastIncomingId(), m_broadcastId);
        while (const MessageLineFields* message = reading.Next()) {
            if (message->id > limit) break;
            m_sinks.DeliverTo(cookie, registration, texts.Load(*message));
        }
        return;
    }
    const DeliveryScope delivery(*this);
    // What was taken in already goes to the new sink alone; everything newer to every sink, the new one
    // included. A failure ends the replay, and nothing it read is taken in.
    const std::int32_t takenIn = m_incoming.LastIncomingId();
    while (const MessageLineFields* message = reading.Next()) {
        if (message->id <= takenIn)
            m_sinks.DeliverTo(cookie, registration, texts.Load(*message));
        else
            BroadcastMessage(texts.Load(*message));
    }
    reading.Complete();
}
