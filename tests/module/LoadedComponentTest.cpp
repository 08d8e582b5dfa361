// The component as a host and an automation client use it: created from the built module loaded with dlopen,
// connected to a container, and called by name with the arguments a scripting client sends.
#include <fstream>

#include "CommunicationManager/LXCommunicationManager.h"
#include "container/SimpleContainer.h"
#include "kap/KapActivation.h"
#include "kap/KapBSTR.h"
#include "kap/KapShutdownCaller.h"
#include "module/second/SecondComponent.h"
#include "osk/OskExports.h"
#include "registry/Registry.h"
#include "support/FailingAllocation.h"
#include "support/ModuleTestSupport.h"
#include "support/OskTestSupport.h"
#include "support/StandIn.h"
#include "xpcom/nsComponentManager.h"

using namespace testsupport;

namespace {

// A component made by the loaded module's class object and connected to a project in a folder of its own.
class LoadedComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(IsLoaded(LX_MODULE_PATH)) << "another test left the module loaded";
        module.emplace();
        ASSERT_TRUE(module->IsOpen()) << dlerror();
        std::string failure;
        ASSERT_EQ(OskExports::RegisterTypeLibFile(ShippedTypeLibrary(), &failure), S_OK) << failure;
        KapComPtr<IClassFactory> factory;
        ASSERT_EQ(module->DllGetClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, factory.OutObject()),
                  S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, dispatch.OutObject()), S_OK);
        ASSERT_EQ(LXCreateSimpleContainerRoot((folder.Path() / "test.lxproj").string(), root.Out()), S_OK);
        ASSERT_EQ(dispatch.As(&consumer), S_OK);
        KapComPtr<ILXContainerRootConsumed> consumed;
        root.As(&consumed);
        ASSERT_EQ(consumer->OnConnect(consumed.Get()), S_OK);
    }
    void TearDown() override {
        if (consumer) {
            KapComPtr<ILXContainerRootConsumed> consumed;
            root.As(&consumed);
            consumer->OnDisconnect(consumed.Get());
        }
        consumer.Reset();
        dispatch.Reset();
        root.Reset();
        OskExports::UnregisterTypeLib(LIBID_LXCommunicationManager, 1, 0);
        KapShutdownCaller::GetSingleton().Shutdown();
        module.reset();
        EXPECT_FALSE(IsLoaded(LX_MODULE_PATH)) << "the module did not unload";
    }

    // The identifiers of a method and of some of its parameters.
    std::vector<DISPID> IdsOf(std::vector<const char16_t*> names) {
        std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
        EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, const_cast<LPOLESTR*>(names.data()),
                                          static_cast<UINT>(names.size()), 0, ids.data()),
                  S_OK);
        return ids;
    }

    std::string Outgoing() const { return ReadWholeFile(folder.Path() / "FromOrinServer.txt"); }

    // Calls a method by name with its arguments in declaration order; the allocation `failing` allocations
    // into the call fails (none when negative). What came back, and whether the allocation did fail.
    struct Outcome {
        HRESULT hr;
        HRESULT scode;
        std::string description;
        bool allocationFailed;
    };
    Outcome CallByName(const char16_t* name, OskArgs args, long failing = -1) {
        const DISPID id = IdsOf({name})[0];
        EXCEPINFO exception{};
        VARIANT result;
        VariantInit(&result);
        Outcome outcome{};
        {
            const testsupport::FailingAllocation failure(failing);
            outcome.hr =
                dispatch->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, args.Params(), &result, &exception, nullptr);
            outcome.allocationFailed = failure.Failed();
        }
        outcome.scode = exception.scode;
        outcome.description = KapBSTR::FromBStr(exception.bstrDescription).ToString();
        ClearExcepInfo(&exception);
        VariantClear(&result);
        return outcome;
    }

    TempFolder folder;
    std::optional<LoadedModule> module;
    KapComPtr<IDispatch> dispatch;
    KapComPtr<ILXContainerRootServer> root;
    KapComPtr<ILXContainerRootConsumerServer> consumer;
    OskBstrs bstr;
};

// A client that names its arguments: by name in any order, or the leading ones by position and the rest
// by name; an unknown name and a wrong count are refused before the method runs.
TEST_F(LoadedComponentTest, WriteMessageTakesNamedArguments) {
    const std::vector<DISPID> ids = IdsOf({u"WriteMessage", u"type", u"text1", u"text2"});
    ASSERT_EQ(ids, (std::vector<DISPID>{2, 0, 1, 2}));
    const DISPID type = ids[1], text1 = ids[2], text2 = ids[3];
    struct Row {
        const char* what;
        std::vector<std::pair<DISPID, VARIANT>> named;
        std::vector<VARIANT> positional;
        HRESULT expected;
        std::optional<UINT> argErr;
        const char* line;  // appended when the call succeeds
    };
    const std::vector<Row> rows = {
        {"all named in declaration order",
         {{type, OskI4(16)}, {text1, OskBstrVariant(bstr(u"a"))}, {text2, OskBstrVariant(bstr(u"b"))}},
         {},
         S_OK,
         std::nullopt,
         "1\tmessage\ta\tb\r\n"},
        {"all named in reverse order",
         {{text2, OskBstrVariant(bstr(u"d"))}, {text1, OskBstrVariant(bstr(u"c"))}, {type, OskI4(8)}},
         {},
         S_OK,
         std::nullopt,
         "2\tprogress\tc\td\r\n"},
        {"type by position, the texts by name",
         {{text2, OskBstrVariant(bstr(u"f"))}, {text1, OskBstrVariant(bstr(u"e"))}},
         {OskI4(4)},
         S_OK,
         std::nullopt,
         "3\tstop\te\tf\r\n"},
        {"a name the method does not have",
         {{text1, OskBstrVariant(bstr(u"g"))}, {7, OskBstrVariant(bstr(u"h"))}},
         {OskI4(4)},
         DISP_E_PARAMNOTFOUND,
         1u,
         nullptr},
        {"too few", {{text2, OskBstrVariant(bstr(u"i"))}}, {OskI4(4)}, DISP_E_BADPARAMCOUNT, std::nullopt, nullptr},
        {"too many",
         {{text2, OskBstrVariant(bstr(u"j"))}},
         {OskI4(4), OskBstrVariant(bstr(u"k")), OskBstrVariant(bstr(u"l"))},
         DISP_E_BADPARAMCOUNT,
         std::nullopt,
         nullptr},
    };
    std::string expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OskArgs args = OskArgs::WithNamed(row.named, row.positional);
        EXCEPINFO exception{};
        UINT argErr = kOskPoisonArgErr;
        EXPECT_EQ(dispatch->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, args.Params(), nullptr, &exception, &argErr),
                  row.expected);
        ClearExcepInfo(&exception);
        EXPECT_EQ(argErr, row.argErr.value_or(kOskPoisonArgErr));
        if (row.line) expected += row.line;
        EXPECT_EQ(Outgoing(), expected);
    }
}

// Running out of memory anywhere in a call by name: the caller is told E_OUTOFMEMORY with the exception's
// text, and every reference taken for the arguments is given back. Each allocation of the call fails in turn
// until one call runs without a failure.
TEST_F(LoadedComponentTest, OutOfMemoryInACallByNameLeaksNothing) {
    class Sink final : public StandIn<ILXCommunicationEvents, IID_ILXCommunicationEvents> {
    public:
        HRESULT OnMessage(LONG, BSTR, BSTR) override { return S_OK; }
    } sink;
    std::ofstream(folder.Path() / "ToOrinServer.txt", std::ios::binary) << "1\tstop\tStep\tdone\r\n";
    const BSTR text = bstr(u"text");
    struct Row {
        const char16_t* method;
        OskArgs args;
    };
    const std::vector<Row> rows = {
        {u"Advise", {OskUnknown(&sink)}},
        {u"WriteMessage", {OskI4(16), OskBstrVariant(text), OskBstrVariant(text)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(KapBSTR(std::u16string_view(row.method)).ToString());
        bool failed = true;
        for (long skip = 0; failed && skip < 10000; ++skip) {
            const Outcome outcome = CallByName(row.method, row.args, skip);
            failed = outcome.allocationFailed;
            SCOPED_TRACE(skip);
            EXPECT_EQ(sink.Refs(), 1u) << "a reference taken for an argument was kept";
            if (SUCCEEDED(outcome.hr)) {
                if (row.method == std::u16string_view(u"Advise")) {
                    ASSERT_EQ(CallByName(u"Unadvise", {OskI4(0)}).hr, S_OK);
                }
                continue;
            }
            ASSERT_TRUE(failed) << outcome.description;
            EXPECT_EQ(outcome.hr, DISP_E_EXCEPTION);
            EXPECT_EQ(outcome.scode, E_OUTOFMEMORY);
            EXPECT_EQ(outcome.description, std::bad_alloc().what());
        }
        EXPECT_FALSE(failed) << "the call never ran without a failure";
    }
}

// The usual client sequence after a failure finds the component's description: QueryInterface for
// ISupportErrorInfo on the failing interface, InterfaceSupportsErrorInfo for it, then GetErrorInfo.
TEST_F(LoadedComponentTest, ClientsFindTheErrorInfoThroughISupportErrorInfo) {
    KapComPtr<ILXCommunicationManager> manager;
    ASSERT_EQ(dispatch.As(&manager), S_OK);
    ASSERT_EQ(manager->Unadvise(5), E_INVALIDARG);

    KapComPtr<ISupportErrorInfo> supports;
    ASSERT_EQ(manager.As(&supports), S_OK);
    // One object: the same identity from every face, and one count shared by them.
    KapComPtr<IUnknown> fromManager, fromSupports;
    ASSERT_EQ(manager.As(&fromManager), S_OK);
    ASSERT_EQ(supports.As(&fromSupports), S_OK);
    EXPECT_EQ(fromManager.Get(), fromSupports.Get());
    KapComPtr<ILXCommunicationManager> back;
    ASSERT_EQ(supports.As(&back), S_OK);
    EXPECT_EQ(back.Get(), manager.Get());
    const ULONG count = manager->AddRef();
    EXPECT_EQ(supports->Release(), count - 1);

    const std::pair<IID, HRESULT> answers[] = {
        {IID_ILXCommunicationManager, S_OK},        {IID_IDispatch, S_OK},
        {IID_ILXContainerRootConsumerServer, S_OK}, {IID_IUnknown, S_FALSE},
        {IID_ISupportErrorInfo, S_FALSE},
    };
    for (const auto& [iid, answer] : answers) EXPECT_EQ(supports->InterfaceSupportsErrorInfo(iid), answer);

    const TakenErrorInfo taken = TakeErrorInfo();
    ASSERT_TRUE(taken.present);
    EXPECT_EQ(taken.guid, IID_ILXCommunicationManager);
    EXPECT_EQ(taken.description, "Invalid communication event sink cookie.");
    EXPECT_EQ(taken.source, GuidToString(CLSID_LXCommunicationManager));
}

// A host asks for the class object, asks whether the module can go, has the platform unload what is unused
// and then creates through the class object it kept: the module must still be there.
TEST(LoadedComponentModuleUnloading, AHeldClassObjectKeepsTheModuleLoaded) {
    ASSERT_FALSE(IsLoaded(LX_MODULE_PATH));
    const ScopedRegistry registry;
    {
        LoadedModule module;
        ASSERT_EQ(module.DllRegisterServer(), S_OK);
    }
    ASSERT_FALSE(IsLoaded(LX_MODULE_PATH));

    KapComPtr<IClassFactory> factory;
    ASSERT_EQ(KapGetClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, factory.OutObject()), S_OK);
    {
        const LoadedModule module;  // another reference on the library, to ask it directly
        EXPECT_EQ(module.DllCanUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(KapFreeUnusedLibraries(), 1u);
    ASSERT_TRUE(IsLoaded(LX_MODULE_PATH));
    KapComPtr<IUnknown> object;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.OutObject()), S_OK);

    object.Reset();
    EXPECT_EQ(KapFreeUnusedLibraries(), 1u) << "the class object is still held";
    factory.Reset();
    EXPECT_EQ(KapFreeUnusedLibraries(), 0u);
    EXPECT_FALSE(IsLoaded(LX_MODULE_PATH));
}

// The XPCOM module and the factories it makes count the same way.
TEST(LoadedComponentModuleUnloading, AHeldXpcomModuleOrFactoryKeepsTheModuleLoaded) {
    ASSERT_FALSE(IsLoaded(LX_MODULE_PATH));
    const LoadedModule module;
    for (const bool keepFactory : {false, true}) {
        SCOPED_TRACE(keepFactory ? "factory held" : "module held");
        KapComPtr<nsIComponentManager> manager;
        ASSERT_EQ(NS_NewComponentManager(manager.Out()), NS_OK);
        KapComPtr<nsIModule> xpcomModule;
        ASSERT_EQ(module.NSGetModule(manager.Get(), nullptr, xpcomModule.Out()), NS_OK);
        KapComPtr<nsIFactory> factory;
        ASSERT_EQ(xpcomModule->GetClassObject(manager.Get(), CLSID_LXCommunicationManager, IID_nsIFactory,
                                              factory.OutObject()),
                  NS_OK);
        manager.Reset();  // drops the registrations
        if (keepFactory)
            xpcomModule.Reset();
        else
            factory.Reset();
        EXPECT_EQ(module.DllCanUnloadNow(), S_FALSE);
        if (keepFactory) {
            KapComPtr<IUnknown> object;
            EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.OutObject()), NS_OK);
        }
        xpcomModule.Reset();
        factory.Reset();
        EXPECT_EQ(module.DllCanUnloadNow(), S_OK);
    }
}

// Two component modules in one process: each answers for its own classes, counts only its own objects and
// registers only its own classes.
TEST(LoadedComponentTwoModules, EachActsOnItsOwnClassesAndCounts) {
    ASSERT_FALSE(IsLoaded(LX_MODULE_PATH));
    const ScopedRegistry registry;
    const LoadedModule real, second(LX_SECOND_MODULE_PATH);
    ASSERT_TRUE(real.IsOpen() && second.IsOpen()) << dlerror();
    struct Module {
        const char* name;
        const LoadedModule& module;
        CLSID own;
        CLSID other;
    };
    const Module modules[] = {
        {"real", real, CLSID_LXCommunicationManager, CLSID_LXSecondComponent},
        {"second", second, CLSID_LXSecondComponent, CLSID_LXCommunicationManager},
    };
    for (const Module& m : modules) {
        SCOPED_TRACE(m.name);
        const LoadedModule& other = &m.module == &real ? second : real;
        void* none = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(m.module.DllGetClassObject(m.other, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(none, nullptr);

        KapComPtr<IClassFactory> factory;
        ASSERT_EQ(m.module.DllGetClassObject(m.own, IID_IClassFactory, factory.OutObject()), S_OK);
        KapComPtr<IUnknown> object;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.OutObject()), S_OK);
        factory.Reset();
        EXPECT_EQ(m.module.DllCanUnloadNow(), S_FALSE);
        EXPECT_EQ(other.DllCanUnloadNow(), S_OK) << "the other module's object does not keep this one";
        object.Reset();
        EXPECT_EQ(m.module.DllCanUnloadNow(), S_OK);

        ASSERT_EQ(m.module.DllRegisterServer(), S_OK);
        EXPECT_TRUE(RegistryRead("CLSID/" + GuidToString(m.own)));
        EXPECT_FALSE(RegistryRead("CLSID/" + GuidToString(m.other))) << "registered the other module's class";
        ASSERT_EQ(other.DllRegisterServer(), S_OK);
        ASSERT_EQ(m.module.DllUnregisterServer(), S_OK);
        EXPECT_FALSE(RegistryRead("CLSID/" + GuidToString(m.own)));
        EXPECT_TRUE(RegistryRead("CLSID/" + GuidToString(m.other))) << "removed the other module's class";
        ASSERT_EQ(other.DllUnregisterServer(), S_OK);
    }
}

}  // namespace
