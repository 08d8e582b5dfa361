// Registration of a copy of the built module, placed with a type library file in a folder of the test's
// own, into a registry store of the test's own; and creation by program identifier, here and in other
// processes.
#include <fstream>

#include "CommunicationManager/LXCommunicationManager.h"
#include "com/Registry.h"
#include "kap/KapActivation.h"
#include "support/ModuleTestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const std::string kRegsvr = LX_BINARY_DIR "/tools/lxregsvr";
const std::string kCreate = LX_BINARY_DIR "/tools/lxcreate";
const std::string kProgId = "LXContainer.CommunicationManager";
const std::string kVersionedProgId = "LXContainer.CommunicationManager.1";

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.Path().empty());
        fs::copy_file(LX_MODULE_PATH, modulePath);
        // The type library file that the build ships beside the module.
        fs::copy_file(fs::path(LX_MODULE_PATH).parent_path() / "LXCommunicationManager.idl", typeLibraryPath);
    }

    std::optional<RegistryValues> ClassEntry() const {
        return RegistryRead("CLSID/" + GuidToString(CLSID_LXCommunicationManager));
    }
    std::optional<RegistryValues> TypeLibraryEntry() const {
        return RegistryRead("TypeLib/" + GuidToString(LIBID_LXCommunicationManager) + "/1.0");
    }
    bool StoreIsEmpty() const {
        std::error_code error;
        return !fs::exists(registry.Path(), error) || fs::is_empty(registry.Path(), error);
    }

    const ScopedRegistry registry;
    const TempFolder folder;
    const std::string modulePath = (folder.Path() / "CommunicationManager.so").string();
    const std::string typeLibraryPath = (folder.Path() / "LXCommunicationManager.idl").string();
};

TEST_F(RegistrationTest, RegisterFindFromAnotherProcessUnregister) {
    ProcessResult result = RunProcess({kRegsvr, modulePath});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("0x00000000"), std::string::npos) << result.output;

    const RegistryValues expectedClass{{"module", RealPath(modulePath)},
                                       {"description", "OrinServer Communication Manager component"},
                                       {"progid", kProgId},
                                       {"versionedprogid", kVersionedProgId},
                                       {"typelib", GuidToString(LIBID_LXCommunicationManager)}};
    EXPECT_EQ(ClassEntry(), expectedClass);
    for (const std::string& progId : {kProgId, kVersionedProgId})
        EXPECT_EQ(RegistryRead("ProgID/" + progId),
                  (RegistryValues{{"clsid", GuidToString(CLSID_LXCommunicationManager)}}))
            << progId;
    EXPECT_EQ(TypeLibraryEntry(),
              (RegistryValues{{"name", "LXCommunicationManager"}, {"path", RealPath(typeLibraryPath)}}));

    result = RunProcess({kCreate, kProgId, GuidToString(IID_ILXCommunicationManager)});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("objects alive 0, modules still loaded 0"), std::string::npos) << result.output;

    result = RunProcess({kRegsvr, "-u", modulePath});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(StoreIsEmpty());

    result = RunProcess({kCreate, kProgId});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("0x80040154"), std::string::npos) << result.output;
}

TEST_F(RegistrationTest, HostCreatesByProgramIdentifierAndUnloadsWhenUnused) {
    {
        LoadedModule module(modulePath);
        ASSERT_TRUE(module.IsOpen()) << dlerror();
        ASSERT_EQ(module.DllRegisterServer(), S_OK);
    }
    ASSERT_FALSE(IsLoaded(modulePath));

    for (const std::string& progId : {kProgId, kVersionedProgId}) {
        CLSID clsid{};
        EXPECT_EQ(KapCLSIDFromProgID(progId.c_str(), &clsid), S_OK) << progId;
        EXPECT_EQ(clsid, CLSID_LXCommunicationManager) << progId;
    }
    KapComPtr<ILXCommunicationManager> manager;
    ASSERT_EQ(KapCreateInstance(CLSID_LXCommunicationManager, nullptr, IID_ILXCommunicationManager,
                                reinterpret_cast<void**>(manager.Out())),
              S_OK);
    EXPECT_EQ(KapFreeUnusedLibraries(), 1u) << "an object of the module is alive";
    EXPECT_TRUE(IsLoaded(modulePath));
    manager.Reset();
    EXPECT_EQ(KapFreeUnusedLibraries(), 0u);
    EXPECT_FALSE(IsLoaded(modulePath));
}

TEST_F(RegistrationTest, LookupsOfWhatIsNotRegistered) {
    CLSID clsid{};
    EXPECT_EQ(KapCLSIDFromProgID(kProgId.c_str(), &clsid), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(clsid, GUID_NULL);
    void* object = nullptr;
    EXPECT_EQ(KapCreateInstance(CLSID_LXCommunicationManager, nullptr, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);

    // A class entry whose module file is gone.
    ASSERT_EQ(RegistryWrite("CLSID/" + GuidToString(CLSID_LXCommunicationManager),
                            {{"module", (folder.Path() / "missing.so").string()}}),
              S_OK);
    EXPECT_EQ(KapCreateInstance(CLSID_LXCommunicationManager, nullptr, IID_IUnknown, &object), E_FAIL);
    EXPECT_EQ(object, nullptr);
}

TEST_F(RegistrationTest, MissingTypeLibraryRegistersNothing) {
    fs::remove(typeLibraryPath);
    LoadedModule module(modulePath);
    ASSERT_TRUE(module.IsOpen()) << dlerror();
    EXPECT_EQ(module.DllRegisterServer(), SELFREG_E_TYPELIB);
    EXPECT_TRUE(StoreIsEmpty());
}

TEST_F(RegistrationTest, UnregisterKeepsWhatAnotherModuleRegisteredSince) {
    LoadedModule module(modulePath);
    ASSERT_TRUE(module.IsOpen()) << dlerror();
    ASSERT_EQ(module.DllRegisterServer(), S_OK);
    // Another copy of the module registers the class later.
    RegistryValues other = *ClassEntry();
    other["module"] = "/elsewhere/CommunicationManager.so";
    ASSERT_EQ(RegistryWrite("CLSID/" + GuidToString(CLSID_LXCommunicationManager), other), S_OK);

    EXPECT_EQ(module.DllUnregisterServer(), S_OK);
    EXPECT_EQ(ClassEntry(), other);
    EXPECT_TRUE(RegistryRead("ProgID/" + kProgId));
    EXPECT_FALSE(TypeLibraryEntry()) << "the type library beside this module is unregistered";
    EXPECT_EQ(module.DllUnregisterServer(), S_OK) << "again, with nothing of its own left";
}

TEST(RegistrationTools, FailuresGiveAStatusOtherThanZero) {
    const ScopedRegistry registry;
    struct Case {
        std::vector<std::string> command;
        int exitCode;
        const char* output;
    };
    const Case cases[] = {
        {{kRegsvr}, 2, "usage"},
        {{kRegsvr, "-u"}, 2, "usage"},
        {{kRegsvr, "/nonexistent/module.so"}, 1, "Unable to load module"},
        {{kRegsvr, LX_BINARY_DIR "/platform/liblxplatform.so"}, 1, "No DllRegisterServer in module"},
        {{kCreate}, 2, "usage"},
        {{kCreate, kProgId, "not-an-identifier"}, 2, "not an interface identifier"},
    };
    for (const Case& c : cases) {
        const ProcessResult result = RunProcess(c.command);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    }
}

}  // namespace
