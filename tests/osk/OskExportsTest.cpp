// Finding registered type libraries, in the process and in the registry store, and the interface records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kap/KapComPtr.h"
#include "osk/OskExports.h"
#include "registry/Registry.h"
#include "support/OskTestTarget.h"

using namespace testsupport;

namespace {

// The target library's text with its version raised to 2.0; the 12 is the length of version(1.0).
// Were that text absent, find would give npos and replace would throw while the program starts,
// before a test runs.
const std::string kVersionTwo = [] {
    std::string text = kOskTargetIdl;
    text.replace(text.find("version(1.0)"), 12, "version(2.0)");
    return text;
}();

class OskExportsTest : public ::testing::Test {
protected:
    // Process registrations are made through static functions, not held by the fixture, so they
    // are withdrawn here; the result is ignored because a version that is not registered answers
    // S_FALSE.
    void TearDown() override {
        OskExports::UnregisterTypeLib(LIBID_OskTestTarget, 1, 0);
        OskExports::UnregisterTypeLib(LIBID_OskTestTarget, 2, 0);
    }
    HRESULT Load(WORD major, WORD minor, std::string* failure = nullptr) {
        return OskExports::LoadRegTypeLib(LIBID_OskTestTarget, major, minor, 0x409, m_library.Out(), failure);
    }
    // The assertion returns from this helper alone: after a failed write the test is marked
    // failed, but its body goes on.
    void RegisterInStore(const RegistryValues& values) {
        ASSERT_EQ(RegistryWrite(OskExports::TypeLibRegistryKey(LIBID_OskTestTarget, 1, 0), values), S_OK);
    }

    // Members are destroyed in reverse order, so the library pointer goes before the folder with
    // its files, and the scoped registry ends last.
    testsupport::ScopedRegistry m_registry;
    TempFolder m_folder;
    KapComPtr<ITypeLib> m_library;
};

TEST_F(OskExportsTest, RegistryKeyNamesIdentifierAndDecimalVersion) {
    // Minor version 10 tells the bases apart: in hexadecimal the key would end in 1.a.
    EXPECT_EQ(OskExports::TypeLibRegistryKey(LIBID_OskTestTarget, 1, 10),
              "TypeLib/{8C1A7650-1C87-4389-8F25-D5B66DBBEAD6}/1.10");
}

TEST_F(OskExportsTest, UnregisteredLibraryIsNotFound) {
    std::string failure;
    EXPECT_EQ(Load(1, 0, &failure), TYPE_E_LIBNOTREGISTERED);
    EXPECT_FALSE(m_library);
    EXPECT_EQ(failure, "type library {8C1A7650-1C87-4389-8F25-D5B66DBBEAD6} 1.0 is not registered");
}

TEST_F(OskExportsTest, LoadsTheFileThatTheRegistryStoreNames) {
    RegisterInStore({{"name", "OskTestTarget"}, {"path", m_folder.Write("target.idl", kOskTargetIdl)}});
    ASSERT_EQ(Load(1, 0), S_OK);
    KapComPtr<ITypeInfo> info;
    EXPECT_EQ(m_library->GetTypeInfoOfGuid(IID_IOskTarget, info.Out()), S_OK);
    EXPECT_EQ(Load(1, 1), TYPE_E_LIBNOTREGISTERED) << "versions match exactly";
}

TEST_F(OskExportsTest, BrokenStoreEntriesSayWhy) {
    struct Row {
        const char* what;
        RegistryValues values;
        HRESULT expected;
        std::string failure;
    };
    // Never written, so reading it is what fails.
    const std::string missing = (m_folder.Path() / "missing.idl").string();
    const std::string other = m_folder.Write("other.idl", kVersionTwo);
    const std::string broken = m_folder.Write("broken.idl", "library");
    // Whoever could rewrite it could change what clients call by name: held to the rule of the module files.
    const std::string open = m_folder.Write("open.idl", kOskTargetIdl);
    // The text itself is valid, so only the mode can cause the refusal; chmod sets it outright
    // because the umask could clear write bits at creation.
    ASSERT_EQ(chmod(open.c_str(), 0666), 0);
    const std::vector<Row> rows = {
        {"no path",
         {{"name", "OskTestTarget"}},
         TYPE_E_LIBNOTREGISTERED,
         "the registration of type library {8C1A7650-1C87-4389-8F25-D5B66DBBEAD6} 1.0 names no file"},
        {"missing file", {{"path", missing}}, TYPE_E_CANTLOADLIBRARY, "cannot read type library file " + missing},
        {"another version",
         {{"path", other}},
         TYPE_E_CANTLOADLIBRARY,
         other + " describes type library {8C1A7650-1C87-4389-8F25-D5B66DBBEAD6} 2.0, not "
                 "{8C1A7650-1C87-4389-8F25-D5B66DBBEAD6} 1.0"},
        {"unparsable file",
         {{"path", broken}},
         TYPE_E_CANTLOADLIBRARY,
         broken + ":1: expected the library's name, found end of file"},
        {"a file others may write",
         {{"path", open}},
         TYPE_E_CANTLOADLIBRARY,
         "refusing type library file " + open + ": writable by others"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RegisterInStore(row.values);
        // Fresh for each row, so that a message left by the row before cannot pass for this one's.
        std::string failure;
        EXPECT_EQ(Load(1, 0, &failure), row.expected);
        EXPECT_FALSE(m_library);
        EXPECT_EQ(failure, row.failure);
    }
}

TEST_F(OskExportsTest, TheProcessesOwnRegistrationComesFirstUntilWithdrawn) {
    RegisterInStore({{"path", m_folder.Write("store.idl", kOskTargetIdl)}});
    std::string withExtraMethod = kOskTargetIdl;
    // One more method than the store's file has, so the count shows which file answered: 10 for
    // this one, 9 for the store's.
    withExtraMethod.insert(withExtraMethod.find("HRESULT FailBare"), "HRESULT Extra();\n");
    ASSERT_EQ(OskExports::RegisterTypeLibFile(m_folder.Write("process.idl", withExtraMethod)), S_OK);

    // Loads anew at each call, so the count follows the registration in force at that moment.
    auto methodCount = [&] {
        KapComPtr<ITypeInfo> info;
        EXPECT_EQ(Load(1, 0), S_OK);
        EXPECT_EQ(m_library->GetTypeInfoOfGuid(IID_IOskTarget, info.Out()), S_OK);
        UINT count = 0;
        info->GetFuncCount(&count);
        return count;
    };
    EXPECT_EQ(methodCount(), 10u);
    // A second registration of the same identifier and version replaces the first.
    ASSERT_EQ(OskExports::RegisterTypeLibFile(m_folder.Write("again.idl", kOskTargetIdl)), S_OK);
    EXPECT_EQ(methodCount(), 9u);
    // Back to 10 methods first: the count of 9 at the end can then come only from the store's
    // file, not from again.idl.
    ASSERT_EQ(OskExports::RegisterTypeLibFile(m_folder.Write("process.idl", withExtraMethod)), S_OK);
    EXPECT_EQ(OskExports::UnregisterTypeLib(LIBID_OskTestTarget, 1, 0), S_OK);
    // Three registrations were made, yet one withdrawal removed them: replacing leaves no earlier
    // one underneath.
    EXPECT_EQ(OskExports::UnregisterTypeLib(LIBID_OskTestTarget, 1, 0), S_FALSE);
    EXPECT_EQ(methodCount(), 9u) << "back to the registry store's file";
}

TEST_F(OskExportsTest, RegisteringABrokenFileRegistersNothing) {
    std::string failure;
    EXPECT_EQ(OskExports::RegisterTypeLibFile(m_folder.Write("broken.idl", "[uuid(x)"), &failure),
              TYPE_E_CANTLOADLIBRARY);
    // Searched for rather than compared whole, since the folder's path stands before the file
    // name.
    EXPECT_NE(failure.find("broken.idl:1: expected a uuid"), std::string::npos) << failure;
    EXPECT_EQ(Load(1, 0), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(OskExportsTest, RecordsWhichLibraryDescribesAnInterface) {
    const IID unrecorded{0x75A55799, 0x4C3C, 0x4FF1, {0x81, 0x45, 0x5B, 0xF4, 0xCB, 0xD2, 0xD3, 0x1D}};
    // Both result pointers may be null here, where nothing is found to fill them.
    EXPECT_EQ(OskExports::FindTypeLibOfInterface(unrecorded, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

    const IID recorded{0x08AD293D, 0x13EC, 0x4B08, {0x95, 0x7B, 0xB2, 0x7F, 0x77, 0xFC, 0xA1, 0x5D}};
    EXPECT_EQ(OskExports::RegisterTypeLibInterface(LIBID_OskTestTarget, "First", recorded), S_OK);
    EXPECT_EQ(OskExports::RegisterTypeLibInterface(LIBID_OskTestTarget, "OskTestTarget", recorded), S_OK);
    GUID libraryId{};
    std::string name;
    ASSERT_EQ(OskExports::FindTypeLibOfInterface(recorded, &libraryId, &name), S_OK);
    EXPECT_EQ(libraryId, LIBID_OskTestTarget);
    EXPECT_EQ(name, "OskTestTarget") << "the later record replaces the earlier";
    EXPECT_EQ(OskExports::RegisterTypeLibInterface(LIBID_OskTestTarget, nullptr, recorded), E_INVALIDARG);
}

}  // namespace
