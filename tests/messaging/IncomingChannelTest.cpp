// IncomingChannel on its own, with a clock and a path of the test's: what a poll and a replay take in, and
// when, as deliveries succeed or fail part-way.
#include <gtest/gtest.h>

#include <stdexcept>

#include "CommunicationManager/messaging/IncomingChannel.h"
#include "support/MessagingTestSupport.h"

namespace {

using testsupport::AppendToFile;
using testsupport::Line;
using Ids = std::vector<std::int32_t>;

struct DeliveryFailed : std::runtime_error {
    DeliveryFailed() : std::runtime_error("delivery failed") {}
};

class IncomingChannelTest : public ::testing::Test {
protected:
    testsupport::TempFolder folder;
    const std::string path = folder / "ToOrinServer.txt";
    double now = 5000.0;
    IncomingChannel channel{[this] { return path; }, [this] { return now; }};

    std::int64_t FileSize() const { return static_cast<std::int64_t>(testsupport::ReadWholeFile(path).size()); }
};

TEST_F(IncomingChannelTest, PollTakesInEachMessageBeforeDeliveringIt) {
    AppendToFile(path, Line(1, "stop", "a") + Line(3, "progress", "b", "c") + Line(2, "stop", "low"));
    std::vector<std::pair<std::int32_t, std::int32_t>> seen;  // (Id, last Id taken in at its delivery)
    channel.Poll([&](const IncomingMessage& m) { seen.emplace_back(m.id, channel.LastIncomingId()); });
    EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 1}, {3, 3}}));
    EXPECT_EQ(channel.ReadPosition().offset, FileSize());
    EXPECT_EQ(channel.LastPollTime(), 5000);
    EXPECT_EQ(channel.ReadPath(), path);
}

TEST_F(IncomingChannelTest, PollIsDueOnceTheClockShowsAnotherSecond) {
    AppendToFile(path, Line(1, "stop"));
    Ids seen;
    const auto record = [&](const IncomingMessage& m) { seen.push_back(m.id); };
    now = 5000.2;
    channel.Poll(record);
    AppendToFile(path, Line(2, "stop"));
    now = 5000.9;
    channel.Poll(record);
    EXPECT_EQ(seen, Ids{1});
    now = 4999.0;  // set back: another second all the same
    channel.Poll(record);
    EXPECT_EQ(seen, (Ids{1, 2}));
    EXPECT_EQ(channel.LastPollTime(), 4999);
}

TEST_F(IncomingChannelTest, AFailedDeliveryStillTakesInTheWholeFile) {
    AppendToFile(path, Line(1, "stop") + Line(2, "stop") + Line(3, "stop") + Line(4, "stop"));
    Ids seen;
    EXPECT_THROW(channel.Poll([&](const IncomingMessage& m) {
        seen.push_back(m.id);
        if (m.id == 2) throw DeliveryFailed();
    }),
                 DeliveryFailed);
    EXPECT_EQ(seen, (Ids{1, 2}));
    EXPECT_EQ(channel.LastIncomingId(), 4);
    EXPECT_EQ(channel.ReadPosition().offset, FileSize());
    EXPECT_EQ(channel.LastPollTime(), 5000);
}

TEST_F(IncomingChannelTest, MissingFileChangesNothingAndIsRetriedAtOnce) {
    int calls = 0;
    channel.Poll([&](const IncomingMessage&) { ++calls; });
    EXPECT_EQ(channel.LastPollTime(), -500);
    AppendToFile(path, Line(1, "stop"));
    channel.Poll([&](const IncomingMessage&) { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST_F(IncomingChannelTest, PathIsAskedForAgainUntilItIsWorkedOut) {
    int asked = 0;
    IncomingChannel located(
        [&]() -> std::string {
            if (++asked == 1) throw std::runtime_error("no project");
            return asked == 2 ? std::string() : path;
        },
        [this] { return now; });
    const auto ignore = [](const IncomingMessage&) {};
    EXPECT_THROW(located.Poll(ignore), std::runtime_error);
    located.Poll(ignore);  // an empty path: opening fails, which is no error
    located.Poll(ignore);
    located.Poll(ignore);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(located.ReadPath(), path);
}

TEST_F(IncomingChannelTest, ReplayTakesInOnlyWhenEveryDeliverySucceeded) {
    // Messages 1 and 2 taken in by a poll; 3 and 4 pending. The replay gives 1 and 2 as history, 3 and 4 as
    // fresh; a failure anywhere leaves the channel's state where the poll left it.
    struct Case {
        const char* name;
        std::int32_t failOn;  // 0: no failure
        Ids history, fresh;
        std::int32_t lastId;
    };
    const Case cases[] = {
        {"no failure", 0, {1, 2}, {3, 4}, 4},
        {"history fails", 2, {1, 2}, {}, 2},
        {"fresh fails", 3, {1, 2}, {3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::OverwriteFile(path, Line(1, "stop") + Line(2, "stop"));
        IncomingChannel fresh{[this] { return path; }, [this] { return now; }};
        fresh.Poll([](const IncomingMessage&) {});
        const ReadPosition polled = fresh.ReadPosition();
        AppendToFile(path, Line(3, "stop") + Line(4, "stop"));
        Ids history, newer;
        const auto deliver = [&](Ids& into) {
            return [&, target = &into](const IncomingMessage& m) {
                target->push_back(m.id);
                if (m.id == c.failOn) throw DeliveryFailed();
            };
        };
        const auto toHistory = deliver(history);
        const auto toFresh = deliver(newer);
        if (c.failOn)
            EXPECT_THROW(fresh.Replay(toHistory, toFresh), DeliveryFailed);
        else
            fresh.Replay(toHistory, toFresh);
        EXPECT_EQ(history, c.history);
        EXPECT_EQ(newer, c.fresh);
        EXPECT_EQ(fresh.LastIncomingId(), c.lastId);
        EXPECT_EQ(fresh.ReadPosition().offset, c.failOn ? polled.offset : FileSize());
    }
}

TEST_F(IncomingChannelTest, ReplayOfAFileWithNothingNewLeavesThePositionAlone) {
    AppendToFile(path, Line(1, "stop") + Line(2, "stop"));
    channel.Poll([](const IncomingMessage&) {});
    testsupport::OverwriteFile(path, Line(1, "stop"));  // shorter than the position
    Ids history;
    channel.Replay([&](const IncomingMessage& m) { history.push_back(m.id); },
                   [](const IncomingMessage&) { FAIL() << "nothing is new"; });
    EXPECT_EQ(history, Ids{1});
    EXPECT_EQ(channel.LastIncomingId(), 2);
    EXPECT_EQ(channel.ReadPosition().offset, static_cast<std::int64_t>(2 * Line(1, "stop").size()));
}

}  // namespace
