// IncomingChannel on its own, with the framework's clock set by the test and its file in a project folder of the
// test's: what a poll's read and a replay's read hand out and take in, and when.
#include <gtest/gtest.h>

#include "CommunicationManager/messaging/IncomingChannel.h"
#include "messaging/ProjectFilesSupport.h"
#include "support/MessagingTestSupport.h"

namespace {

using testsupport::AppendToFile;
using testsupport::Line;
using Ids = std::vector<std::int32_t>;

class IncomingChannelTest : public ::testing::Test {
protected:
    testsupport::ProjectFiles project;
    const std::string path = project.incoming;
    testsupport::TestClock clock{5000.0};
    IncomingChannel channel{project.files};

    std::int64_t FileSize() const { return static_cast<std::int64_t>(testsupport::ReadWholeFile(path).size()); }
};

// A due poll as the component makes it: every message handed out goes to `record`.
template <class Record>
void Poll(IncomingChannel& channel, Record&& record) {
    if (!channel.IsPollDue()) return;
    IncomingChannel::Reading reading = channel.ReadNew();
    while (const MessageLineFields* message = reading.Next()) record(*message);
    reading.Complete();
}

const auto kIgnore = [](const MessageLineFields&) {};

TEST_F(IncomingChannelTest, PollTakesInEachMessageBeforeDeliveringIt) {
    AppendToFile(path, Line(1, "stop", "a") + Line(3, "progress", "b", "c") + Line(2, "stop", "low"));
    std::vector<std::pair<std::int32_t, std::int32_t>> seen;  // (Id, last Id taken in at its delivery)
    Poll(channel, [&](const MessageLineFields& m) { seen.emplace_back(m.id, channel.LastIncomingId()); });
    EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 1}, {3, 3}}));
    EXPECT_EQ(channel.ReadPosition().offset, FileSize());
    EXPECT_EQ(channel.LastPollTime(), 5000);
    EXPECT_EQ(channel.ReadPath(), path);
}

TEST_F(IncomingChannelTest, PollIsDueOnceTheClockShowsAnotherSecond) {
    AppendToFile(path, Line(1, "stop"));
    Ids seen;
    const auto record = [&](const MessageLineFields& m) { seen.push_back(m.id); };
    clock.Set(5000.2);
    Poll(channel, record);
    AppendToFile(path, Line(2, "stop"));
    clock.Set(5000.9);
    Poll(channel, record);
    EXPECT_EQ(seen, Ids{1});
    clock.Set(4999.0);  // set back: another second all the same
    Poll(channel, record);
    EXPECT_EQ(seen, (Ids{1, 2}));
    EXPECT_EQ(channel.LastPollTime(), 4999);
}

TEST_F(IncomingChannelTest, AReadLeftBeforeItsEndKeepsWhatItHandedOutTakenIn) {
    AppendToFile(path, Line(1, "stop") + Line(2, "stop") + Line(3, "stop"));
    {
        IncomingChannel::Reading reading = channel.ReadNew();
        ASSERT_NE(reading.Next(), nullptr);
        EXPECT_EQ(reading.Next()->id, 2);
    }
    EXPECT_EQ(channel.LastIncomingId(), 2);
    EXPECT_EQ(channel.ReadPosition().offset, static_cast<std::int64_t>(2 * Line(1, "stop").size()));
    EXPECT_EQ(channel.LastPollTime(), -500);  // not a completed read: the next poll is due at once
    Ids seen;
    Poll(channel, [&](const MessageLineFields& m) { seen.push_back(m.id); });
    EXPECT_EQ(seen, Ids{3});
    EXPECT_EQ(channel.ReadPosition().offset, FileSize());
}

TEST_F(IncomingChannelTest, MissingFileChangesNothingAndIsRetriedAtOnce) {
    int calls = 0;
    Poll(channel, [&](const MessageLineFields&) { ++calls; });
    EXPECT_EQ(channel.LastPollTime(), -500);
    AppendToFile(path, Line(1, "stop"));
    Poll(channel, [&](const MessageLineFields&) { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST_F(IncomingChannelTest, PathIsAskedForAgainUntilItIsWorkedOut) {
    project.project.result = E_ACCESSDENIED;
    EXPECT_THROW(Poll(channel, kIgnore), KapResult);
    project.project.result = S_OK;
    project.diskManager.composedPath = "";
    Poll(channel, kIgnore);  // an empty path: opening fails, which is no error
    project.diskManager.composedPath.reset();
    Poll(channel, kIgnore);
    Poll(channel, kIgnore);
    EXPECT_EQ(project.project.calls, 3);
    EXPECT_EQ(channel.ReadPath(), path);
}

TEST_F(IncomingChannelTest, ReplayTakesInOnlyWhenItsReadIsCompleted) {
    // Messages 1 and 2 taken in by a poll; 3 and 4 pending. The replay's read hands out all four; left before
    // its end or not completed, it leaves the channel's state where the poll left it.
    struct Case {
        const char* name;
        std::int32_t stopAfter;  // 0: read to the end
        bool complete;
        Ids handedOut;
        std::int32_t lastId;
    };
    const Case cases[] = {
        {"completed", 0, true, {1, 2, 3, 4}, 4},
        {"read to the end, not completed", 0, false, {1, 2, 3, 4}, 2},
        {"left in the history", 2, false, {1, 2}, 2},
        {"left among the new", 3, false, {1, 2, 3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::OverwriteFile(path, Line(1, "stop") + Line(2, "stop"));
        IncomingChannel fresh{project.files};
        Poll(fresh, kIgnore);
        const ReadPosition polled = fresh.ReadPosition();
        AppendToFile(path, Line(3, "stop") + Line(4, "stop"));
        Ids handedOut;
        {
            IncomingChannel::Reading reading = fresh.ReadFromStart();
            while (const MessageLineFields* message = reading.Next()) {
                handedOut.push_back(message->id);
                if (message->id == c.stopAfter) break;
            }
            if (c.complete) reading.Complete();
        }
        EXPECT_EQ(handedOut, c.handedOut);
        EXPECT_EQ(fresh.LastIncomingId(), c.lastId);
        EXPECT_EQ(fresh.ReadPosition().offset, c.complete ? FileSize() : polled.offset);
    }
}

TEST_F(IncomingChannelTest, ReplayOfAFileWithNothingNewLeavesThePositionAlone) {
    AppendToFile(path, Line(1, "stop") + Line(2, "stop"));
    Poll(channel, kIgnore);
    testsupport::OverwriteFile(path, Line(1, "stop"));  // shorter than the position
    Ids history;
    IncomingChannel::Reading reading = channel.ReadFromStart();
    while (const MessageLineFields* message = reading.Next()) history.push_back(message->id);
    reading.Complete();
    EXPECT_EQ(history, Ids{1});
    EXPECT_EQ(channel.LastIncomingId(), 2);
    EXPECT_EQ(channel.ReadPosition().offset, static_cast<std::int64_t>(2 * Line(1, "stop").size()));
}

}  // namespace
