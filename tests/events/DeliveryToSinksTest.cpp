// Delivery of each poll's messages to every sink: message by message, in slot order, stopping at a failing
// sink, and with sinks that Advise or Unadvise from inside OnMessage.
#include <gtest/gtest.h>

#include "support/MessagingTestSupport.h"

namespace {

using testsupport::AppendToFile;
using testsupport::Line;
using Summary = std::vector<std::string>;

class DeliveryToSinks : public testsupport::ChannelTest {
protected:
    testsupport::RecordingSink s0{0, log}, s1{1, log}, s2{2, log}, late{9, log};

    // Registers the three sinks, then appends `lines` and polls in the next second.
    HRESULT Deliver(const std::string& lines) {
        for (auto* sink : {&s0, &s1, &s2}) Advise(sink);
        AppendToFile(incoming, lines);
        return PollNextSecond();
    }
};

TEST_F(DeliveryToSinks, MessageByMessageInSlotOrderSkippingEmptySlots) {
    for (auto* sink : {&s0, &s1, &s2}) Advise(sink);
    EXPECT_EQ(component->Unadvise(1), S_OK);
    AppendToFile(incoming, Line(1, "custom", "m1", "t") + Line(2, "message", "m2", "u"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"0:m1", "2:m1", "0:m2", "2:m2"}));
    EXPECT_EQ(log[0].type, 1);
    EXPECT_EQ(log[0].Text2(), "t");
    EXPECT_EQ(log[3].type, 16);
}

TEST_F(DeliveryToSinks, AFailingSinkStopsTheRun) {
    constexpr HRESULT kFailure = static_cast<HRESULT>(0x80045678);
    struct Case {
        int failing;
        Summary expected;
    };
    const Case cases[] = {
        {0, {"0:m1"}},
        {1, {"0:m1", "1:m1"}},
        {2, {"0:m1", "1:m1", "2:m1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        testsupport::TempFolder caseFolder;
        testsupport::Component fresh(testsupport::MakeRoot(caseFolder.Path()).Get());
        testsupport::RecordingSink* sinks[] = {&s0, &s1, &s2};
        for (auto* sink : sinks) {
            sink->onMessage = nullptr;
            LONG cookie;
            ASSERT_EQ(fresh->Advise(sink, &cookie), S_OK);
        }
        // The failing sink leaves its own description for the caller.
        sinks[c.failing]->onMessage = [&](const testsupport::Delivery&) {
            IErrorInfo* info = nullptr;
            CreateErrorInfoObject(GUID_NULL, u"sink", u"The sink is full.", &info);
            SetErrorInfo(0, info);
            info->Release();
            return kFailure;
        };
        log.clear();
        AppendToFile(caseFolder / "ToOrinServer.txt", Line(1, "stop", "m1") + Line(2, "stop", "m2"));
        clock.Advance(1);
        EXPECT_EQ(fresh.Poll(), kFailure);
        EXPECT_EQ(testsupport::TakeErrorInfo().description, "The sink is full.");
        EXPECT_EQ(testsupport::Summary(log), c.expected);
        // The rest of the file is still taken in, undelivered, and the read counts as completed.
        EXPECT_EQ(fresh.LastIncomingId(), 2);
        EXPECT_EQ(fresh.ReadPosition().offset,
                  static_cast<std::int64_t>(testsupport::ReadWholeFile(caseFolder / "ToOrinServer.txt").size()));
        AppendToFile(caseFolder / "ToOrinServer.txt", Line(3, "stop", "m3"));
        EXPECT_EQ(fresh.Poll(), S_OK);  // the same second: not due
        EXPECT_EQ(testsupport::Summary(log), c.expected);
    }
}

TEST_F(DeliveryToSinks, PositiveResultsLetDeliveryGoOn) {
    s1.onMessage = [](const testsupport::Delivery&) { return S_FALSE; };
    EXPECT_EQ(Deliver(Line(1, "stop", "m1")), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"0:m1", "1:m1", "2:m1"}));
}

TEST_F(DeliveryToSinks, UnadviseFromInsideOnMessage) {
    s0.onMessage = [&](const testsupport::Delivery& d) {
        // A later slot: its sink is not called any more.
        return d.Text1() == "m1" ? component->Unadvise(2) : S_OK;
    };
    s1.onMessage = [&](const testsupport::Delivery&) { return component->Unadvise(1); };  // itself
    EXPECT_EQ(Deliver(Line(1, "stop", "m1") + Line(2, "stop", "m2")), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"0:m1", "1:m1", "0:m2"}));
}

TEST_F(DeliveryToSinks, AdviseFromInsideOnMessageJoinsTheWalk) {
    // The new sink takes a new slot at the end. Its replay gives it what was taken in, up to the message
    // being delivered; the walk then passes it for that message and reaches it with the next.
    s2.onMessage = [&](const testsupport::Delivery& d) {
        if (d.Text1() == "m1") Advise(&late);
        return S_OK;
    };
    EXPECT_EQ(Deliver(Line(1, "stop", "m1") + Line(2, "stop", "m2")), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"0:m1", "1:m1", "2:m1", "9:m1", "0:m2", "1:m2", "2:m2", "9:m2"}));
}

TEST_F(DeliveryToSinks, NoSinkNoCalls) {
    AppendToFile(incoming, Line(1, "stop", "m1"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(component.LastIncomingId(), 1);
    EXPECT_TRUE(log.empty());
}

}  // namespace
