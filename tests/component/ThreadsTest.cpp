// One thread at a time inside a component object: a call from a second thread while the first is inside is
// refused with RPC_E_WRONG_THREAD and changes nothing; calls the inside thread makes again are served.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "CommunicationManager/ThreadGate.h"
#include "support/MessagingTestSupport.h"

namespace {

using testsupport::AppendToFile;
using testsupport::Line;
using testsupport::ReadWholeFile;

TEST(ThreadGate, LetsInOneThreadAndItsNestedCalls) {
    ThreadGate gate;
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(gate.Enter());  // nested, same thread
    // Runs Enter on a new thread and waits in get() for its answer, so each attempt is finished
    // before the test takes its next step.
    const auto fromAnotherThread = [&] { return std::async(std::launch::async, [&] { return gate.Enter(); }).get(); };
    EXPECT_FALSE(fromAnotherThread());
    gate.Leave();
    EXPECT_FALSE(fromAnotherThread()) << "still inside: the outer call has not returned";
    gate.Leave();
    EXPECT_TRUE(fromAnotherThread());
    // The task at the line above entered successfully and ended without a Leave, so the gate is
    // still held and even the thread that had it first is refused.
    EXPECT_FALSE(gate.Enter()) << "the other thread never left";
}

class Threads : public testsupport::ChannelTest {};

TEST_F(Threads, ACallFromAnotherThreadWhileOneIsInsideIsRefusedAndChangesNothing) {
    testsupport::RecordingSink sink(0, log);
    Advise(&sink);
    AppendToFile(incoming, Line(1, "progress", "from the peer"));
    // Two one-shot signals fix the order: inside tells the test that the polling thread has
    // reached the sink, and refused keeps that thread there until the refused calls are done. A
    // second delivery would make set_value throw, so just one line is appended.
    std::promise<void> inside, refused;
    HRESULT nested = E_FAIL;
    sink.onMessage = [&](const testsupport::Delivery&) {
        inside.set_value();
        refused.get_future().wait();
        nested = component.Write(8, "from the sink");  // the inside thread's own call is served
        return S_OK;
    };
    clock.Advance(1);
    std::future<HRESULT> poll = std::async(std::launch::async, [&] { return component.Poll(); });
    // If Poll delivered nothing, this wait would never end.
    inside.get_future().wait();

    testsupport::RecordingSink other(1, log);
    // 77 is a marker: finding it unchanged later shows that the refused calls did not write to
    // their out parameters.
    LONG cookie = 77, handle = 77;
    auto* second = static_cast<ILXCommunicationManager2*>(component.operator->());
    const struct {
        const char* name;
        std::function<HRESULT()> call;
    } calls[] = {
        {"WriteMessage", [&] { return component.Write(8, "refused"); }},
        {"ProcessIncomingMessages", [&] { return component.Poll(); }},
        {"Advise", [&] { return component->Advise(&other, &cookie); }},
        {"Unadvise", [&] { return component->Unadvise(0); }},
        {"get_WaitHandle", [&] { return second->get_WaitHandle(&handle); }},
        {"ProcessIncomingMessagesNow", [&] { return second->ProcessIncomingMessagesNow(); }},
    };
    // These calls run on the test's thread while the polling thread is held in onMessage.
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(call.call(), RPC_E_WRONG_THREAD);
        EXPECT_EQ(testsupport::TakeErrorInfo().description, "The object is in use on another thread.");
    }
    EXPECT_EQ(cookie, 77);
    EXPECT_EQ(handle, 77);
    EXPECT_EQ(component.Object().Watch(), nullptr) << "a refused get_WaitHandle watches nothing";
    EXPECT_EQ(component.Sinks().size(), 1u);
    EXPECT_EQ(component.OutgoingCount(), 0) << "a refused WriteMessage uses no Id";
    // Must come before poll.get(), which would otherwise wait for a thread that waits for this
    // signal. The checks above are EXPECT for the same reason: an early return would block in the
    // destructor of poll.
    refused.set_value();

    EXPECT_EQ(poll.get(), S_OK);
    EXPECT_EQ(nested, S_OK);
    EXPECT_EQ(component.Write(8, "after"), S_OK);  // the object is free again
    // The Ids show who wrote: the sink's nested call took 1 and the call after the poll took 2,
    // with no gap for the refused one.
    EXPECT_EQ(ReadWholeFile(outgoing), "1\tprogress\tfrom the sink\t\r\n2\tprogress\tafter\t\r\n");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Text1(), "from the peer");
}

}  // namespace
