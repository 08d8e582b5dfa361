// Whether the host waits on a handle or polls: both call roads find the wait handle where the component has
// ILXCommunicationManager2 (the same descriptor either way), and give none where it lacks it.
#include <gtest/gtest.h>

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
