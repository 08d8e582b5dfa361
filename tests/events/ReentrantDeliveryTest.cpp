// Sinks that call back into the component from inside OnMessage: releasing it, advising, polling; and what
// a failing sink leaves behind.
#include <gtest/gtest.h>

#include "support/MessagingTestSupport.h"

namespace {

using testsupport::AppendToFile;
using testsupport::Line;
using Summary = std::vector<std::string>;

class ReentrantDelivery : public testsupport::ChannelTest {
protected:
    testsupport::RecordingSink s0{0, log}, s1{1, log}, late{9, log};
};

TEST_F(ReentrantDelivery, ASinkMayReleaseTheComponentsLastReference) {
    // The host's teardown from inside OnMessage, during a poll and during Advise's replay: the call that
    // delivers finishes on an object that is still alive, and the object goes when it returns.
    struct Case {
        const char* name;
        bool duringAdvise;
        bool unadviseAndDisconnectFirst;
    };
    const Case cases[] = {
        {"poll, Release", false, false},
        {"poll, Unadvise + OnDisconnect + Release", false, true},
        {"Advise, Release", true, false},
        {"Advise, Unadvise + OnDisconnect + Release", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder caseFolder;
        testsupport::Component doomed(testsupport::MakeRoot(caseFolder.Path()).Get());
        AppendToFile(caseFolder / "ToOrinServer.txt", Line(1, "stop", "a") + Line(2, "stop", "b"));
        auto handover = doomed.Hand();
        LONG cookie = -1;
        bool armed = c.duringAdvise, released = false;
        testsupport::RecordingSink sink(0, log);
        sink.onMessage = [&](const testsupport::Delivery&) {
            if (armed && !released) {
                released = true;
                if (c.unadviseAndDisconnectFirst) {
                    EXPECT_EQ(handover.manager->Unadvise(cookie), S_OK);
                    handover.consumer->OnDisconnect(handover.consumed.Get());
                }
                handover.consumer.Reset();
                handover.manager->Release();
            }
            return S_OK;
        };
        if (c.duringAdvise) {
            EXPECT_EQ(handover.manager->Advise(&sink, &cookie), S_OK);
        } else {
            // The messages are taken in first with no sink, so that the poll is what delivers.
            testsupport::RecordingSink quiet(1, log);
            ASSERT_EQ(handover.manager->Advise(&quiet, &cookie), S_OK);
            ASSERT_EQ(handover.manager->Unadvise(cookie), S_OK);
            AppendToFile(caseFolder / "ToOrinServer.txt", Line(3, "stop", "c"));
            ASSERT_EQ(handover.manager->Advise(&sink, &cookie), S_OK);  // replays 1 to 3
            armed = true;
            AppendToFile(caseFolder / "ToOrinServer.txt", Line(4, "stop", "d") + Line(5, "stop", "e"));
            clock.Advance(1);
            EXPECT_EQ(handover.manager->ProcessIncomingMessages(), S_OK);
        }
        EXPECT_TRUE(released);
        // Removed, the sink hears no more; still registered, it hears the rest of the delivery.
        const char* const expectedLast[2][2] = {{"0:e", "0:d"}, {"0:b", "0:a"}};
        EXPECT_EQ(testsupport::Summary(log).back(), expectedLast[c.duringAdvise][c.unadviseAndDisconnectFirst]);
        log.clear();
    }
}

TEST_F(ReentrantDelivery, EverySinkHearsEachMessageOnceInRisingOrder) {
    // Each case has its own component on which messages 1 and 2 were taken in with s0 and s1 registered,
    // and 3 and 4 are pending.
    testsupport::Component* current = nullptr;
    const auto poll = [&] {
        clock.Advance(1);
        return current->Poll();
    };
    LONG cookie = -1;
    struct Case {
        const char* name;
        std::function<void()> arrange;  // sets up the re-entrant calls
        std::function<HRESULT()> act;
        Summary expected;
    };
    const Case cases[] = {
        {"Advise from inside a poll's delivery",
         [&] {
             s0.onMessage = [&](const testsupport::Delivery& d) {
                 if (d.Text1() == "3") {
                     EXPECT_EQ((*current)->Advise(&late, &cookie), S_OK);
                 }
                 return S_OK;
             };
         },
         poll,
         {"0:3", "9:1", "9:2", "9:3", "1:3", "0:4", "1:4", "9:4"}},
        {"a poll from inside the new sink's own replay",
         [&] { late.onMessage = [&](const testsupport::Delivery&) { return current->Poll(); }; },
         [&] { return (*current)->Advise(&late, &cookie); },
         {"9:1", "9:2", "0:3", "1:3", "9:3", "0:4", "1:4", "9:4"}},
        {"a poll from inside a poll's delivery",
         [&] { s0.onMessage = [&](const testsupport::Delivery&) { return current->Poll(); }; },
         poll,
         {"0:3", "1:3", "0:4", "1:4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder caseFolder;
        const auto caseRoot = testsupport::MakeRoot(caseFolder.Path());
        testsupport::Component fresh(caseRoot.Get());
        current = &fresh;
        const std::string path = caseFolder / "ToOrinServer.txt";
        AppendToFile(path, Line(1, "stop", "1") + Line(2, "stop", "2"));
        s0.onMessage = s1.onMessage = late.onMessage = nullptr;
        ASSERT_EQ(fresh->Advise(&s0, &cookie), S_OK);
        ASSERT_EQ(fresh->Advise(&s1, &cookie), S_OK);
        AppendToFile(path, Line(3, "stop", "3") + Line(4, "stop", "4"));
        log.clear();
        c.arrange();
        EXPECT_EQ(c.act(), S_OK);
        EXPECT_EQ(testsupport::Summary(log), c.expected);
        // Nothing is left over for the next poll.
        s0.onMessage = s1.onMessage = late.onMessage = nullptr;
        log.clear();
        EXPECT_EQ(poll(), S_OK);
        EXPECT_TRUE(log.empty());
    }
}

TEST_F(ReentrantDelivery, AFailingSinkNeverReportsAStaleDescription) {
    // An earlier failure's error info that the host never read stays on the thread; a sink that fails
    // without a description of its own must not be reported with it. Through a poll and through a replay.
    AppendToFile(incoming, Line(1, "stop", "a"));
    s0.onMessage = [](const testsupport::Delivery&) { return E_FAIL; };
    ASSERT_EQ(component->Unadvise(99), E_INVALIDARG);
    LONG cookie = -1;
    EXPECT_EQ(component->Advise(&s0, &cookie), E_FAIL);
    EXPECT_EQ(testsupport::TakeErrorInfo().description, KapResult::StandardText(E_FAIL));

    s0.onMessage = [](const testsupport::Delivery& d) { return d.Text1() == "b" ? E_FAIL : S_OK; };
    Advise(&s0);
    AppendToFile(incoming, Line(2, "stop", "b"));
    ASSERT_EQ(component->Unadvise(99), E_INVALIDARG);
    EXPECT_EQ(PollNextSecond(), E_FAIL);
    EXPECT_EQ(testsupport::TakeErrorInfo().description, KapResult::StandardText(E_FAIL));
}

}  // namespace
