// SinkList on its own: the walk in slot order over a list that sinks change while they are called, and
// what each sink has heard.
#include <gtest/gtest.h>

#include "CommunicationManager/events/SinkList.h"
#include "support/MessagingTestSupport.h"

namespace {

using Summary = std::vector<std::string>;

class SinkListTest : public ::testing::Test {
protected:
    testsupport::DeliveryLog log;
    testsupport::RecordingSink s0{0, log}, s1{1, log}, s2{2, log}, s3{3, log};
    SinkList sinks;
    KapBSTR text{"m"};

    SinkMessage Message(const char* text1, std::int32_t id = 1) {
        text = KapBSTR(text1);
        return {id, 4, text, nullptr};
    }
};

TEST_F(SinkListTest, BroadcastWalksTheSlotsAsTheyAreWhenReached) {
    for (auto* sink : {&s0, &s1, &s2}) sinks.Add(sink);
    sinks.Remove(1);
    // Slot 0 removes slot 2 and adds a sink, which takes the emptied slot 1, ahead of the walk.
    s0.onMessage = [&](const testsupport::Delivery&) {
        sinks.Remove(2);
        EXPECT_EQ(sinks.Add(&s3), 1);
        return S_OK;
    };
    sinks.Broadcast(Message("x"));
    EXPECT_EQ(testsupport::Summary(log), (Summary{"0:x", "3:x"}));
    EXPECT_EQ(sinks.Size(), 3u);
}

TEST_F(SinkListTest, AFailingSinkEndsTheWalkWithItsResult) {
    for (auto* sink : {&s0, &s1, &s2}) sinks.Add(sink);
    s1.onMessage = [](const testsupport::Delivery&) { return E_ACCESSDENIED; };
    try {
        sinks.Broadcast(Message("x"));
        FAIL() << "the failure was not thrown";
    } catch (const KapResult& failure) {
        EXPECT_EQ(failure.GetHResult(), E_ACCESSDENIED);
    }
    EXPECT_EQ(testsupport::Summary(log), (Summary{"0:x", "1:x"}));
}

TEST_F(SinkListTest, DeliverToAndWithdrawNameOneRegistration) {
    const LONG cookie = sinks.Add(&s0);
    const std::uint64_t first = sinks.Registration(cookie);
    sinks.DeliverTo(cookie, first, Message("a", 1));
    sinks.Remove(cookie);
    EXPECT_EQ(sinks.Add(&s0), cookie);  // the same slot and sink, another registration
    sinks.DeliverTo(cookie, first, Message("b", 2));
    sinks.Withdraw(cookie, first);
    EXPECT_EQ(sinks.At(0), &s0);
    sinks.DeliverTo(cookie, sinks.Registration(cookie), Message("c", 3));
    sinks.Withdraw(cookie, sinks.Registration(cookie));
    EXPECT_EQ(sinks.At(0), nullptr);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"0:a", "0:c"}));
}

TEST_F(SinkListTest, NoSinkHearsAnIdTwiceOrAnOlderOneAfterANewer) {
    sinks.Add(&s0);
    const LONG second = sinks.Add(&s1);
    sinks.DeliverTo(second, sinks.Registration(second), Message("history", 5));
    sinks.Broadcast(Message("four", 4));
    sinks.Broadcast(Message("five", 5));
    sinks.Broadcast(Message("six", 6));
    // A failing sink has heard the message it failed on.
    s0.onMessage = [](const testsupport::Delivery&) { return E_FAIL; };
    EXPECT_THROW(sinks.Broadcast(Message("seven", 7)), KapResult);
    s0.onMessage = nullptr;
    sinks.Broadcast(Message("seven", 7));
    EXPECT_EQ(testsupport::Summary(log),
              (Summary{"1:history", "0:four", "0:five", "0:six", "1:six", "0:seven", "1:seven"}));
}

}  // namespace
