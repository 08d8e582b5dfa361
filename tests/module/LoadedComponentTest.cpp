// The component as a host and an automation client use it: created from the built module loaded with dlopen,
// connected to a container, and called by name with the arguments a scripting client sends.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CommunicationManager/LXCommunicationManager.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "kap/KapShutdownCaller.h"
#include "osk/OskExports.h"
#include "support/ModuleTestSupport.h"
#include "support/OskTestSupport.h"

using namespace module_test;

namespace {

std::string ShippedTypeLibrary() {
    return (std::filesystem::path(LX_MODULE_PATH).parent_path() / "LXCommunicationManager.idl").string();
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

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
        ASSERT_EQ(module->DllGetClassObject(CLSID_LXCommunicationManager, IID_IClassFactory,
                                            reinterpret_cast<void**>(factory.Out())),
                  S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(dispatch.Out())), S_OK);
        ASSERT_EQ(LXCreateSimpleContainerRoot((folder.Path() / "test.lxproj").string(), root.Out()), S_OK);
        ASSERT_EQ(
            dispatch->QueryInterface(IID_ILXContainerRootConsumerServer, reinterpret_cast<void**>(consumer.Out())),
            S_OK);
        KapComPtr<ILXContainerRootConsumed> consumed;
        root->QueryInterface(IID_ILXContainerRootConsumed, reinterpret_cast<void**>(consumed.Out()));
        ASSERT_EQ(consumer->OnConnect(consumed.Get()), S_OK);
    }
    void TearDown() override {
        if (consumer) {
            KapComPtr<ILXContainerRootConsumed> consumed;
            root->QueryInterface(IID_ILXContainerRootConsumed, reinterpret_cast<void**>(consumed.Out()));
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

    std::string Outgoing() const { return ReadFile(folder.Path() / "FromOrinServer.txt"); }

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

}  // namespace
