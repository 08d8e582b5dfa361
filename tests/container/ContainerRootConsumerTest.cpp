/*
 * Checks the part of a component that holds its connection to a container root and fetches the
 * project and disk manager from it. One test uses the real simple container; the others that
 * connect use a fake root on the stack, whose answers and reference count the test controls.
 * Connections are made through OnConnect and ended through OnDisconnect, and the services are
 * asked for in between. A failing service call surfaces as a KapResult exception that carries the
 * error text the container left, or the standard text for the code.
 */
#include <gtest/gtest.h>

#include <optional>

#include "container/ContainerRootConsumer.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "support/FoundationTestSupport.h"
#include "support/StandIn.h"

namespace {

using testsupport::CountedUnknown;
using testsupport::LeaveErrorInfo;
using testsupport::TakeErrorInfo;

// The consumer support on its own, with an identity that never goes away.
class Consumer final : public testsupport::StandIn<CLXContainerRootConsumer, IID_ILXContainerRootConsumerServer> {};

// A root whose answers a test sets: which root interfaces it admits to, and what its services return.
class FakeRoot final : public ILXContainerRootServer, public ILXContainerRootConsumed {
public:
    // IUnknown and the consumed interface are answered whatever the switches say. The two switches
    // hide the root server and the plain root separately, which lets a test offer one without the
    // other.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid == IID_IUnknown || (iid == IID_ILXContainerRootServer && answersServer))
            *object = static_cast<ILXContainerRootServer*>(this);
        else if (iid == IID_ILXContainerRoot && answersRoot)
            *object = static_cast<ILXContainerRoot*>(this);
        else if (iid == IID_ILXContainerRootConsumed)
            *object = static_cast<ILXContainerRootConsumed*>(this);
        // A refused interface leaves the output null and takes no reference, so failed queries do
        // not disturb the counts the tests compare.
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    // The count is only recorded and nothing is deleted at zero, because the tests keep these
    // roots on the stack.
    ULONG Release() override { return --refs; }

    HRESULT GetProject(ILXProject** project) override { return Answer(project); }
    HRESULT GetDiskManager(ILXDiskManager** diskManager) override { return Answer(diskManager); }

    ILXContainerRootConsumed* Consumed() { return this; }

    bool answersServer = true;
    bool answersRoot = true;
    HRESULT result = S_OK;
    const char* errorInfo = nullptr;  // left behind by the service calls when set
    // The count starts at 1 for the test itself, so anything above that is held by the consumer.
    ULONG refs = 1;

private:
    template <class T>
    HRESULT Answer(T** out) {
        *out = nullptr;
        // The error text is left before the result is returned, as a real service would do. The
        // output is null in all cases, even when the result is a success code.
        if (errorInfo) LeaveErrorInfo(errorInfo);
        return result;
    }
};

TEST(ContainerRootConsumer, NotConnectedGivesNullServices) {
    Consumer consumer;
    EXPECT_FALSE(consumer.Project());
    EXPECT_FALSE(consumer.DiskManager());

    // The argument chooses what a missing connection means: false gives an empty pointer, true
    // throws.
    EXPECT_FALSE(consumer.ContainerRoot(false));
    try {
        consumer.ContainerRoot(true);
        ADD_FAILURE() << "no exception";
    } catch (const KapResult& e) {
        EXPECT_EQ(e.GetHResult(), E_UNEXPECTED);
        EXPECT_EQ(e.GetDescription(), "Not connected to a container root.");
    }
    EXPECT_THROW(consumer.ContainerRootServer(true), KapResult);
}

TEST(ContainerRootConsumer, ConnectedGivesTheContainersServicesUntilDisconnected) {
    KapComPtr<ILXContainerRootServer> root;
    ASSERT_EQ(LXCreateSimpleContainerRoot("/data/p.lxproj", root.Out()), S_OK);
    KapComPtr<ILXContainerRootConsumed> consumed;
    ASSERT_EQ(root.As(&consumed), S_OK);

    Consumer consumer;
    // Calls go through the interface to reach the OnConnect that takes the consumed interface. The
    // implementation class has another form, which takes the root server directly.
    ILXContainerRootConsumerServer* face = &consumer;
    ASSERT_EQ(face->OnConnect(consumed.Get()), S_OK);
    EXPECT_EQ(consumer.ContainerRootServer(true).Get(), root.Get());

    const KapComPtr<ILXProject> project = consumer.Project();
    ASSERT_TRUE(project);
    KapBSTR path;
    ASSERT_EQ(project->GetProjectPath(path.Out()), S_OK);
    EXPECT_EQ(path.ToString(), "/data/p.lxproj");
    EXPECT_TRUE(consumer.DiskManager());

    ASSERT_EQ(face->OnDisconnect(consumed.Get()), S_OK);
    EXPECT_FALSE(consumer.Project());
    EXPECT_FALSE(consumer.ContainerRootServer(false));
}

TEST(ContainerRootConsumer, ConnectionHoldsReferencesOnTheRoot) {
    FakeRoot first, second;
    Consumer consumer;
    ILXContainerRootConsumerServer* face = &consumer;
    ASSERT_EQ(face->OnConnect(first.Consumed()), S_OK);
    // One reference belongs to the test and two to the consumer, which makes 3.
    EXPECT_EQ(first.refs, 3u);                            // as root and as root server
    ASSERT_EQ(face->OnConnect(second.Consumed()), S_OK);  // a new connection replaces the old one
    // Replacing the connection must release both references on the old root, taking it from 3 back
    // to 1.
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 3u);
    ASSERT_EQ(face->OnDisconnect(first.Consumed()), S_OK);  // drops whichever root is connected
    EXPECT_EQ(second.refs, 1u);

    // The implementation's own form, given the root server directly.
    CLXContainerRootConsumer& impl = consumer;
    ASSERT_EQ(impl.OnConnect(static_cast<ILXContainerRootServer*>(&first)), S_OK);
    EXPECT_EQ(first.refs, 3u);
    ASSERT_EQ(impl.OnDisconnect(static_cast<ILXContainerRootServer*>(&first)), S_OK);
    EXPECT_EQ(first.refs, 1u);
}

TEST(ContainerRootConsumer, ConnectRefusesNullAndRootsWithoutTheConsumedFace) {
    Consumer consumer;
    ILXContainerRootConsumerServer* face = &consumer;
    // Error information left on the thread by earlier code is cleared, so the texts read below
    // come from these calls.
    TakeErrorInfo();
    EXPECT_EQ(face->OnConnect(nullptr), E_POINTER);
    EXPECT_EQ(TakeErrorInfo().description, "Zero pointer dereference.");

    FakeRoot neither;
    neither.answersServer = neither.answersRoot = false;
    EXPECT_EQ(face->OnConnect(neither.Consumed()), E_NOINTERFACE);
    EXPECT_EQ(TakeErrorInfo().description, "No such interface supported.");
    EXPECT_FALSE(consumer.ContainerRoot(false));
    // The refused connection must leave nothing behind: no root stored, and no reference kept from
    // the queries made before the refusal.
    EXPECT_EQ(neither.refs, 1u);

    FakeRoot plain;  // a root that is not a server root
    plain.answersServer = false;
    // The root server is optional. Connecting succeeds with the plain root alone, and asking for
    // the server then gives an empty pointer.
    ASSERT_EQ(face->OnConnect(plain.Consumed()), S_OK);
    EXPECT_TRUE(consumer.ContainerRoot(false));
    EXPECT_FALSE(consumer.ContainerRootServer(false));
    face->OnDisconnect(plain.Consumed());
    EXPECT_EQ(plain.refs, 1u);
}

struct ServiceCase {
    const char* name;
    HRESULT result;
    const char* errorInfo;
    // An empty value means that the call must not throw; `description` is not compared in that
    // case.
    std::optional<HRESULT> thrown;
    const char* description;
};

TEST(ContainerRootConsumer, ServiceFailuresAreThrownAsTheLastError) {
    // S_FALSE is a success code, so the missing service is reported as an empty pointer and not as
    // an exception.
    const ServiceCase cases[] = {
        {"failure with the container's text", E_FAIL, "Project store is locked.", E_FAIL, "Project store is locked."},
        {"failure without text", E_ACCESSDENIED, nullptr, E_ACCESSDENIED, "Access denied."},
        {"positive result without a service", S_FALSE, nullptr, std::nullopt, ""},
    };
    for (const ServiceCase& c : cases) {
        for (const bool diskManager : {false, true}) {
            FakeRoot root;
            root.result = c.result;
            root.errorInfo = c.errorInfo;
            Consumer consumer;
            static_cast<ILXContainerRootConsumerServer&>(consumer).OnConnect(root.Consumed());
            // The exception is copied out of the handler, so one set of checks below covers both
            // the throwing and the quiet cases.
            std::optional<KapResult> thrown;
            try {
                // The two services have different pointer types, so both are turned into bool to
                // give the conditional one type.
                const bool got =
                    diskManager ? static_cast<bool>(consumer.DiskManager()) : static_cast<bool>(consumer.Project());
                EXPECT_FALSE(got) << c.name;
            } catch (const KapResult& e) {
                thrown = e;
            }
            ASSERT_EQ(thrown.has_value(), c.thrown.has_value()) << c.name;
            if (thrown) {
                EXPECT_EQ(thrown->GetHResult(), *c.thrown) << c.name;
                EXPECT_EQ(thrown->GetDescription(), c.description) << c.name;
            }
            // Any text still left on the thread is removed, or the next case, which expects the
            // standard text, could pick it up.
            TakeErrorInfo();
            static_cast<ILXContainerRootConsumerServer&>(consumer).OnDisconnect(root.Consumed());
        }
    }
}

}  // namespace
