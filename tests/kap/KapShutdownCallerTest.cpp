#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kap/KapShutdownCaller.h"

namespace {

// Appends its name to a shared log when shut down, then runs an optional action.
class Recorder final : public KapOnShutdownCallback {
public:
    Recorder(std::string name, std::string& log) : m_name(std::move(name)), m_log(log) {}
    void OnShutdown() override {
        m_log += m_name;
        if (action) action();
    }
    std::function<void()> action;

private:
    std::string m_name;
    std::string& m_log;
};

// A caller of the tests' own, so that callbacks registered elsewhere in the process are not run.
class KapShutdownCallerTest : public testing::Test {
protected:
    KapShutdownCaller caller;
    std::string log;
    Recorder a{"a", log}, b{"b", log}, c{"c", log};
};

TEST_F(KapShutdownCallerTest, RunsTheLatestRegisteredFirstAndEachOnce) {
    caller.RegisterCallback(&a);
    caller.RegisterCallback(&b);
    caller.RegisterCallback(&a);  // already there: kept once, in its first place
    caller.RegisterCallback(&c);
    caller.Shutdown();
    EXPECT_EQ(log, "cba");
    caller.Shutdown();
    EXPECT_EQ(log, "cba");
}

TEST_F(KapShutdownCallerTest, RegisteringAfterShutdownRunsAtTheNextOne) {
    caller.RegisterCallback(&a);
    caller.Shutdown();
    caller.RegisterCallback(&a);
    caller.Shutdown();
    EXPECT_EQ(log, "aa");
}

TEST_F(KapShutdownCallerTest, UnregisteredCallbacksDoNotRun) {
    caller.RegisterCallback(&a);
    caller.RegisterCallback(&b);
    caller.UnregisterCallback(&a);
    caller.UnregisterCallback(&c);  // never registered: nothing happens
    caller.Shutdown();
    EXPECT_EQ(log, "b");
}

TEST_F(KapShutdownCallerTest, CallbackRegisteringItselfAgainRunsAtTheNextShutdown) {
    a.action = [&] { caller.RegisterCallback(&a); };
    caller.RegisterCallback(&a);
    caller.Shutdown();
    EXPECT_EQ(log, "a");
    a.action = nullptr;
    caller.Shutdown();
    EXPECT_EQ(log, "aa");
}

// A module unloaded by an earlier callback takes its own callback away; it must not be called then.
TEST_F(KapShutdownCallerTest, CallbackUnregisteredDuringShutdownDoesNotRun) {
    caller.RegisterCallback(&a);
    caller.RegisterCallback(&b);
    b.action = [&] { caller.UnregisterCallback(&a); };
    caller.Shutdown();
    EXPECT_EQ(log, "b");
}

TEST(KapShutdownCaller, SingletonIsOnePerProcess) {
    EXPECT_EQ(&KapShutdownCaller::GetSingleton(), &KapShutdownCaller::GetSingleton());
}

}  // namespace
