// Advise and Unadvise: cookies are slot indices, reused once emptied; argument and cookie errors.
#include <gtest/gtest.h>

#include <climits>

#include "support/MessagingTestSupport.h"

namespace {

using testsupport::AppendToFile;
using testsupport::Line;
using Summary = std::vector<std::string>;

// The four sinks write to one shared log under the number given here, so an entry such as 0:x
// means that sink a heard the text x. The tests compare three things: the cookies Advise hands
// out, the slot list that Sinks returns, and this log.
class AdviseAndUnadvise : public testsupport::ChannelTest {
protected:
    testsupport::RecordingSink a{0, log}, b{1, log}, c{2, log}, d{3, log};
};

// A new sink takes an empty slot before the list grows: d gets slot 1, which b left, and b, coming
// back to a full list, gets 3.
TEST_F(AdviseAndUnadvise, CookiesAreSlotsAndAreReused) {
    EXPECT_EQ(Advise(&a), 0);
    EXPECT_EQ(Advise(&b), 1);
    EXPECT_EQ(Advise(&c), 2);
    EXPECT_EQ(component->Unadvise(1), S_OK);
    EXPECT_EQ(Advise(&d), 1);
    EXPECT_EQ(Advise(&b), 3);
}

// Unadvise empties a slot without shortening the list, so three empty slots remain. Registering in
// reverse order shows that the cookie follows the slot, not the sink; after FinalRelease numbering
// starts at 0 again.
TEST_F(AdviseAndUnadvise, EmptiedSlotsStayUntilFinalRelease) {
    for (auto* sink : {&a, &b, &c}) Advise(sink);
    for (LONG cookie : {0, 1, 2}) EXPECT_EQ(component->Unadvise(cookie), S_OK);
    EXPECT_EQ(component.Sinks().size(), 3u);
    EXPECT_EQ(Advise(&c), 0);
    EXPECT_EQ(Advise(&b), 1);
    EXPECT_EQ(Advise(&a), 2);
    component.Object().FinalRelease();
    EXPECT_TRUE(component.Sinks().empty());
    EXPECT_EQ(Advise(&d), 0);
}

TEST_F(AdviseAndUnadvise, UnadviseRefusesACookieThatNamesNoSink) {
    EXPECT_EQ(component->Unadvise(0), E_INVALIDARG);  // never had a sink
    EXPECT_EQ(testsupport::TakeErrorInfo().description, "Invalid communication event sink cookie.");
    Advise(&a);
    Advise(&b);
    EXPECT_EQ(component->Unadvise(1), S_OK);
    // With two slots in the list, 1 is an emptied slot, 2 is just past the end, and the others are
    // negative, down to the lowest int.
    for (LONG cookie : {1, 2, -1, INT_MIN, INT_MIN + 1}) {
        EXPECT_EQ(component->Unadvise(cookie), E_INVALIDARG) << cookie;
        EXPECT_EQ(testsupport::TakeErrorInfo().description, "Invalid communication event sink cookie.");
    }
    // The refused calls changed nothing: a keeps slot 0 and slot 1 stays as a null entry.
    EXPECT_EQ(component.Sinks(), (std::vector<ILXCommunicationEvents*>{&a, nullptr}));
}

TEST_F(AdviseAndUnadvise, AdviseRefusesNullPointersAndLeavesTheCookieAlone) {
    LONG cookie = 77;
    EXPECT_EQ(component->Advise(nullptr, &cookie), E_INVALIDARG);
    EXPECT_EQ(testsupport::TakeErrorInfo().description, "Zero pointer to event interface.");
    EXPECT_EQ(cookie, 77);
    // With both pointers null the sink is reported, so its check comes before the cookie's.
    EXPECT_EQ(component->Advise(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(testsupport::TakeErrorInfo().description, "Zero pointer to event interface.");
    EXPECT_EQ(component->Advise(&a, nullptr), E_POINTER);
    EXPECT_EQ(testsupport::TakeErrorInfo().description, KapResult::StandardText(E_POINTER));
    EXPECT_TRUE(component.Sinks().empty());
}

// The registry does not look for duplicates: each Advise makes a separate registration, and
// Unadvise(0) ends only the first, leaving slot 1 to deliver y once.
TEST_F(AdviseAndUnadvise, SameSinkTwiceHearsEverythingTwice) {
    EXPECT_EQ(Advise(&a), 0);
    EXPECT_EQ(Advise(&a), 1);
    AppendToFile(incoming, Line(1, "stop", "x"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (std::vector<std::string>{"0:x", "0:x"}));
    EXPECT_EQ(component->Unadvise(0), S_OK);
    log.clear();
    AppendToFile(incoming, Line(2, "stop", "y"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(testsupport::Summary(log), (std::vector<std::string>{"0:y"}));
}

// A cookie carries nothing but the slot number, so the second Unadvise with the old value succeeds
// and removes b. A host must forget a cookie once it has used it to unregister.
TEST_F(AdviseAndUnadvise, AStaleCookieNamesTheSinkNowInItsSlot) {
    const LONG stale = Advise(&a);
    EXPECT_EQ(component->Unadvise(stale), S_OK);
    EXPECT_EQ(Advise(&b), stale);
    EXPECT_EQ(component->Unadvise(stale), S_OK);
    EXPECT_EQ(component.Sinks(), (std::vector<ILXCommunicationEvents*>{nullptr}));
}

// Both ways out are covered, a through Unadvise and b through FinalRelease, and each count is
// still 1. The registry holds plain pointers, so the client must keep a sink alive while it is
// registered.
TEST_F(AdviseAndUnadvise, SinksAreNeverCountedOrCalledByTheRegistry) {
    Advise(&a);
    Advise(&b);
    EXPECT_EQ(component->Unadvise(0), S_OK);
    component.Object().FinalRelease();
    EXPECT_EQ(a.Refs(), 1u);
    EXPECT_EQ(b.Refs(), 1u);
    EXPECT_TRUE(log.empty());
}

TEST_F(AdviseAndUnadvise, FailedAdviseHasNoEffect) {
    // The new sink fails during its replay: the call takes it out again and leaves the cookie variable as
    // it was, so a host may free the sink; its slot is free for the next sink.
    struct Case {
        const char* name;
        bool failInHistory;
    };
    for (const Case test : {Case{"failing on history", true}, Case{"failing on a new message", false}}) {
        SCOPED_TRACE(test.name);
        testsupport::TempFolder caseFolder;
        testsupport::Component fresh(testsupport::MakeRoot(caseFolder.Path()).Get());
        testsupport::RecordingSink keeper(7, log), failing(8, log);
        const std::string path = caseFolder / "ToOrinServer.txt";
        AppendToFile(path, Line(1, "stop", "x"));
        LONG keeperCookie = -1;
        // This Advise takes in message 1, which makes x history for later sinks, while y, appended
        // below, is still new when the failing sink arrives.
        ASSERT_EQ(fresh->Advise(&keeper, &keeperCookie), S_OK);
        // The keeperCookie variable is reused and now holds 1, the slot emptied next.
        ASSERT_EQ(fresh->Advise(&a, &keeperCookie), S_OK);
        ASSERT_EQ(fresh->Unadvise(keeperCookie), S_OK);  // slot 1 is empty again
        AppendToFile(path, Line(2, "stop", "y"));
        // With failInHistory true the sink fails on x; with false it accepts x and fails on y.
        failing.onMessage = [&](const testsupport::Delivery& delivery) {
            return (delivery.Text1() == "x") == test.failInHistory ? E_ACCESSDENIED : S_OK;
        };
        LONG cookie = 42;
        EXPECT_EQ(fresh->Advise(&failing, &cookie), E_ACCESSDENIED);
        EXPECT_EQ(cookie, 42);
        EXPECT_EQ(fresh.Sinks(), (std::vector<ILXCommunicationEvents*>{&keeper, nullptr}));
        log.clear();
        // A poll in the same second as the last read would not be due and would read nothing.
        clock.Advance(1);
        EXPECT_EQ(fresh.Poll(), S_OK);
        // Failing on x ends Advise before y is sent, so the poll brings y to the keeper. Failing
        // on y comes after the keeper in slot 0 has heard it, and the poll does not repeat it.
        EXPECT_EQ(testsupport::Summary(log), test.failInHistory ? Summary{"7:y"} : Summary{});
        LONG reused = -1;
        EXPECT_EQ(fresh->Advise(&c, &reused), S_OK);
        EXPECT_EQ(reused, 1);
    }
}

}  // namespace
