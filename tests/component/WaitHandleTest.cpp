// ILXCommunicationManager2: the wait handle wakes on an append to the incoming file, the read at once delivers
// it whatever the clock, and no wake-up is lost to a delivery under way or to another object's drain.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <filesystem>

#include "support/MessagingTestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr int kEventMs = 5000;  // generous: the wait ends when the change the test made is seen

bool Readable(LONG fd, int timeoutMs) {
    struct pollfd pfd {
        static_cast<int>(fd), POLLIN, 0
    };
    return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN);
}

ILXCommunicationManager2* Second(const Component& component) {
    return static_cast<ILXCommunicationManager2*>(component.operator->());
}

LONG WaitHandle(const Component& component) {
    LONG handle = -1;
    if (Second(component)->get_WaitHandle(&handle) != S_OK) throw std::runtime_error("get_WaitHandle failed");
    return handle;
}

class WaitHandleTest : public ChannelTest {
protected:
    RecordingSink sink{1, log};
    void SetUp() override { Advise(&sink); }
    HRESULT ReadNow() { return Second(component)->ProcessIncomingMessagesNow(); }
};

TEST_F(WaitHandleTest, AnAppendWakesTheHandleAndTheReadNowDeliversIt) {
    EXPECT_EQ(component.Object().Watch(), nullptr) << "nothing is watched before the handle is asked for";
    const LONG handle = WaitHandle(component);
    EXPECT_EQ(WaitHandle(component), handle);
    ASSERT_EQ(ReadNow(), S_OK);
    EXPECT_FALSE(Readable(handle, 0));

    for (const char* text : {"first", "second"}) {
        AppendToFile(incoming, Line(text[0] == 'f' ? 1 : 2, "message", text));
        ASSERT_TRUE(Readable(handle, kEventMs)) << text;
        ASSERT_EQ(ReadNow(), S_OK);  // the clock has not moved: the poll would not be due
        EXPECT_FALSE(Readable(handle, 0));
    }
    EXPECT_EQ(Summary(log), (std::vector<std::string>{"1:first", "1:second"}));
    EXPECT_EQ(component.Poll(), S_OK);
    EXPECT_EQ(log.size(), 2u);
}

// A read at once from inside a delivery reads nothing and leaves the handle readable for what came meanwhile.
TEST_F(WaitHandleTest, AnAppendDuringADeliveryKeepsTheHandleReadable) {
    const LONG handle = WaitHandle(component);
    sink.onMessage = [&](const Delivery& delivery) {
        if (delivery.Text1() == "first") {
            AppendToFile(incoming, Line(2, "message", "second"));
            EXPECT_EQ(ReadNow(), S_OK);
        }
        return S_OK;
    };
    AppendToFile(incoming, Line(1, "message", "first"));
    ASSERT_TRUE(Readable(handle, kEventMs));
    ASSERT_EQ(ReadNow(), S_OK);
    ASSERT_TRUE(Readable(handle, kEventMs));
    ASSERT_EQ(ReadNow(), S_OK);
    EXPECT_EQ(Summary(log), (std::vector<std::string>{"1:first", "1:second"}));
}

// Each object's watch reads an inotify instance of its own, within the budget: another object's append leaves
// its handle unreadable. Beyond the budget the objects share one instance, readable for every object, and one
// object's drain passes the other's event on. Either way no wake-up is lost to another object's drain.
class WaitHandleInstances : public WaitHandleTest, public testing::WithParamInterface<bool> {};

TEST_P(WaitHandleInstances, AnotherObjectsDrainDoesNotTakeTheWakeUp) {
    const bool own = GetParam();
    TempFolder otherFolder;
    const auto otherRoot = MakeRoot(otherFolder.Path());
    Component other(otherRoot.Get());
    FileWatch::SetOwnInstanceBudget(own ? -1 : 0);  // for the watches the handles are made with
    const LONG handle = WaitHandle(component);
    const LONG otherHandle = WaitHandle(other);
    FileWatch::SetOwnInstanceBudget(-1);
    ASSERT_NE(handle, otherHandle);
    for (const Component* object : {&component, &other}) {
        if (object->Object().Watch()->Mode() != FileWatch::Serving::Events) GTEST_SKIP() << "no inotify instance";
    }
    const bool sharing = !other.Object().Watch()->HasOwnInstance();
    if (own && sharing) GTEST_SKIP() << "no instance of its own to be had";
    ASSERT_EQ(ReadNow(), S_OK);

    AppendToFile(incoming, Line(1, "message", "mine"));
    ASSERT_TRUE(Readable(handle, kEventMs));
    // The append's events are queued before the write returns: the other handle is readable now or never.
    EXPECT_EQ(Readable(otherHandle, 0), sharing);
    ASSERT_EQ(Second(other)->ProcessIncomingMessagesNow(), S_OK);
    EXPECT_TRUE(Readable(handle, 0));
    EXPECT_FALSE(Readable(otherHandle, 0));
    ASSERT_EQ(ReadNow(), S_OK);
    EXPECT_FALSE(Readable(handle, 0));
    EXPECT_EQ(Summary(log), (std::vector<std::string>{"1:mine"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitHandleInstances, testing::Bool(), [](const testing::TestParamInfo<bool>& p) {
    return p.param ? "OwnInstances" : "SharedInstance";
});

TEST_F(WaitHandleTest, DisconnectingEndsTheWatchAndAskingAgainStartsANewOne) {
    WaitHandle(component);
    ASSERT_NE(component.Object().Watch(), nullptr);
    component.Disconnect();
    EXPECT_EQ(component.Object().Watch(), nullptr);
    component.Connect(root.Get());
    const LONG handle = WaitHandle(component);
    AppendToFile(incoming, Line(1, "message", "again"));
    EXPECT_TRUE(Readable(handle, kEventMs));
}

TEST_F(WaitHandleTest, NoHandleForANullPointerOrAnUnconnectedObject) {
    EXPECT_EQ(Second(component)->get_WaitHandle(nullptr), E_POINTER);
    Component unconnected;
    LONG handle = -1;
    EXPECT_TRUE(FAILED(Second(unconnected)->get_WaitHandle(&handle)));
    EXPECT_EQ(unconnected.Object().Watch(), nullptr);
}

// Where inotify is switched off the handle still exists and a timer of a second serves it.
TEST_F(WaitHandleTest, WithoutInotifyTheTimerServes) {
    setenv("LX_NO_INOTIFY", "1", 1);
    const LONG handle = WaitHandle(component);
    unsetenv("LX_NO_INOTIFY");
    EXPECT_GE(handle, 0);
    ASSERT_NE(component.Object().Watch(), nullptr);
    EXPECT_EQ(component.Object().Watch()->Mode(), FileWatch::Serving::Timer);
    EXPECT_EQ(component.Object().Watch()->TimerPeriod(), 1s);
    AppendToFile(incoming, Line(1, "message", "by timer"));
    ASSERT_EQ(ReadNow(), S_OK);
    EXPECT_EQ(Summary(log), (std::vector<std::string>{"1:by timer"}));
}

}  // namespace
