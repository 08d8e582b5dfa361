// SinkList on its own: the walk in slot order over a list that sinks change while they are called.
#include <gtest/gtest.h>

#include "CommunicationManager/events/SinkList.h"
#include "support/MessagingTestSupport.h"

namespace {

using Summary = std::vector<std::string>;

class SinkListTest : public ::testing::Test {
protected:
    lxtest::DeliveryLog log;
    lxtest::RecordingSink s0{0, log}, s1{1, log}, s2{2, log}, s3{3, log};
    SinkList sinks;
    KapBSTR text{"m"};

    SinkMessage Message(const char* text1) {
        text = KapBSTR(text1);
        return {4, text, nullptr};
    }
};

TEST_F(SinkListTest, BroadcastWalksTheSlotsAsTheyAreWhenReached) {
    for (auto* sink : {&s0, &s1, &s2}) sinks.Add(sink);
    sinks.Remove(1);
    // Slot 0 removes slot 2 and adds a sink, which takes the emptied slot 1, ahead of the walk.
    s0.onMessage = [&](const lxtest::Delivery&) {
        sinks.Remove(2);
        EXPECT_EQ(sinks.Add(&s3), 1);
        return S_OK;
    };
    sinks.Broadcast(Message("x"));
    EXPECT_EQ(lxtest::Summary(log), (Summary{"0:x", "3:x"}));
    EXPECT_EQ(sinks.Size(), 3u);
}

TEST_F(SinkListTest, AFailingSinkEndsTheWalkWithItsResult) {
    for (auto* sink : {&s0, &s1, &s2}) sinks.Add(sink);
    s1.onMessage = [](const lxtest::Delivery&) { return E_ACCESSDENIED; };
    try {
        sinks.Broadcast(Message("x"));
        FAIL() << "the failure was not thrown";
    } catch (const KapResult& failure) {
        EXPECT_EQ(failure.GetHResult(), E_ACCESSDENIED);
    }
    EXPECT_EQ(lxtest::Summary(log), (Summary{"0:x", "1:x"}));
}

TEST_F(SinkListTest, DeliverToCallsOnlyASinkStillInItsSlot) {
    const LONG cookie = sinks.Add(&s0);
    sinks.DeliverTo(cookie, &s0, Message("a"));
    sinks.Remove(cookie);
    sinks.Add(&s1);  // the same slot, another sink
    sinks.DeliverTo(cookie, &s0, Message("b"));
    sinks.DeliverTo(7, &s0, Message("c"));
    EXPECT_EQ(lxtest::Summary(log), (Summary{"0:a"}));
}

}  // namespace
