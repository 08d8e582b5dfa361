// A sink that registers late: it first hears, alone, what was taken in before it; newer messages go to
// every sink; the incoming file is the only history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "support/MessagingTestSupport.h"

namespace {

using testsupport::AppendToFile;
using testsupport::Line;
using Summary = std::vector<std::string>;

class Replay : public testsupport::ChannelTest {
protected:
    testsupport::RecordingSink first{1, log}, second{2, log};

    // The first sink has heard messages 1 to 3; message 4 is pending, and the clock is in a new second.
    void HistoryOfThreeAndOnePending() {
        Advise(&first);
        AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b") + Line(3, "stop", "c"));
        ASSERT_EQ(PollNextSecond(), S_OK);
        log.clear();
        AppendToFile(incoming, Line(4, "stop", "d"));
        clock.Advance(1);
    }
};

TEST_F(Replay, FirstSinkOnANewObjectGetsEverythingAsNew) {
    AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b") + Line(5, "stop", "e"));
    Advise(&first);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"1:a", "1:b", "1:e"}));
    EXPECT_EQ(component.LastIncomingId(), 5);
    EXPECT_EQ(component.ReadPosition().offset, static_cast<std::int64_t>(testsupport::ReadWholeFile(incoming).size()));
    // The replay's read counts as a completed read: a poll in the same second reads nothing.
    AppendToFile(incoming, Line(6, "stop", "f"));
    EXPECT_EQ(component.Poll(), S_OK);
    EXPECT_EQ(log.size(), 3u);
}

TEST_F(Replay, LateSinkHearsHistoryAloneThenNewMessagesWithEveryone) {
    HistoryOfThreeAndOnePending();
    Advise(&second);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"2:a", "2:b", "2:c", "1:d", "2:d"}));
    EXPECT_EQ(component.LastIncomingId(), 4);
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(log.size(), 5u);
}

TEST_F(Replay, SinkThatLeavesDuringItsReplayHearsNoMoreOfIt) {
    HistoryOfThreeAndOnePending();
    // The late sink removes itself on its first replayed message; the client may then free it.
    LONG cookie = -1;
    second.onMessage = [&](const testsupport::Delivery&) { return component->Unadvise(cookie); };
    ASSERT_EQ(component->Advise(&second, &cookie), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"2:a", "1:d"}));
    EXPECT_EQ(component.LastIncomingId(), 4);
}

TEST_F(Replay, MessagesTakenInWithoutSinksAreReplayed) {
    AppendToFile(incoming, Line(1, "stop", "a"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    Advise(&first);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"1:a"}));
}

TEST_F(Replay, NothingToReplayLeavesThePositionAlone) {
    Advise(&first);
    AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    const ReadPosition before = component.ReadPosition();
    std::filesystem::remove(incoming);
    Advise(&second);
    testsupport::OverwriteFile(incoming, "garbage\r\n0\tstop\t\t\r\n");
    LONG cookie;
    EXPECT_EQ(component->Advise(&second, &cookie), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"1:a", "1:b"}));  // the file is the only history
    EXPECT_EQ(component.LastIncomingId(), 2);
    EXPECT_EQ(component.ReadPosition().offset, before.offset);
}

TEST_F(Replay, NewSinkFailingOnHistory) {
    Advise(&first);
    AppendToFile(incoming, Line(1, "stop", "a"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    AppendToFile(incoming, Line(2, "stop", "b"));
    log.clear();
    second.onMessage = [](const testsupport::Delivery&) { return E_ACCESSDENIED; };
    LONG cookie = -1;
    EXPECT_EQ(component->Advise(&second, &cookie), E_ACCESSDENIED);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"2:a"}));
    EXPECT_EQ(component.LastIncomingId(), 1);
    // The failed Advise took the sink out again: the pending message goes to the first sink alone.
    EXPECT_EQ(cookie, -1);
    log.clear();
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"1:b"}));
}

TEST_F(Replay, FailureDuringTheBroadcastPartIsDeliveredAgainByThePoll) {
    testsupport::RecordingSink third(3, log);
    Advise(&first);
    Advise(&third);
    first.onMessage = [](const testsupport::Delivery& d) { return d.Text1() == "b" ? E_FAIL : S_OK; };
    AppendToFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b"));
    clock.Advance(1);
    LONG cookie;
    EXPECT_EQ(component->Advise(&second, &cookie), E_FAIL);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"1:a", "3:a", "2:a", "1:b"}));
    EXPECT_EQ(component.LastIncomingId(), 0);
    first.onMessage = nullptr;
    log.clear();
    // Read again by the poll, each message goes only to the sinks that have not heard it (the failed
    // Advise took its own sink out again).
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (Summary{"3:b"}));
    EXPECT_EQ(component.LastIncomingId(), 2);
}

TEST_F(Replay, PathFailureFailsAdviseBeforeAnyDelivery) {
    testsupport::FakeDiskManager diskManager;
    const auto noProject = testsupport::MakeRoot(nullptr, &diskManager);
    testsupport::Component withoutProject(noProject.Get());
    LONG cookie = -1;
    EXPECT_EQ(withoutProject->Advise(&first, &cookie), E_POINTER);
    EXPECT_EQ(cookie, -1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(withoutProject.Sinks(), (std::vector<ILXCommunicationEvents*>{nullptr}));
}

}  // namespace

namespace {

// A sink that hears Ids is called with each message's Id, and never through OnMessage.
TEST_F(Replay, ASinkThatHearsIdsIsHandedEachId) {
    AppendToFile(incoming, Line(3, "stop", "a") + Line(7, "stop", "b"));
    testsupport::IdRecordingSink withIds(3, log);
    Advise(&withIds);
    AppendToFile(incoming, Line(9, "stop", "c"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    std::vector<LONG> ids;
    for (const testsupport::Delivery& d : log) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<LONG>{3, 7, 9}));
    EXPECT_EQ(withIds.References(), 0u);  // what Advise asked of it is given back
}

// A sink that resumes after an Id hears only what lies above it, the history first, and nothing twice; the
// sinks there already hear on as before. A resume after everything hears only what comes.
TEST_F(Replay, ASinkThatResumesAfterAnIdHearsOnlyWhatLiesAbove) {
    const struct {
        LONG after;
        Summary heard;  // by the resumed sink (2) and the first one (1), in order
    } cases[] = {
        {0, {"2:a", "2:b", "2:c", "1:d", "2:d", "1:e", "2:e"}},
        {2, {"2:c", "1:d", "2:d", "1:e", "2:e"}},
        {4, {"1:d", "1:e", "2:e"}},
        {9, {"1:d", "1:e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        testsupport::Component fresh(root.Get());
        testsupport::OverwriteFile(incoming, Line(1, "stop", "a") + Line(2, "stop", "b") + Line(3, "stop", "c"));
        testsupport::RecordingSink one(1, log), two(2, log);
        LONG cookie = -1;
        ASSERT_EQ(fresh->Advise(&one, &cookie), S_OK);
        log.clear();
        AppendToFile(incoming, Line(4, "stop", "d"));
        auto* third = static_cast<ILXCommunicationManager3*>(fresh.operator->());
        ASSERT_EQ(third->AdviseAfter(&two, c.after, &cookie), S_OK);
        AppendToFile(incoming, Line(5, "stop", "e"));
        clock.Advance(1);
        EXPECT_EQ(fresh.Poll(), S_OK);
        EXPECT_EQ(testsupport::Summary(log), c.heard);
        log.clear();
    }
}

// A new object whose sink resumes after an Id reads from the rotated file that holds what lies above it (each
// rotation carried the highest line into the new file) through the newer ones, hearing each message once; a
// sink advised plainly hears the file's history alone.
TEST_F(Replay, ASinkThatResumesReadsWhatRotationsMovedAside) {
    const std::string line4 = Line(4, "stop", "d"), line7 = Line(7, "stop", "g");
    testsupport::OverwriteFile(incoming + ".2",
                               Line(1, "stop", "a") + Line(2, "stop", "b") + Line(3, "stop", "c") + line4);
    testsupport::OverwriteFile(incoming + ".1", line4 + Line(5, "stop", "e") + Line(6, "stop", "f") + line7);
    testsupport::OverwriteFile(incoming + ".3", Line(1, "stop", "older"));  // older than Id 1 needs
    const struct {
        std::optional<LONG> after;  // nullopt: Advise
        Summary heard;
    } cases[] = {
        {0, {"1:a", "1:b", "1:c", "1:d", "1:e", "1:f", "1:g", "1:h", "1:i"}},
        {3, {"1:d", "1:e", "1:f", "1:g", "1:h", "1:i"}},
        {4, {"1:e", "1:f", "1:g", "1:h", "1:i"}},
        {6, {"1:g", "1:h", "1:i"}},
        {7, {"1:h", "1:i"}},
        {9, {}},
        {std::nullopt, {"1:g", "1:h", "1:i"}},
    };
    for (const bool carried : {true, false}) {
        testsupport::OverwriteFile(incoming, (carried ? line7 : "") + Line(8, "stop", "h") + Line(9, "stop", "i"));
        for (const auto& c : cases) {
            if (!carried && !c.after) continue;  // the history is then 8 and 9 alone
            SCOPED_TRACE(testing::Message() << (carried ? "carried " : "not carried ") << c.after.value_or(-1));
            testsupport::Component fresh(root.Get());
            testsupport::RecordingSink one(1, log);
            LONG cookie = -1;
            auto* third = static_cast<ILXCommunicationManager3*>(fresh.operator->());
            ASSERT_EQ(c.after ? third->AdviseAfter(&one, *c.after, &cookie) : fresh->Advise(&one, &cookie), S_OK);
            EXPECT_EQ(testsupport::Summary(log), c.heard);
            EXPECT_EQ(fresh.LastIncomingId(), 9);
            // Reading goes on in the file at the path.
            AppendToFile(incoming, Line(10, "stop", "j"));
            clock.Advance(1);
            EXPECT_EQ(fresh.Poll(), S_OK);
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(testsupport::Summary(log).back(), "1:j");
            log.clear();
            testsupport::OverwriteFile(incoming, (carried ? line7 : "") + Line(8, "stop", "h") + Line(9, "stop", "i"));
        }
    }
}

// An object that looked before any file was there hears what rotations moved aside before it first found one:
// all of it was written in its life. One that found a file at its first look takes the others as history.
TEST_F(Replay, WhatRotationsMovedAsideBeforeTheFirstFileWasFoundIsHeard) {
    for (const std::optional<LONG> after : {std::optional<LONG>(), std::optional<LONG>(0)}) {
        SCOPED_TRACE(after ? "AdviseAfter(0)" : "Advise");
        testsupport::Component fresh(root.Get());
        testsupport::RecordingSink one(1, log);
        LONG cookie = -1;
        auto* third = static_cast<ILXCommunicationManager3*>(fresh.operator->());
        ASSERT_EQ(after ? third->AdviseAfter(&one, *after, &cookie) : fresh->Advise(&one, &cookie), S_OK);
        EXPECT_TRUE(log.empty());
        const std::string line2 = Line(2, "stop", "b"), line4 = Line(4, "stop", "d");
        testsupport::OverwriteFile(incoming + ".2", Line(1, "stop", "a") + line2);
        testsupport::OverwriteFile(incoming + ".1", line2 + Line(3, "stop", "c") + line4);
        testsupport::OverwriteFile(incoming, line4 + Line(5, "stop", "e"));
        clock.Advance(1);
        EXPECT_EQ(fresh.Poll(), S_OK);
        EXPECT_EQ(testsupport::Summary(log), (Summary{"1:a", "1:b", "1:c", "1:d", "1:e"}));
        log.clear();
        ASSERT_EQ(::unlink(incoming.c_str()), 0);
        ASSERT_EQ(::unlink((incoming + ".1").c_str()), 0);
        ASSERT_EQ(::unlink((incoming + ".2").c_str()), 0);
    }
}

TEST_F(Replay, ANegativeIdToResumeAfterIsRefused) {
    testsupport::RecordingSink sink(1, log);
    LONG cookie = 7;
    auto* third = static_cast<ILXCommunicationManager3*>(component.operator->());
    EXPECT_EQ(third->AdviseAfter(&sink, -1, &cookie), E_INVALIDARG);
    EXPECT_EQ(cookie, 7);
    EXPECT_TRUE(component.Sinks().empty());
}

}  // namespace
