// Registration of a copy of the built module, placed with a type library file in a folder of the test's
// own, into a registry store of the test's own; and creation by program identifier, here and in other
// processes.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "CommunicationManager/LXCommunicationManager.h"
#include "kap/KapActivation.h"
#include "registry/Registry.h"
#include "support/CapturedStderr.h"
#include "support/ModuleTestSupport.h"
#include "support/ScopedEnv.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// The tools are run as separate programs, so the tests see their exit status and output and find
// nothing of this process's loaded modules there.
const std::string kRegsvr = LX_BINARY_DIR "/tools/lxregsvr";
const std::string kCreate = LX_BINARY_DIR "/tools/lxcreate";
const std::string kHost = LX_BINARY_DIR "/tools/lxcomm-host";
const std::string kProgId = "LXContainer.CommunicationManager";
const std::string kVersionedProgId = "LXContainer.CommunicationManager.1";

// Works on a copy of the module in a temporary folder, so tests may change its mode, owner or
// place without touching the build.
class RegistrationTest : public ::testing::Test {
protected:
    // Also called in the middle of a test, to put fresh copies back. copy_file throws when the
    // target exists, so both files must have been removed before such a call.
    void SetUp() override {
        ASSERT_FALSE(folder.Path().empty());
        fs::copy_file(LX_MODULE_PATH, modulePath);
        // The type library file that the build ships beside the module.
        fs::copy_file(fs::path(LX_MODULE_PATH).parent_path() / "LXCommunicationManager.idl", typeLibraryPath);
    }

    // Empty when the store has no usable entry, so a comparison with expected values fails in that
    // case too.
    std::optional<RegistryValues> ClassEntry() const {
        return RegistryRead("CLSID/" + GuidToString(CLSID_LXCommunicationManager));
    }
    std::optional<RegistryValues> TypeLibraryEntry() const {
        return RegistryRead("TypeLib/" + GuidToString(LIBID_LXCommunicationManager) + "/1.0");
    }
    // A store that was never created and one whose folder is there but empty both count as empty.
    // With the error code given, a failing query does not throw.
    bool StoreIsEmpty() const {
        std::error_code error;
        return !fs::exists(registry.Path(), error) || fs::is_empty(registry.Path(), error);
    }

    // The order matters: members are initialised as declared, and the two paths below are built
    // from the folder.
    const ScopedRegistry registry;
    const TempFolder folder;
    const std::string modulePath = (folder.Path() / "CommunicationManager.so").string();
    const std::string typeLibraryPath = (folder.Path() / "LXCommunicationManager.idl").string();
};

TEST_F(RegistrationTest, RegisterFindFromAnotherProcessUnregister) {
    ProcessResult result = RunProcess({kRegsvr, modulePath});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("0x00000000"), std::string::npos) << result.output;

    // The map is compared whole, so an unexpected extra value fails as well. The module is
    // recorded by its resolved path, not as it was given on the command line.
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

    // A fresh process has nothing but the registry to go by, so success shows that the entries are
    // enough to find, load and use the module.
    result = RunProcess({kCreate, kProgId, GuidToString(IID_ILXCommunicationManager)});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("objects alive 0, modules still loaded 0"), std::string::npos) << result.output;

    result = RunProcess({kRegsvr, "-u", modulePath});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(StoreIsEmpty());

    result = RunProcess({kCreate, kProgId});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // 0x80040154 is REGDB_E_CLASSNOTREG: with the entries gone, the program identifier leads
    // nowhere.
    EXPECT_NE(result.output.find("0x80040154"), std::string::npos) << result.output;
}

TEST_F(RegistrationTest, HostCreatesByProgramIdentifierAndUnloadsWhenUnused) {
    {
        // The module is loaded just to register itself and is closed at the end of the block. The
        // creation below then has to find and load it through the registry.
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
    ASSERT_EQ(
        KapCreateInstance(CLSID_LXCommunicationManager, nullptr, IID_ILXCommunicationManager, manager.OutObject()),
        S_OK);
    // The result is the number of modules still loaded: 1 while the manager object lives, 0 once
    // it is released and the module can go.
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
    // E_FAIL and not REGDB_E_CLASSNOTREG: the class entry is found, but the module it names cannot
    // be loaded.
    EXPECT_EQ(KapCreateInstance(CLSID_LXCommunicationManager, nullptr, IID_IUnknown, &object), E_FAIL);
    EXPECT_EQ(object, nullptr);
}

TEST_F(RegistrationTest, MissingTypeLibraryRegistersNothing) {
    fs::remove(typeLibraryPath);
    LoadedModule module(modulePath);
    ASSERT_TRUE(module.IsOpen()) << dlerror();
    // The class and program identifier entries must be absent too: a failed registration leaves no
    // half of itself in the store.
    EXPECT_EQ(module.DllRegisterServer(), SELFREG_E_TYPELIB);
    EXPECT_TRUE(StoreIsEmpty());
}

TEST_F(RegistrationTest, UnregisterKeepsWhatAnotherModuleRegisteredSince) {
    LoadedModule module(modulePath);
    ASSERT_TRUE(module.IsOpen()) << dlerror();
    ASSERT_EQ(module.DllRegisterServer(), S_OK);
    // Another copy of the module registers the class later.
    RegistryValues other = *ClassEntry();
    // The module value tells whose entry it is. Once it names another path, unregistering this
    // copy must leave the whole entry alone.
    other["module"] = "/elsewhere/CommunicationManager.so";
    ASSERT_EQ(RegistryWrite("CLSID/" + GuidToString(CLSID_LXCommunicationManager), other), S_OK);

    EXPECT_EQ(module.DllUnregisterServer(), S_OK);
    EXPECT_EQ(ClassEntry(), other);
    // The program identifiers stay along with the class they point to, so the other copy can still
    // be created by name.
    EXPECT_TRUE(RegistryRead("ProgID/" + kProgId));
    EXPECT_FALSE(TypeLibraryEntry()) << "the type library beside this module is unregistered";
    // Finding nothing of its own is no error here, so unregistering can be repeated.
    EXPECT_EQ(module.DllUnregisterServer(), S_OK) << "again, with nothing of its own left";
}

// A class entry that someone else could have planted or changed loads nothing: creation fails as for an
// unregistered class, and one line on standard error names the entry and why it was ignored.
TEST_F(RegistrationTest, AnEntryThatCannotBeTrustedLoadsNothing) {
    const std::string classKey = "CLSID/" + GuidToString(CLSID_LXCommunicationManager);
    // A registry key is also a relative path below the store, which lets the cases change the
    // owner and mode of the entry's file directly.
    const fs::path entry = registry.Path() / classKey;
    const bool root = geteuid() == 0;
    // The spoil function damages a correct registration, and reason is the text expected after the
    // entry's name in the message.
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void()> spoil;
        std::string reason;
    };
    // When a folder above the entry is at fault, the reason starts with that folder's path; when
    // it is the entry, the line has named it already. Mode 0646 lets others write while the group
    // may only read, so the reason speaks of others.
    const Case cases[] = {
        {"the store and the entry planted by another user", true,
         [&] {
             for (const fs::path& path : {registry.Path(), registry.Path() / "CLSID", entry})
                 ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;
         },
         registry.Path().string() + " is owned by uid 65534, not by you or root"},
        {"the entry given to another user", true, [&] { ASSERT_EQ(chown(entry.c_str(), 65534, 65534), 0); },
         "owned by uid 65534, not by you or root"},
        {"the entry writable by others", false, [&] { fs::permissions(entry, fs::perms(0646)); }, "writable by others"},
        // From the module's own folder the relative path would name the module itself.
        {"a relative module path", false,
         [&] {
             // Changes just the module value of the real entry, so the relative path is the one
             // thing that can cause the refusal.
             RegistryValues values = *ClassEntry();
             values["module"] = "./CommunicationManager.so";
             ASSERT_EQ(RegistryWrite(classKey, values), S_OK);
         },
         "the module path is not absolute: ./CommunicationManager.so"},
    };
    // The working folder belongs to the whole process, so it is kept here and put back after the
    // loop.
    const fs::path workingFolder = fs::current_path();
    fs::current_path(folder.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;  // only root can give a file away
        {
            // Each case starts from a good registration, and the module is unloaded again before
            // the entry is spoilt. Otherwise the check that nothing was loaded would mean nothing.
            LoadedModule module(modulePath);
            ASSERT_TRUE(module.IsOpen()) << dlerror();
            ASSERT_EQ(module.DllRegisterServer(), S_OK);
        }
        ASSERT_FALSE(IsLoaded(modulePath));
        c.spoil();
        // The full line expected, for example "lx-registry: ignoring STORE/CLSID/GUID: writable by
        // others" with a line break at the end.
        const std::string line = "lx-registry: ignoring " + entry.string() + ": " + c.reason + "\n";
        {
            // Captures this process's standard error up to the end of the block. The text is
            // compared whole, so a second line or a repeated message fails.
            CapturedStderr captured;
            void* object = nullptr;
            EXPECT_EQ(KapCreateInstance(CLSID_LXCommunicationManager, nullptr, IID_IUnknown, &object),
                      REGDB_E_CLASSNOTREG);
            EXPECT_EQ(object, nullptr);
            EXPECT_EQ(TakeErrorInfo().description,
                      "Class " + GuidToString(CLSID_LXCommunicationManager) + " is not registered.");
            EXPECT_FALSE(IsLoaded(modulePath));
            EXPECT_EQ(captured.Text(), line);
        }
        // The same through another process, by program identifier (which a planted store hides too).
        const ProcessResult result = RunProcess({kCreate, kProgId});
        EXPECT_EQ(result.exitCode, 1) << result.output;
        // Compares just the start of the path: when the whole store is refused, the lookup already
        // stops at the program identifier's entry, so the entry named need not be the class.
        EXPECT_NE(result.output.find("lx-registry: ignoring " + registry.Path().string()), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find(": " + c.reason + "\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(" failed: 0x80040154 "), std::string::npos) << result.output;
        // Removes the spoilt store with its owners and modes, so the next case registers into a
        // new one.
        fs::remove_all(registry.Path());
    }
    fs::current_path(workingFolder);
}

// A module or type library that anyone but the user or root could replace is never registered, and an entry
// naming such a module loads nothing: lxregsvr (as root, for --system) says why in one line before it loads
// the module, and creation fails with the module left unloaded.
TEST_F(RegistrationTest, AModuleOrTypeLibraryOthersCouldReplaceIsRefused) {
    const bool root = geteuid() == 0;
    const fs::path elsewhere = folder.Path() / "elsewhere";
    const std::string classKey = "CLSID/" + GuidToString(CLSID_LXCommunicationManager);
    const TempFolder chat;  // the host's project folder
    struct Case {
        const char* name;
        bool needsRoot;
        bool typeLibrary;                    // the type library is refused, not the module
        std::function<std::string()> spoil;  // gives the reason, as said after "refusing FILE: "
    };
    // A reason that begins with a path blames a folder. The others blame the file itself, which
    // the message has already named.
    const Case cases[] = {
        {"the module's folder is writable by others", false, false,
         [&] {
             fs::permissions(folder.Path(), fs::perms(0777));
             return folder.Path().string() + " is writable by others";
         }},
        {"the module is writable by others", false, false,
         [&] {
             fs::permissions(modulePath, fs::perms(0666));
             return std::string("writable by others");
         }},
        {"the module belongs to another user", true, false,
         [&] {
             // EXPECT and not ASSERT, because this function returns the reason and an ASSERT would
             // have to return without a value.
             EXPECT_EQ(chown(modulePath.c_str(), 65534, 65534), 0);
             return std::string("owned by uid 65534, not by you or root");
         }},
        {"the module is a link into a folder writable by others", false, false,
         [&] {
             // The module keeps its name in the first folder, which is in order, but the file
             // behind the link lies in a folder that others can write to. The refusal shows that
             // the check follows the link and looks at the folder it ends in.
             fs::create_directory(elsewhere);
             fs::permissions(elsewhere, fs::perms(0777));
             fs::rename(modulePath, elsewhere / "CommunicationManager.so");
             fs::create_symlink(elsewhere / "CommunicationManager.so", modulePath);
             return elsewhere.string() + " is writable by others";
         }},
        {"the type library is writable by others", false, true,
         [&] {
             fs::permissions(typeLibraryPath, fs::perms(0666));
             return std::string("writable by others");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;  // only root can give a file away
        // Has to run before the tool, since it both damages the files and gives the text to
        // expect.
        const std::string reason = c.spoil();
        ProcessResult result = RunProcess({kRegsvr, "--system", modulePath});
        EXPECT_EQ(result.exitCode, 1) << result.output;
        // A bad module is refused before it is loaded, and the whole output is known. A bad type
        // library is found inside DllRegisterServer, so the line goes on with that call and its
        // error code, and just the start is compared: rfind with position 0 matches only at the
        // beginning.
        if (c.typeLibrary)
            EXPECT_EQ(result.output.rfind("lxregsvr: refusing " + RealPath(typeLibraryPath) + ": " + reason +
                                              " (DllRegisterServer " + modulePath + ": 0x",
                                          0),
                      0u)
                << result.output;
        else
            EXPECT_EQ(result.output, "lxregsvr: refusing " + modulePath + ": " + reason + "\n");
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
        EXPECT_TRUE(StoreIsEmpty());

        // Writes the entries directly, past the check in lxregsvr, to show that loading a module
        // makes the same check by itself.
        if (!c.typeLibrary) {
            // An entry written by other means is refused when it is used, here and in another process.
            ASSERT_EQ(RegistryWrite(classKey, {{"module", modulePath}}), S_OK);
            ASSERT_EQ(RegistryWrite("ProgID/" + kProgId, {{"clsid", GuidToString(CLSID_LXCommunicationManager)}}),
                      S_OK);
            void* object = nullptr;
            EXPECT_EQ(KapCreateInstance(CLSID_LXCommunicationManager, nullptr, IID_IUnknown, &object), E_FAIL);
            EXPECT_EQ(object, nullptr);
            // The description has a line break after "Refusing module". The programs print the
            // same text on one line with a colon there, as the comparison below expects.
            EXPECT_EQ(TakeErrorInfo().description, "Refusing module\n " + modulePath + ": " + reason + ".");
            EXPECT_FALSE(IsLoaded(modulePath));
            // Two programs that create by program identifier must both give the reason; 0x80004005
            // in their output is E_FAIL, the result seen in this process above.
            for (const std::vector<std::string>& command :
                 {std::vector<std::string>{kCreate, kProgId},
                  std::vector<std::string>{kHost, chat.Path().string(), "--progid", kProgId, "--timeout", "0"}}) {
                result = RunProcess(command);
                EXPECT_EQ(result.exitCode, 1) << result.output;
                EXPECT_NE(
                    result.output.find(" failed: 0x80004005 Refusing module: " + modulePath + ": " + reason + "."),
                    std::string::npos)
                    << result.output;
            }
        }
        // Puts everything back for the next case. The store and both files go first because SetUp
        // copies onto free names. Where modulePath is a link, remove deletes the link and not its
        // target, which went with the other folder; that folder exists in one case, and remove_all
        // accepts a missing path.
        fs::remove_all(registry.Path());
        fs::remove_all(elsewhere);
        fs::remove(modulePath);
        fs::remove(typeLibraryPath);
        // The first case opened this folder to others. Without the reset, the later cases would be
        // refused for the folder and not for their own reason.
        fs::permissions(folder.Path(), fs::perms(0700));
        SetUp();
    }
}

// The module loaded is the file that passed the check, whatever is renamed into its place in between.
TEST_F(RegistrationTest, TheModuleLoadedIsTheFileThatWasChecked) {
    const std::string path = (folder.Path() / "swapped.so").string();
    const std::string checked = (folder.Path() / "checked.so").string();  // another name of the file checked
    // The second module takes the checked place, so that the two files can be told apart by what
    // they export.
    fs::copy_file(LX_SECOND_MODULE_PATH, path);
    // After the rename below, path names another file. This hard link keeps a name for the file
    // that was checked, so the test can still ask whether it is loaded.
    fs::create_hard_link(path, checked);
    RegistryNamedFile file = RegistryOpenNamedFile(path);
    ASSERT_TRUE(file.fd) << file.why;
    // The rename replaces the directory entry only. The descriptor opened above still refers to
    // the file that passed the check.
    fs::rename(modulePath, path);
    // The descriptor is moved into the call, so file.fd must not be used after this line. The path
    // is passed as well, though it now names the wrong file.
    void* library = KapLoadModuleDescriptor(std::move(file.fd), path.c_str());
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(IsLoaded(checked));
    EXPECT_FALSE(IsLoaded(path)) << "the file renamed into the checked one's place was loaded";
    // The component module exports ID2MessageString, so finding it here would mean that the file
    // was opened again by its path.
    EXPECT_EQ(dlsym(library, "ID2MessageString"), nullptr) << "the component module is loaded, not the second one";
    EXPECT_EQ(KapUnloadModule(library), 0);
    EXPECT_FALSE(IsLoaded(checked));
}

// Without /proc the checked descriptor cannot be loaded through, and the module is not loaded by its path
// instead.
TEST_F(RegistrationTest, WithoutProcAModuleIsNotLoadedByItsPath) {
    if (geteuid() != 0) GTEST_SKIP() << "hiding /proc in a mount namespace of its own needs root";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the programs of a sanitizer build cannot run without /proc: the sanitizer reads it";
#endif
    // Tries the tool once with a harmless command: being root is not enough where the system
    // forbids new namespaces, and that is a reason to skip and not to fail.
    if (RunProcess({"unshare", "--mount", "true"}).exitCode != 0)
        GTEST_SKIP() << "unshare cannot make a mount namespace here";
    // Registration happens while /proc is still there, so the failure below comes from creating
    // the object.
    ASSERT_EQ(RunProcess({kRegsvr, modulePath}).exitCode, 0);
    // An empty tmpfs is mounted over /proc inside the new mount namespace, so the rest of the
    // system keeps its own. The shell receives the program as $0 and the identifier as $1, which
    // avoids quoting them into the command, and exec replaces the shell so that the exit status is
    // the program's.
    const ProcessResult result = RunProcess(
        {"unshare", "--mount", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$1\"", kCreate, kProgId});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // The text compared stops before the descriptor's number, which may differ from run to run.
    EXPECT_NE(result.output.find("Unable to load module: " + RealPath(modulePath) +
                                 ": its checked descriptor cannot be reached as /proc/self/fd/"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("(is /proc mounted?)"), std::string::npos) << result.output;
}

// The package's entries are the package manager's: another registration of the module, the administrator's,
// goes to the administrator's store, and unregistering removes that one and leaves the package's, saying so
// when there is nothing else.
TEST_F(RegistrationTest, TheAdministratorsRegistrationLeavesThePackagesEntries) {
    const fs::path package = folder.Path() / "package";
    const fs::path admin = folder.Path() / "admin";
    // Maps each file's path relative to the store to its text, so two stores in different places
    // compare equal when they hold the same entries. Empty folders do not count, but the store's
    // folder must exist, as the iterator throws otherwise.
    const auto contents = [](const fs::path& store) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(store))
            if (entry.is_regular_file())
                files[fs::relative(entry.path(), store).string()] = ReadWholeFile(entry.path());
        return files;
    };
    LoadedModule module(modulePath);
    ASSERT_TRUE(module.IsOpen()) << dlerror();
    {
        // As installing writes them.
        const ScopedEnv store("LX_REGISTRY", package.c_str());
        ASSERT_EQ(module.DllRegisterServer(), S_OK);
    }
    const auto shipped = contents(package);
    // Four files: the class, its two program identifiers and the type library.
    ASSERT_EQ(shipped.size(), 4u);

    // The variable would name the single store for everything and so hide the split between the
    // two machine stores; it has to be out of the way from here on.
    const ScopedEnv noOverride("LX_REGISTRY", nullptr);
    // The user's own data folder is moved into the temporary one, so entries of the account
    // running the test play no part.
    const ScopedEnv dataHome("XDG_DATA_HOME", (folder.Path() / "data").c_str());
    // These settings outlast the calls that make them, so the destructor undoes them, also when an
    // ASSERT leaves the test early. Otherwise later tests in the process would use folders that
    // are gone.
    struct MachineStores {
        MachineStores(const fs::path& administrator, const fs::path& packaged) {
            RegistrySetSystemFolder(administrator);
            RegistrySetPackageFolder(packaged);
            RegistryChooseSystemStore(true);
        }
        ~MachineStores() {
            RegistrySetSystemFolder(std::nullopt);
            RegistrySetPackageFolder(std::nullopt);
            RegistryChooseSystemStore(false);
        }
    } stores(admin, package);

    EXPECT_EQ(module.DllRegisterServer(), S_OK);
    // The same entries are written in full to the administrator's store, although the package
    // store already has them.
    EXPECT_EQ(contents(admin), shipped);
    EXPECT_EQ(module.DllUnregisterServer(), S_OK);
    EXPECT_TRUE(contents(admin).empty());
    EXPECT_EQ(contents(package), shipped);

    // Nothing is left in the administrator's store by now, and the package's entries may not be
    // touched. The call therefore reports failure, unlike a repeated unregistration where no entry
    // of the module remains.
    EXPECT_EQ(module.DllUnregisterServer(), SELFREG_E_CLASS);
    const std::string description = TakeErrorInfo().description;
    EXPECT_EQ(description.rfind(
                  "left in the package store " + package.string() + ", which only the package manager changes: ", 0),
              0u)
        << description;
    // The description must list all four remaining keys, so the user can see what is still
    // registered.
    for (const auto& [key, text] : shipped) EXPECT_NE(description.find(key), std::string::npos) << description;
    EXPECT_EQ(contents(package), shipped);
    // The class can still be found, now through the package store alone.
    EXPECT_TRUE(ClassEntry());
}

// LX_REGISTRY names the one store there is, for --system too: that is how a test, or a packager staging an
// installation, points registration somewhere of its own.
TEST_F(RegistrationTest, SystemRegistrationWritesTheStoreTheVariableNames) {
    const ProcessResult result = RunProcess({kRegsvr, "--system", modulePath});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Reads the entry back through the registry functions, while the next check looks for the file
    // itself, so the store written is known for certain.
    EXPECT_EQ(ClassEntry()->at("module"), RealPath(modulePath));
    EXPECT_TRUE(fs::exists(registry.Path() / ("CLSID/" + GuidToString(CLSID_LXCommunicationManager))));
}

// Each failure to write is one line that starts with the program's name and names the path and the reason.
TEST_F(RegistrationTest, WriteFailuresNameThePathAndTheReason) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string reason;
    };
    // Two ways to make the store unusable: an empty plain file in its place, and a folder with
    // mode 0775, whose group may write to it.
    const Case cases[] = {
        {"a file where the store should be", [&] { std::ofstream(registry.Path()) << ""; }, "Not a directory"},
        {"a store writable by its group",
         [&] {
             fs::create_directories(registry.Path());
             fs::permissions(registry.Path(), fs::perms(0775));
         },
         registry.Path().string() + " is writable by its group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Both commands must fail alike, since the variable decides the store with --system as
        // well as without.
        for (const std::vector<std::string>& command : {std::vector<std::string>{kRegsvr, modulePath},
                                                        std::vector<std::string>{kRegsvr, "--system", modulePath}}) {
            const ProcessResult result = RunProcess(command);
            EXPECT_EQ(result.exitCode, 1) << result.output;
            // Ends with a slash because the path named is that of an entry inside the store; which
            // entry fails first is left open.
            const std::string start = "lxregsvr: cannot write " + registry.Path().string() + "/";
            EXPECT_EQ(result.output.rfind(start, 0), 0u) << result.output;
            EXPECT_NE(result.output.find(": " + c.reason + " (DllRegisterServer "), std::string::npos) << result.output;
            EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
        }
        // remove_all deletes a plain file as well as a folder tree, so it clears up after both
        // cases.
        fs::remove_all(registry.Path());
    }
}

// Needs no copy of the module, so it does without the fixture. The empty store makes sure that the
// unregistered name in the last row is really not found.
TEST(RegistrationTools, FailuresGiveAStatusOtherThanZero) {
    const ScopedRegistry registry;
    struct Case {
        std::vector<std::string> command;
        int exitCode;
        const char* output;
    };
    // Status 2 stands for a command line the tool cannot use, 1 for a valid request that failed.
    // The platform library in the fifth row is a real library that loads, so the failure there is
    // the missing entry point and not the loading.
    const Case cases[] = {
        {{kRegsvr}, 2, "lxregsvr: no MODULE given\nTry 'lxregsvr --help'.\n"},
        {{kRegsvr, "-u"}, 2, "lxregsvr: no MODULE given\nTry 'lxregsvr --help'.\n"},
        {{kRegsvr, "--global", "m.so"}, 2, "lxregsvr: unknown option: --global\nTry 'lxregsvr --help'.\n"},
        {{kRegsvr, "/nonexistent/module.so"}, 1, "lxregsvr: Unable to load module: /nonexistent/module.so"},
        {{kRegsvr, LX_BINARY_DIR "/platform/liblxplatform.so"}, 1, "lxregsvr: No DllRegisterServer in module: "},
        {{kCreate}, 2, "lxcreate: no PROGID given\nTry 'lxcreate --help'.\n"},
        {{kCreate, kProgId, "not-an-identifier"}, 2, "lxcreate: not an interface identifier: not-an-identifier\n"},
        {{kCreate, "Not.Registered"}, 1, "lxcreate: KapCLSIDFromProgID Not.Registered failed: 0x80040154 "},
    };
    for (const Case& c : cases) {
        const ProcessResult result = RunProcess(c.command);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        // Searches for the text and does not compare the whole output, because some messages go on
        // with details such as the loader's own reason.
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    }
}

}  // namespace
