// MessageDelivery on its own, over a sink list and an incoming channel of the test's: who hears which message
// of the incoming file, and when, on the poll's road and on Advise's.
#include <gtest/gtest.h>

#include <optional>

#include "CommunicationManager/events/MessageDelivery.h"
#include "messaging/ProjectFilesSupport.h"
#include "support/MessagingTestSupport.h"

namespace {

using testsupport::AppendToFile;
using testsupport::Line;
using Summary = std::vector<std::string>;

class MessageDeliveryToSinks : public ::testing::Test {
protected:
    testsupport::ProjectFiles project;
    const std::string& incoming = project.incoming;
    testsupport::TestClock clock{5000.0};
    IncomingChannel channel{project.files};
    SinkList sinks;
    MessageDelivery delivery{sinks, channel};
    testsupport::DeliveryLog log;
    testsupport::RecordingSink first{1, log}, second{2, log};

    LONG Advise(ILXCommunicationEvents* sink, std::optional<std::int32_t> resumeAfter = std::nullopt) {
        LONG cookie = -1;
        delivery.Advise(sink, resumeAfter, &cookie);
        return cookie;
    }
    // The first sink has heard messages 1 to 3 from a poll; message 4 is pending.
    void HistoryOfThreeAndOnePending() {
        Advise(&first);
        AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b") + Line(3, "stop", "c"));
        delivery.ReadAndDeliver();
        log.clear();
        AppendToFile(incoming, Line(4, "stop", "d"));
    }
};

TEST_F(MessageDeliveryToSinks, APollHandsEachNewMessageToEverySinkOnce) {
    Advise(&first);
    Advise(&second);
    AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b"));
    delivery.ReadAndDeliver();
    delivery.ReadAndDeliver();  // nothing new
    EXPECT_EQ(testsupport::Summary(log), (Summary{"1:a", "2:a", "1:b", "2:b"}));
    EXPECT_EQ(channel.LastIncomingId(), 2);
    EXPECT_FALSE(delivery.Delivering());
}

// A late sink hears, alone, what was taken in before it, then the newer messages along with everyone; one
// that resumes after an Id hears only what lies above it, and the poll after gives nobody anything twice.
TEST_F(MessageDeliveryToSinks, ALateSinkHearsTheHistoryAloneAndNothingTwice) {
    const struct {
        std::optional<std::int32_t> after;  // nullopt: Advise
        Summary heard;                      // by the late sink (2) and the first one (1), in order
    } cases[] = {
        {std::nullopt, {"2:a", "2:b", "2:c", "1:d", "2:d", "1:e", "2:e"}},
        {0, {"2:a", "2:b", "2:c", "1:d", "2:d", "1:e", "2:e"}},
        {2, {"2:c", "1:d", "2:d", "1:e", "2:e"}},
        {4, {"1:d", "1:e", "2:e"}},
        {9, {"1:d", "1:e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.value_or(-1));
        testsupport::ProjectFiles caseProject;
        IncomingChannel caseChannel{caseProject.files};
        SinkList caseSinks;
        MessageDelivery caseDelivery{caseSinks, caseChannel};
        LONG cookie = -1;
        caseDelivery.Advise(&first, std::nullopt, &cookie);
        AppendToFile(caseProject.incoming, Line(1, "stop", "a") + Line(2, "stop", "b") + Line(3, "stop", "c"));
        caseDelivery.ReadAndDeliver();
        log.clear();
        AppendToFile(caseProject.incoming, Line(4, "stop", "d"));
        caseDelivery.Advise(&second, c.after, &cookie);
        EXPECT_EQ(cookie, 1);
        EXPECT_EQ(caseChannel.LastIncomingId(), 4);  // the replay took in what it read beyond the poll
        AppendToFile(caseProject.incoming, Line(5, "stop", "e"));
        caseDelivery.ReadAndDeliver();
        EXPECT_EQ(testsupport::Summary(log), c.heard);
        log.clear();
    }
}

// A sink that resumes after an Id the file no longer holds above it hears the rest from the rotated file first.
TEST_F(MessageDeliveryToSinks, AResumedSinkHearsWhatARotationMovedAside) {
    testsupport::OverwriteFile(incoming + ".1", Line(1, "stop", "a") + Line(2, "stop", "b") + Line(3, "stop", "c"));
    testsupport::OverwriteFile(incoming, Line(3, "stop", "c") + Line(4, "stop", "d"));
    Advise(&first, 1);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"1:b", "1:c", "1:d"}));
    log.clear();
    Advise(&second);  // a plain Advise takes the file at the path for the whole history
    EXPECT_EQ(testsupport::Summary(log), (Summary{"2:c", "2:d"}));
}

// A sink that joins from inside a broadcast hears the history up to the message being broadcast, and the
// broadcast goes on to it from the next message, whether its slot lies before the broadcasting sink's (an
// emptied one) or after; the replay reads nothing new meanwhile.
TEST_F(MessageDeliveryToSinks, ASinkThatJoinsDuringABroadcastHearsEachMessageOnce) {
    for (const bool slotBefore : {true, false}) {
        SCOPED_TRACE(slotBefore ? "slot before" : "slot after");
        testsupport::ProjectFiles caseProject;
        IncomingChannel caseChannel{caseProject.files};
        SinkList caseSinks;
        MessageDelivery caseDelivery{caseSinks, caseChannel};
        LONG cookie = -1;
        testsupport::RecordingSink placeholder(0, log);
        if (slotBefore) caseSinks.Add(&placeholder);
        caseDelivery.Advise(&first, std::nullopt, &cookie);
        if (slotBefore) caseSinks.Remove(0);
        bool delivering = false;
        first.onMessage = [&](const testsupport::Delivery& d) {
            delivering = caseDelivery.Delivering();
            if (d.Text1() != "b") return S_OK;
            caseDelivery.Advise(&second, std::nullopt, &cookie);
            // Nothing newer was read from inside: message 3 comes with the broadcast.
            EXPECT_EQ(testsupport::Summary(log), (Summary{"1:a", "1:b", "2:a", "2:b"}));
            return S_OK;
        };
        AppendToFile(caseProject.incoming, Line(1, "stop", "a") + Line(2, "stop", "b") + Line(3, "stop", "c"));
        caseDelivery.ReadAndDeliver();
        EXPECT_TRUE(delivering);
        EXPECT_FALSE(caseDelivery.Delivering());
        EXPECT_EQ(cookie, slotBefore ? 0 : 1);
        EXPECT_EQ(testsupport::Summary(log), slotBefore ? (Summary{"1:a", "1:b", "2:a", "2:b", "2:c", "1:c"})
                                                        : (Summary{"1:a", "1:b", "2:a", "2:b", "1:c", "2:c"}));
        EXPECT_EQ(caseChannel.LastIncomingId(), 3);
        log.clear();
    }
}

// Advise's replay broadcasts what is newer than what was taken in; a sink that joins from inside that broadcast,
// in a slot before the broadcasting sink's, still hears the message being broadcast, though it is not taken
// in yet.
TEST_F(MessageDeliveryToSinks, ASinkThatJoinsDuringAReplaysBroadcastHearsTheMessageBeingBroadcast) {
    testsupport::RecordingSink third{3, log}, placeholder{0, log};
    sinks.Add(&placeholder);
    sinks.Add(&placeholder);
    Advise(&first);
    sinks.Remove(0);
    sinks.Remove(1);
    AppendToFile(incoming, Line(1, "stop", "a"));
    delivery.ReadAndDeliver();
    log.clear();
    AppendToFile(incoming, Line(2, "stop", "b"));
    LONG thirdCookie = -1;
    first.onMessage = [&](const testsupport::Delivery&) {
        delivery.Advise(&third, std::nullopt, &thirdCookie);
        return S_OK;
    };
    EXPECT_EQ(Advise(&second), 0);
    EXPECT_EQ(thirdCookie, 1);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"2:a", "2:b", "1:b", "3:a", "3:b"}));
    EXPECT_EQ(channel.LastIncomingId(), 2);
}

// A failing sink ends that message's broadcast; the poll reads on to the end, taking in without delivering, and
// then throws the failure.
TEST_F(MessageDeliveryToSinks, AFailedPollDeliveryIsThrownOnceTheReadIsComplete) {
    Advise(&first);
    Advise(&second);
    first.onMessage = [](const testsupport::Delivery&) { return E_ACCESSDENIED; };
    AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b") + Line(3, "stop", "c"));
    try {
        delivery.ReadAndDeliver();
        ADD_FAILURE() << "the failure was not thrown";
    } catch (const KapResult& failure) {
        EXPECT_EQ(failure.GetHResult(), E_ACCESSDENIED);
    }
    EXPECT_EQ(testsupport::Summary(log), (Summary{"1:a"}));
    EXPECT_EQ(channel.LastIncomingId(), 3);
    EXPECT_EQ(channel.ReadPosition().offset, static_cast<std::int64_t>(testsupport::ReadWholeFile(incoming).size()));
    EXPECT_FALSE(delivery.Delivering());
}

// A replay that fails has no effect: the sink is let go, the cookie is as it was, nothing is taken in.
TEST_F(MessageDeliveryToSinks, AFailedReplayLeavesNoSinkAndTakesNothingIn) {
    HistoryOfThreeAndOnePending();
    second.onMessage = [](const testsupport::Delivery& d) { return d.Text1() == "b" ? E_FAIL : S_OK; };
    LONG cookie = 7;
    EXPECT_THROW(delivery.Advise(&second, std::nullopt, &cookie), KapResult);
    EXPECT_EQ(cookie, 7);
    EXPECT_EQ(sinks.At(1), nullptr);
    EXPECT_EQ(channel.LastIncomingId(), 3);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"2:a", "2:b"}));
    log.clear();
    delivery.ReadAndDeliver();
    EXPECT_EQ(testsupport::Summary(log), (Summary{"1:d"}));
}

// The cookie is the sink's before its replay, so it may leave with it from inside; it then hears no more.
TEST_F(MessageDeliveryToSinks, ASinkThatLeavesDuringItsReplayHearsNoMoreOfIt) {
    HistoryOfThreeAndOnePending();
    LONG cookie = -1;
    second.onMessage = [&](const testsupport::Delivery&) {
        sinks.Remove(cookie);
        return S_OK;
    };
    delivery.Advise(&second, std::nullopt, &cookie);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"2:a", "1:d"}));
    EXPECT_EQ(channel.LastIncomingId(), 4);
}

}  // namespace
