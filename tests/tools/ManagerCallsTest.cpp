// Whether the host waits on a handle or polls: both call roads find the wait handle where the component has
// ILXCommunicationManager2 (the same descriptor either way), and give none where it lacks it. By name, each
// call reaches the member of its own name, invoked its way, and a failure names that member.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "host/HostFailure.h"
#include "host/ManagerCalls.h"
#include "osk/OskExports.h"
#include "support/MessagingTestSupport.h"
#include "support/ModuleTestSupport.h"
#include "support/StandIn.h"

using namespace testsupport;

namespace {

// An object with the first interface only: every method answers S_OK, QueryInterface knows no second one.
class FirstOnly final : public StandIn<ILXCommunicationManager, IID_ILXCommunicationManager> {
public:
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // By name it knows the first four names only.
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        const std::u16string_view name(names[0]);
        const std::u16string_view known[] = {u"ProcessIncomingMessages", u"WriteMessage", u"Advise", u"Unadvise"};
        for (DISPID id = 0; id < 4; ++id)
            if (name == known[id]) {
                ids[0] = id + 1;
                return S_OK;
            }
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return S_OK; }
    HRESULT ProcessIncomingMessages() override { return S_OK; }
    HRESULT WriteMessage(LONG, BSTR, BSTR) override { return S_OK; }
    HRESULT Advise(ILXCommunicationEvents*, LONG*) override { return S_OK; }
    HRESULT Unadvise(LONG) override { return S_OK; }
};

TEST(ManagerCalls, AComponentWithoutTheSecondInterfaceIsPolled) {
    FirstOnly first;
    EXPECT_EQ(MakeDirectCalls(&first)->WaitHandle(), std::nullopt);
    EXPECT_EQ(MakeDispatchCalls(&first)->WaitHandle(), std::nullopt);
}

// Knows every member by name under a DISPID unlike any position (its names in an order of its own, AdviseAfter
// unknown with `resumes` false), and records each call; a call fails with E_FAIL once `failing` is set.
class NamedMembers final : public StandIn<IDispatch, IID_IDispatch> {
public:
    static constexpr std::u16string_view kNames[] = {
        u"AdviseAfter",  u"ProcessIncomingMessagesNow", u"WaitHandle", u"Unadvise", u"Advise",
        u"WriteMessage", u"ProcessIncomingMessages"};
    static constexpr DISPID IdOf(std::size_t i) { return 100 + 7 * static_cast<DISPID>(i); }

    explicit NamedMembers(bool resumes = true) : m_resumes(resumes) {}

    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        for (std::size_t i = m_resumes ? 0 : 1; i < std::size(kNames); ++i)
            if (kNames[i] == std::u16string_view(names[0])) {
                ids[0] = IdOf(i);
                return S_OK;
            }
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override {
        called.clear();
        for (std::size_t i = 0; i < std::size(kNames); ++i)
            if (IdOf(i) == id) called = Utf16ToUtf8(kNames[i]);
        calledFlags = flags;
        calledArgs = params->cArgs;
        if (failing) return E_FAIL;
        if (result) {
            result->vt = VT_I4;
            result->lVal = 42;
        }
        return S_OK;
    }

    std::string called;  // the name of the member last invoked
    WORD calledFlags = 0;
    UINT calledArgs = 0;
    bool failing = false;

private:
    bool m_resumes;
};

TEST(ManagerCalls, ByNameEachCallReachesTheMemberOfItsName) {
    const struct {
        const char* member;
        WORD flags;
        UINT args;
        bool gives;  // gives what the member returned (42)
        std::function<LONG(ManagerCalls&)> call;
    } cases[] = {
        {"ProcessIncomingMessages", DISPATCH_METHOD, 0, false,
         [](ManagerCalls& calls) { return calls.ProcessIncomingMessages(), 0; }},
        {"WriteMessage", DISPATCH_METHOD, 3, false,
         [](ManagerCalls& calls) { return calls.WriteMessage(8, "a", "b"), 0; }},
        {"Advise", DISPATCH_METHOD, 1, true, [](ManagerCalls& calls) { return calls.Advise(nullptr); }},
        {"AdviseAfter", DISPATCH_METHOD, 2, true, [](ManagerCalls& calls) { return calls.AdviseAfter(nullptr, 3); }},
        {"Unadvise", DISPATCH_METHOD, 1, false, [](ManagerCalls& calls) { return calls.Unadvise(5), 0; }},
        {"WaitHandle", DISPATCH_PROPERTYGET, 0, true, [](ManagerCalls& calls) { return *calls.WaitHandle(); }},
        {"ProcessIncomingMessagesNow", DISPATCH_METHOD, 0, false,
         [](ManagerCalls& calls) { return calls.ProcessIncomingMessagesNow(), 0; }},
    };
    NamedMembers dispatch;
    const auto calls = MakeDispatchCalls(&dispatch);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        dispatch.failing = false;
        const LONG given = c.call(*calls);
        EXPECT_EQ(dispatch.called, c.member);
        EXPECT_EQ(dispatch.calledFlags, c.flags);
        EXPECT_EQ(dispatch.calledArgs, c.args);
        if (c.gives) {
            EXPECT_EQ(given, 42);
        }
        dispatch.failing = true;
        try {
            c.call(*calls);
            ADD_FAILURE() << "the failing call was not reported";
        } catch (const HostFailure& failure) {
            EXPECT_EQ(failure.step, std::string("Invoke(") + c.member + ")");
            EXPECT_EQ(failure.hr, E_FAIL);
        }
    }
    EXPECT_EQ(dispatch.Refs(), 1u);
}

TEST(ManagerCalls, ByNameAComponentWithoutAdviseAfterStillWaits) {
    NamedMembers dispatch(false);
    const auto calls = MakeDispatchCalls(&dispatch);
    EXPECT_EQ(calls->WaitHandle(), 42);
    try {
        calls->AdviseAfter(nullptr, 3);
        ADD_FAILURE() << "AdviseAfter was called without a name";
    } catch (const HostFailure& failure) {
        EXPECT_EQ(failure.hr, DISP_E_UNKNOWNNAME);
    }
    EXPECT_EQ(dispatch.called, "WaitHandle");
}

TEST(ManagerCalls, BothRoadsFindTheSameWaitHandle) {
    ASSERT_EQ(OskExports::RegisterTypeLibFile(ShippedTypeLibrary()), S_OK);
    {
        TempFolder folder;
        const auto root = MakeRoot(folder.Path());
        Component component(root.Get());
        KapComPtr<IDispatch> dispatch;
        ASSERT_EQ(component->QueryInterface(IID_IDispatch, dispatch.OutObject()), S_OK);
        const std::optional<int> direct = MakeDirectCalls(component.operator->())->WaitHandle();
        ASSERT_TRUE(direct);
        EXPECT_GE(*direct, 0);
        EXPECT_EQ(MakeDispatchCalls(dispatch.Get())->WaitHandle(), direct);
        MakeDispatchCalls(dispatch.Get())->ProcessIncomingMessagesNow();
    }
    OskExports::UnregisterTypeLib(LIBID_LXCommunicationManager, 1, 0);
    KapShutdownCaller::GetSingleton().Shutdown();
}

}  // namespace
