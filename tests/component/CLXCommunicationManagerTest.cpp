#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <utility>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "container/SimpleContainer.h"
#include "support/FoundationTestSupport.h"

namespace {

using testsupport::TakeErrorInfo;

constexpr IID IID_Unrelated{0x0BADF00D, 0x0001, 0x0002, {0, 1, 2, 3, 4, 5, 6, 7}};

// The object as its creation function makes it, seen through the faces a host and the framework hold:
// the creator's reference is handed over to `manager`, as a host does after QueryInterface.
class CLXCommunicationManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // Taken before the object exists, so that later checks are relative and do not depend on
        // what else is alive.
        m_liveBefore = CKapUnknown::LiveObjectCount();
        ASSERT_EQ(CreateCommunicationManager(&object), S_OK);
        EXPECT_EQ(CKapUnknown::LiveObjectCount(), m_liveBefore + 1);
        ASSERT_EQ(object->FinalConstruct(), S_OK);
        ASSERT_EQ(object->DelegatedQueryInterface(IID_ILXCommunicationManager, reinterpret_cast<void**>(&manager)),
                  S_OK);
        // Creation gave one reference and the query a second; giving back the creator's leaves the
        // one in `manager`.
        ASSERT_EQ(object->DelegatedRelease(), 1u);
        component = static_cast<CLXCommunicationManager*>(object);
        // Discards any error record left on the thread, so a test that expects none judges its own
        // calls.
        TakeErrorInfo();
    }
    void TearDown() override {
        // A null `manager` means the test has already destroyed the object. Otherwise this must be
        // the last reference, and a result above 0 shows that the test kept one.
        if (manager) {
            EXPECT_EQ(manager->Release(), 0u);
        }
        EXPECT_EQ(CKapUnknown::LiveObjectCount(), m_liveBefore);
    }

    // The last reference goes through `face`; the object must be gone afterwards.
    void ReleaseLast(IUnknown* face) {
        EXPECT_EQ(face->Release(), 0u);
        // The object is gone, so the pointer is cleared to stop TearDown from releasing it a
        // second time. `object` and `component` still hold the old address and must not be used
        // after this.
        manager = nullptr;
    }

    // The caller owns the reference this returns. T has to be the interface that `iid` names,
    // since the cast from void* adjusts nothing.
    template <class T>
    T* Query(IUnknown* face, REFIID iid) {
        void* out = nullptr;
        EXPECT_EQ(face->QueryInterface(iid, &out), S_OK);
        return static_cast<T*>(out);
    }

    // Adds a reference that the caller must release, unlike SupportFace, which only converts a
    // pointer.
    IUnknown* ConsumerFace() {
        return Query<ILXContainerRootConsumerServer>(manager, IID_ILXContainerRootConsumerServer);
    }
    // Never handed out by QueryInterface; reached the way the framework reaches it.
    ISupportErrorInfo* SupportFace() { return component; }

    // `object` and `component` are plain views of the same object without a reference of their
    // own; `manager` carries the one that keeps it alive.
    CKapUnknown* object = nullptr;
    CLXCommunicationManager* component = nullptr;
    ILXCommunicationManager* manager = nullptr;

private:
    long m_liveBefore = 0;
};

TEST_F(CLXCommunicationManagerTest, ManagerAndDispatchAreOneFaceAndTheConsumerAnother) {
    IDispatch* dispatch = Query<IDispatch>(manager, IID_IDispatch);
    ILXCommunicationManager* again = Query<ILXCommunicationManager>(dispatch, IID_ILXCommunicationManager);
    auto* second = Query<ILXCommunicationManager2>(dispatch, IID_ILXCommunicationManager2);
    auto* third = Query<ILXCommunicationManager3>(dispatch, IID_ILXCommunicationManager3);
    auto* consumer = Query<ILXContainerRootConsumerServer>(dispatch, IID_ILXContainerRootConsumerServer);
    EXPECT_EQ(static_cast<void*>(dispatch), static_cast<void*>(manager));
    EXPECT_EQ(again, manager);
    EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(manager));
    EXPECT_EQ(static_cast<void*>(third), static_cast<void*>(manager));
    second->Release();
    third->Release();
    EXPECT_NE(static_cast<void*>(consumer), static_cast<void*>(manager));
    EXPECT_EQ(consumer, static_cast<ILXContainerRootConsumerServer*>(component));
    EXPECT_EQ(manager->Release(), 3u);
    EXPECT_EQ(dispatch->Release(), 2u);
    EXPECT_EQ(again->Release(), 1u);
    ReleaseLast(consumer);
}

TEST_F(CLXCommunicationManagerTest, EveryFaceGivesOneIdentity) {
    // COM tells whether two pointers mean one object by comparing their IUnknown, so each face has
    // to answer with the same address. Only the consumer's entry carries a reference, released
    // after the loop.
    IUnknown* const faces[] = {manager, ConsumerFace(), SupportFace()};
    for (IUnknown* face : faces) {
        IUnknown* identity = Query<IUnknown>(face, IID_IUnknown);
        EXPECT_EQ(identity, object->InnerUnknown());
        identity->Release();
    }
    faces[1]->Release();
}

// ISupportErrorInfo is a row of the interface table (see LoadedComponentTest).
TEST_F(CLXCommunicationManagerTest, RefusesEverythingElse) {
    for (const IID& iid :
         {IID_ILXCommunicationEvents, IID_IClassFactory, IID_Unrelated, IID_ILXContainerRoot, GUID_NULL}) {
        // A value that is not null, so the check below shows that the refusal itself wrote null.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(manager->QueryInterface(iid, &out), E_NOINTERFACE) << GuidToString(iid);
        EXPECT_EQ(out, nullptr) << GuidToString(iid);
    }
    EXPECT_EQ(manager->QueryInterface(IID_ILXCommunicationManager, nullptr), E_POINTER);
    EXPECT_EQ(manager->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_FALSE(TakeErrorInfo().present);  // a refusal is an answer, not a failure to describe
    EXPECT_EQ(manager->AddRef(), 2u);       // nothing above kept a reference
    manager->Release();
}

TEST_F(CLXCommunicationManagerTest, ErrorInfoIsSupportedOnTheComponentsOwnInterfacesOnly) {
    const std::pair<IID, HRESULT> table[] = {
        {IID_ILXCommunicationManager, S_OK},
        {IID_ILXCommunicationManager2, S_OK},
        {IID_ILXCommunicationManager3, S_OK},
        {IID_ILXContainerRootConsumerServer, S_OK},
        {IID_IDispatch, S_OK},
        {IID_IUnknown, S_FALSE},
        {IID_ISupportErrorInfo, S_FALSE},
        {IID_ILXCommunicationEvents, S_FALSE},
        {IID_Unrelated, S_FALSE},
        {GUID_NULL, S_FALSE},
    };
    for (const auto& [iid, expected] : table)
        EXPECT_EQ(SupportFace()->InterfaceSupportsErrorInfo(iid), expected) << GuidToString(iid);
    EXPECT_EQ(manager->AddRef(), 2u);  // it hands nothing out
    manager->Release();
}

// Both answers come from one table: every interface it lists is handed out, and InterfaceSupportsErrorInfo
// answers for it as its row says.
TEST_F(CLXCommunicationManagerTest, QueryInterfaceAndErrorInfoAnswerFromOneTable) {
    const auto rows = CLXCommunicationManager::Interfaces().Rows();
    ASSERT_FALSE(rows.empty());
    for (const KapInterfaceEntry& row : rows) {
        void* out = nullptr;
        ASSERT_EQ(manager->QueryInterface(*row.Iid, &out), S_OK) << GuidToString(*row.Iid);
        static_cast<IUnknown*>(out)->Release();
        EXPECT_EQ(SupportFace()->InterfaceSupportsErrorInfo(*row.Iid),
                  row.ErrorInfo == KapErrorInfo::Recorded ? S_OK : S_FALSE)
            << GuidToString(*row.Iid);
    }
    EXPECT_EQ(manager->AddRef(), 2u);  // every face was given back
    manager->Release();
}

TEST_F(CLXCommunicationManagerTest, AddRefThroughOneFaceAndReleaseThroughAnother) {
    IUnknown* consumer = ConsumerFace();  // holds the second reference
    // Sixteen pairs of faces, each going from 2 to 3 and back. A face with a count of its own
    // would break the numbers in a mixed pair.
    IUnknown* const faces[] = {manager, consumer, SupportFace(), object->InnerUnknown()};
    for (IUnknown* adding : faces) {
        for (IUnknown* releasing : faces) {
            EXPECT_EQ(adding->AddRef(), 3u);
            EXPECT_EQ(releasing->Release(), 2u);
        }
    }
    consumer->Release();
}

TEST_F(CLXCommunicationManagerTest, TheLastReleaseThroughAnyFaceDestroysIt) {
    IUnknown* consumer = ConsumerFace();
    manager->Release();
    ReleaseLast(consumer);
}

TEST_F(CLXCommunicationManagerTest, DestructionCallsNothingOnSinks) {
    // Counts calls instead of references and returns fixed numbers, so a call that the component
    // makes on it during destruction shows up in `calls`.
    class StrictSink final : public ILXCommunicationEvents {
    public:
        HRESULT QueryInterface(REFIID, void** object) override {
            ++calls;
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ULONG AddRef() override {
            ++calls;
            return 2;
        }
        ULONG Release() override {
            ++calls;
            return 1;
        }
        HRESULT OnMessage(LONG, BSTR, BSTR) override {
            ++calls;
            return S_OK;
        }
        int calls = 0;
    } sink;
    LONG cookie = -1;
    manager->Advise(&sink, &cookie);
    // Calls made while advising are allowed; the count from here on must stand still. No Unadvise
    // comes first, so destruction meets the sink as Advise left it.
    const int callsBefore = sink.calls;
    ReleaseLast(manager);
    EXPECT_EQ(sink.calls, callsBefore);
}

TEST_F(CLXCommunicationManagerTest, ConnectsThroughItsConsumerFaceAndReleasesTheRootWhenDestroyed) {
    KapComPtr<ILXContainerRootServer> root;
    ASSERT_EQ(LXCreateSimpleContainerRoot("/data/p.lxproj", root.Out()), S_OK);
    KapComPtr<ILXContainerRootConsumed> consumed;
    ASSERT_EQ(root.As(&consumed), S_OK);
    const auto rootRefs = [&] {
        root->AddRef();
        return root->Release();
    };
    const ULONG unconnected = rootRefs();

    auto* consumer = static_cast<ILXContainerRootConsumerServer*>(ConsumerFace());
    ASSERT_EQ(consumer->OnConnect(consumed.Get()), S_OK);
    EXPECT_GT(rootRefs(), unconnected);
    EXPECT_TRUE(component->Project());
    EXPECT_TRUE(component->DiskManager());
    ASSERT_EQ(consumer->OnDisconnect(consumed.Get()), S_OK);
    EXPECT_FALSE(component->Project());

    ASSERT_EQ(consumer->OnConnect(consumed.Get()), S_OK);
    consumer->Release();
    ReleaseLast(manager);
    EXPECT_EQ(rootRefs(), unconnected);
}

// Nothing deletes the object, through itself, its base or any of its faces: only its last Release destroys it
// (TheLastReleaseThroughAnyFaceDestroysIt).
static_assert(!std::is_destructible_v<CLXCommunicationManager>);
static_assert(!std::is_destructible_v<CKapUnknown>);
static_assert(!std::is_destructible_v<IDelegatedUnknown>);
static_assert(!std::is_destructible_v<IKapDispatchImpl<ILXCommunicationManager3, &LIBID_LXCommunicationManager, 1, 0>>);

TEST(CLXCommunicationManagerCreation, RefusesANullOutPointer) {
    TakeErrorInfo();
    EXPECT_EQ(CreateCommunicationManager(nullptr), E_POINTER);
    const auto info = TakeErrorInfo();
    EXPECT_EQ(info.description, "Zero pointer dereference.");
    EXPECT_EQ(info.guid, GUID_NULL);
}

// Aggregated, every face's QueryInterface, AddRef and Release reach the outer object, while the inner
// unknown keeps the object's own count.
TEST(CLXCommunicationManagerAggregation, FacesReachTheOuterObject) {
    const long before = CKapUnknown::LiveObjectCount();
    // The outer object starts with one reference of its own. Two queries add one each, which gives
    // the 3 expected below; `support` is a plain cast and adds none.
    testsupport::OuterUnknown outer;
    CKapUnknown* object = nullptr;
    ASSERT_EQ(CreateCommunicationManager(&object), S_OK);
    object->SetOuterUnknown(&outer);
    outer.inner = object->InnerUnknown();

    void* out = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ILXCommunicationManager, &out), S_OK);
    auto* manager = static_cast<ILXCommunicationManager*>(out);
    ASSERT_EQ(manager->QueryInterface(IID_ILXContainerRootConsumerServer, &out), S_OK);
    auto* consumer = static_cast<ILXContainerRootConsumerServer*>(out);
    ISupportErrorInfo* support = static_cast<CLXCommunicationManager*>(object);
    EXPECT_EQ(outer.refs, 3u);
    EXPECT_EQ(outer.queries, 2);

    IUnknown* const faces[] = {manager, consumer, support};
    for (IUnknown* face : faces) {
        EXPECT_EQ(face->AddRef(), 4u);
        EXPECT_EQ(face->Release(), 3u);
        IUnknown* identity = nullptr;
        ASSERT_EQ(face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, &outer);
        identity->Release();
    }
    // Two queries were made above and one for each of the three faces in the loop, and the outer
    // object saw them all.
    EXPECT_EQ(outer.queries, 2 + 3);

    // The inner unknown moves between 1 and 2 while the outer count stays at 3, so the two counts
    // are separate.
    EXPECT_EQ(object->InnerUnknown()->AddRef(), 2u);
    EXPECT_EQ(object->InnerUnknown()->Release(), 1u);
    EXPECT_EQ(outer.refs, 3u);

    manager->Release();
    consumer->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(CKapUnknown::LiveObjectCount(), before + 1);  // only the inner unknown's release ends it
    EXPECT_EQ(object->InnerUnknown()->Release(), 0u);
    EXPECT_EQ(CKapUnknown::LiveObjectCount(), before);
}

}  // namespace
