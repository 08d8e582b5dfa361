// The built module, loaded with dlopen as a host loads it: its exported surface, the hand-over of its
// factory table, both creation paths and the message-string export.
#include <elf.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "CommunicationManager/LXCommunicationManager.h"
#include "container/ContainerInterfaces.h"
#include "kap/CKapFactoryData.h"
#include "osk/OskExports.h"
#include "support/ModuleTestSupport.h"
#include "xpcom/nsComponentManager.h"

using namespace testsupport;

namespace {

// Used as an interface identifier and, in one row below, as a class identifier too; that works
// because IID and CLSID are the same GUID structure.
constexpr IID kUnknownInterface{0x0BADF00D, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

// The names of the global and weak symbols that an ELF file's dynamic symbol table defines.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    // The file is read whole and parsed in place, so the result shows what is on disk and does not
    // depend on the module being loaded.
    std::ifstream in(path, std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::set<std::string> names;
    // A file that is missing, shorter than the header or without the ELF magic gives an empty set.
    // The test below then fails on the comparison, and no header field is read from too short a
    // buffer.
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return names;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    // Everything is found by file offset, not by load address, because the bytes are the file's
    // and not a mapped image. The Elf64 structures fit 64-bit modules.
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol table, sh_link is the index of the section holding its names, and
        // each symbol's st_name is a byte offset into that section.
        const char* strings = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
        // The section gives its size in bytes, so the count is a division: 240 bytes of 24-byte
        // entries are 10 symbols.
        for (std::size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
            const int binding = ELF64_ST_BIND(symbols[s].st_info);
            // SHN_UNDEF marks a symbol the module imports from elsewhere. Local symbols are left
            // out too, since other modules cannot bind to them.
            if (symbols[s].st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK))
                names.insert(strings + symbols[s].st_name);
        }
    }
    return names;
}

// The sets are compared for equality, so a helper that leaks out of the module fails the test just
// as a missing entry point does. A deliberate new export has to be added to the list here.
TEST(ModuleExportsSymbols, ExportsExactlyTheSixEntryPoints) {
    const std::set<std::string> expected{"DllGetClassObject",   "DllCanUnloadNow",  "DllRegisterServer",
                                         "DllUnregisterServer", "ID2MessageString", "NSGetModule"};
    EXPECT_EQ(DefinedDynamicSymbols(LX_MODULE_PATH), expected);
}

// Gives each test a module loaded afresh and checks afterwards that it really went away. A test
// must therefore drop its interface pointers before it ends; local smart pointers do so, as the
// test body returns before TearDown runs.
class ModuleExportsTest : public ::testing::Test {
protected:
    // The two checks come before loading: with a copy still in the process, opening the module
    // again would only add a reference and not run its load-time code, and objects left alive
    // would spoil the counts the tests compare.
    void SetUp() override {
        ASSERT_FALSE(IsLoaded(LX_MODULE_PATH)) << "another test left the module loaded";
        ASSERT_EQ(CKapUnknown::LiveObjectCount(), 0);
        module.emplace();
        ASSERT_TRUE(module->IsOpen()) << dlerror();
    }
    // The module is closed first, as the checks after it ask about the state after unloading. They
    // are EXPECTs, so a failure of one still lets the other report.
    void TearDown() override {
        module.reset();
        EXPECT_FALSE(IsLoaded(LX_MODULE_PATH)) << "the module did not unload";
        EXPECT_FALSE(CKapFactoryData::FindHandover(CLSID_LXCommunicationManager)) << "its table outlived it";
    }

    // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
    // function that returns something.
    KapComPtr<IClassFactory> ClassObject() {
        KapComPtr<IClassFactory> factory;
        EXPECT_EQ(module->DllGetClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, factory.OutObject()),
                  S_OK);
        return factory;
    }

    // Takes the XPCOM path: NSGetModule gives the module and that gives the factory. The module
    // goes back through the parameter, so the caller decides how long it is held, while the
    // component manager is released on return.
    KapComPtr<nsIFactory> XpcomFactory(KapComPtr<nsIModule>& xpcomModule) {
        KapComPtr<nsIComponentManager> manager;
        EXPECT_EQ(NS_NewComponentManager(manager.Out()), NS_OK);
        EXPECT_EQ(module->NSGetModule(manager.Get(), nullptr, xpcomModule.Out()), NS_OK);
        KapComPtr<nsIFactory> factory;
        EXPECT_EQ(xpcomModule->GetClassObject(manager.Get(), CLSID_LXCommunicationManager, IID_nsIFactory,
                                              factory.OutObject()),
                  NS_OK);
        return factory;
    }

    // Optional, so that loading and unloading happen at chosen points in SetUp and TearDown, where
    // their results can be checked, and not in the fixture's constructor and destructor.
    std::optional<LoadedModule> module;
};

TEST_F(ModuleExportsTest, HandsItsTableOverOnceAtLoadWithItsOwnHandle) {
    const auto handover = CKapFactoryData::FindHandover(CLSID_LXCommunicationManager);
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->Count, 1);
    // dladdr maps an address to the file loaded there and returns 0 when it finds none. Giving it
    // the handle from the table shows which file that handle belongs to; both paths are resolved
    // so that links or relative parts make no difference.
    Dl_info info{};
    ASSERT_NE(dladdr(handover->Module, &info), 0);
    EXPECT_EQ(RealPath(info.dli_fname), RealPath(LX_MODULE_PATH));

    // The exports find the table handed over already.
    const ScopedRegistry registry;
    // DllRegisterServer below writes registry entries, and this sends them to a store of the
    // test's own.
    KapComPtr<IClassFactory> factory = ClassObject();
    factory.Reset();
    module->DllCanUnloadNow();
    module->DllRegisterServer();
    module->DllUnregisterServer();
    // Still 1 after a class object, an unload query, a registration and its removal: none of these
    // exports hands the table over a second time.
    EXPECT_EQ(CKapFactoryData::FindHandover(CLSID_LXCommunicationManager)->Count, 1);
}

TEST_F(ModuleExportsTest, ClassObjectCreatesWorkingObjects) {
    KapComPtr<IClassFactory> factory = ClassObject();
    ASSERT_TRUE(factory);
    KapComPtr<IDispatch> dispatch;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, dispatch.OutObject()), S_OK);
    KapComPtr<ILXCommunicationManager> manager;
    ASSERT_EQ(dispatch.As(&manager), S_OK);
    // Both pointers are compared as IDispatch, since converting between interface types may shift
    // the address. Equal addresses mean that the manager interface and the direct request lead to
    // the same dispatch face.
    EXPECT_EQ(static_cast<IDispatch*>(manager.Get()), dispatch.Get());
    // Two smart pointers are held here, but they are two interfaces of one object, so the count is
    // 1.
    EXPECT_EQ(CKapUnknown::LiveObjectCount(), 1);
}

TEST_F(ModuleExportsTest, ClassObjectRequestsThatFail) {
    struct Case {
        const char* name;
        CLSID clsid;
        IID iid;
        bool nullOut;
        HRESULT expected;
    };
    const Case cases[] = {
        {"unknown class", kUnknownInterface, IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        {"unknown interface", CLSID_LXCommunicationManager, kUnknownInterface, false, E_NOINTERFACE},
        {"null out-pointer", CLSID_LXCommunicationManager, IID_IClassFactory, true, E_POINTER},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value, so the check for null below proves that a failed call clears
        // the out-pointer and does not merely leave it alone.
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(module->DllGetClassObject(c.clsid, c.iid, c.nullOut ? nullptr : &object), c.expected) << c.name;
        if (!c.nullOut) {
            EXPECT_EQ(object, nullptr) << c.name;
        }
    }
}

// An aggregated object must first be asked for as IUnknown, because the outer object needs the
// inner one's own, non-delegating IUnknown to control its life. A request for IDispatch with an
// outer object is refused and must leave no object and no extra reference behind.
TEST_F(ModuleExportsTest, ClassObjectAggregatesOnlyThroughIUnknown) {
    KapComPtr<IClassFactory> factory = ClassObject();
    testsupport::CountedUnknown outer;
    void* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IDispatch, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CKapUnknown::LiveObjectCount(), 0);
    EXPECT_EQ(outer.Refs(), 1u);

    // Raw pointers are used from here on, so that each AddRef and Release happens where the counts
    // are checked.
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    // The face is obtained through the inner IUnknown but counts on the outer object: its count
    // goes from 1 to 2 here and back to 1 on the Release below.
    ILXCommunicationManager* face = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ILXCommunicationManager, reinterpret_cast<void**>(&face)), S_OK);
    EXPECT_EQ(outer.Refs(), 2u) << "the face's reference belongs to the outer object";
    face->Release();
    EXPECT_EQ(outer.Refs(), 1u);
    // The inner reference is counted apart from the outer object, so this Release reaches 0 and
    // destroys the inner object while the outer count stays at 1.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(CKapUnknown::LiveObjectCount(), 0);
}

// Adds three reasons to stay loaded, a class object, an object and a server lock, then takes them
// away one at a time. S_OK may come back only at the start and after the last one is gone.
TEST_F(ModuleExportsTest, CanUnloadNowOnlyWithoutObjectsClassObjectsAndLocks) {
    EXPECT_EQ(module->DllCanUnloadNow(), S_OK);
    KapComPtr<IClassFactory> factory = ClassObject();
    EXPECT_EQ(module->DllCanUnloadNow(), S_FALSE) << "a class object held keeps the module";
    KapComPtr<IUnknown> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.OutObject()), S_OK);
    EXPECT_EQ(factory->LockServer(1), S_OK);
    factory.Reset();
    EXPECT_EQ(module->DllCanUnloadNow(), S_FALSE) << "an object and a lock";
    object.Reset();
    EXPECT_EQ(module->DllCanUnloadNow(), S_FALSE) << "a lock";
    // Unlocking goes through a class object and the first was released above, so another is
    // fetched. It then keeps the module loaded by itself once the lock is gone.
    factory = ClassObject();
    EXPECT_EQ(factory->LockServer(0), S_OK);
    // One lock was taken, so the second unlock has nothing to undo. The S_OK at the end shows that
    // this refused call did not upset the count.
    EXPECT_EQ(factory->LockServer(0), E_UNEXPECTED) << "an unlock without a lock";
    EXPECT_EQ(module->DllCanUnloadNow(), S_FALSE) << "the class object";
    factory.Reset();
    EXPECT_EQ(module->DllCanUnloadNow(), S_OK);
}

// Calls NSGetModule twice with the same manager and expects two modules and two registrations with
// two factories: nothing is cached between the calls.
TEST_F(ModuleExportsTest, EveryNSGetModuleRegistersANewModule) {
    KapComPtr<RecordingComponentManager> manager =
        KapComPtr<RecordingComponentManager>::Attach(new RecordingComponentManager);
    KapComPtr<nsIModule> first, second;
    ASSERT_EQ(module->NSGetModule(manager.Get(), nullptr, first.Out()), NS_OK);
    ASSERT_EQ(module->NSGetModule(manager.Get(), nullptr, second.Out()), NS_OK);
    EXPECT_NE(first.Get(), second.Get());
    ASSERT_EQ(manager->registrations.size(), 2u);
    for (const auto& registration : manager->registrations) {
        EXPECT_EQ(registration.cid, CLSID_LXCommunicationManager);
        EXPECT_EQ(registration.className, "OrinServer Communication Manager component");
        EXPECT_EQ(registration.contractId, "LXContainer.CommunicationManager.1");
    }
    EXPECT_NE(manager->registrations[0].factory.Get(), manager->registrations[1].factory.Get());

    // Both interfaces must lead to the one type library, also after two registrations in the same
    // process.
    for (const IID& iid : {IID_ILXCommunicationManager, IID_ILXContainerRootConsumerServer}) {
        GUID libid{};
        std::string name;
        ASSERT_EQ(OskExports::FindTypeLibOfInterface(iid, &libid, &name), S_OK);
        EXPECT_EQ(libid, LIBID_LXCommunicationManager);
        EXPECT_EQ(name, "LXCommunicationManager");
    }
}

TEST_F(ModuleExportsTest, NSGetModuleRefusesNullPointersYetHandsTheModuleOut) {
    EXPECT_EQ(module->NSGetModule(nullptr, nullptr, nullptr), NS_ERROR_NULL_POINTER);
    // Without a manager the registration fails, and the module is still handed out.
    KapComPtr<nsIModule> xpcomModule;
    // The call reports an error and still fills the out-pointer, so a caller has a reference to
    // release even on this failure; here the smart pointer does it.
    EXPECT_EQ(module->NSGetModule(nullptr, nullptr, xpcomModule.Out()), NS_ERROR_NULL_POINTER);
    EXPECT_TRUE(xpcomModule);
}

TEST_F(ModuleExportsTest, XpcomConstructorAnswersItsInterfacesAndSaysWhyNotOthers) {
    // The description is what the error info must hold after a failure. It is empty in the rows
    // that succeed and is not compared there.
    struct Case {
        const char* name;
        bool aggregate;
        IID iid;
        HRESULT expected;
        const char* description;
    };
    // Unlike the class object above, this path refuses an outer object even when IUnknown is asked
    // for, hence two aggregation rows with the same result.
    const Case cases[] = {
        {"dispatch", false, IID_IDispatch, S_OK, ""},
        {"manager interface", false, IID_ILXCommunicationManager, S_OK, ""},
        {"consumer server", false, IID_ILXContainerRootConsumerServer, S_OK, ""},
        {"outer object", true, IID_IDispatch, CLASS_E_NOAGGREGATION, "Class does not support aggregation."},
        {"outer object with IUnknown", true, IID_IUnknown, CLASS_E_NOAGGREGATION,
         "Class does not support aggregation."},
        {"unknown interface", false, kUnknownInterface, E_NOINTERFACE, "No such interface supported."},
    };
    // Declared before the factory and so destroyed after it: the module outlives the factory that
    // came from it.
    KapComPtr<nsIModule> xpcomModule;
    KapComPtr<nsIFactory> factory = XpcomFactory(xpcomModule);
    ASSERT_TRUE(factory);
    for (const Case& c : cases) {
        testsupport::CountedUnknown outer;
        // A non-null start again, so that a null after a failure must have been written by the
        // call.
        IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
        EXPECT_EQ(factory->CreateInstance(c.aggregate ? &outer : nullptr, c.iid, reinterpret_cast<void**>(&object)),
                  c.expected)
            << c.name;
        if (SUCCEEDED(c.expected)) {
            ASSERT_NE(object, nullptr) << c.name;
            EXPECT_EQ(CKapUnknown::LiveObjectCount(), 1) << c.name;
            // AddRef returning 2 proves that exactly one reference was handed out. The first
            // Release undoes this AddRef, and the second gives up the caller's own reference and
            // must reach 0.
            EXPECT_EQ(object->AddRef(), 2u) << c.name << ": the caller holds the only reference";
            object->Release();
            EXPECT_EQ(object->Release(), 0u) << c.name;
        } else {
            EXPECT_EQ(object, nullptr) << c.name;
            EXPECT_EQ(testsupport::TakeErrorInfo().description, c.description) << c.name;
        }
        EXPECT_EQ(CKapUnknown::LiveObjectCount(), 0) << c.name;
        EXPECT_EQ(outer.Refs(), 1u) << c.name;
    }
    // The dispatch face is the one the interface table hands out.
    KapComPtr<IDispatch> dispatch;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, dispatch.OutObject()), NS_OK);
    KapComPtr<ILXCommunicationManager> manager;
    ASSERT_EQ(dispatch.As(&manager), S_OK);
    EXPECT_EQ(static_cast<IDispatch*>(manager.Get()), dispatch.Get());
}

TEST_F(ModuleExportsTest, MessageStringIsNullForEveryNumber) {
    // First calls before any object exists.
    for (const std::int32_t id : {0, 1, -1, INT32_MIN, INT32_MAX})
        EXPECT_EQ(module->ID2MessageString(id), nullptr) << id;
    {
        KapComPtr<IUnknown> object;
        // The temporary class object is gone at the end of this statement, so the call below runs
        // with an object alive and no class object held here.
        ASSERT_EQ(ClassObject()->CreateInstance(nullptr, IID_IUnknown, object.OutObject()), S_OK);
        EXPECT_EQ(module->ID2MessageString(1), nullptr);
    }
    int nonNull = 0;
    // The step is 65536 + 1, so the upper and lower halves of the number both change. 65535 steps
    // cover 4294967295, so the last of the 65536 numbers tried is INT32_MAX itself. The counter
    // has 64 bits because the next step passes INT32_MAX, which a 32-bit counter could not do
    // without overflow.
    for (std::int64_t id = INT32_MIN; id <= INT32_MAX; id += 65537)
        nonNull += module->ID2MessageString(static_cast<std::int32_t>(id)) != nullptr;
    EXPECT_EQ(nonNull, 0);
}

// Does without the fixture, as it loads the module itself, 20 times. State left over from one
// round would show up in the checks of that round or in the next load.
TEST(ModuleExportsLifetime, LoadsAndUnloadsRepeatedly) {
    ASSERT_FALSE(IsLoaded(LX_MODULE_PATH));
    for (int round = 0; round < 20; ++round) {
        {
            // Declared first in the block and so destroyed last: the interface pointers below are
            // released while the module's code is still mapped.
            LoadedModule module;
            ASSERT_TRUE(module.IsOpen()) << dlerror();
            // Touch everything that lives until unload: the XPCOM table, the message table, both creations.
            KapComPtr<nsIComponentManager> manager;
            ASSERT_EQ(NS_NewComponentManager(manager.Out()), NS_OK);
            KapComPtr<nsIModule> xpcomModule;
            ASSERT_EQ(module.NSGetModule(manager.Get(), nullptr, xpcomModule.Out()), NS_OK);
            KapComPtr<IUnknown> viaContract, viaClassObject;
            // Works because the NSGetModule call above registered the factory with this manager
            // under the contract identifier.
            ASSERT_EQ(manager->CreateInstanceByContractID("LXContainer.CommunicationManager.1", nullptr, IID_IUnknown,
                                                          viaContract.OutObject()),
                      NS_OK);
            KapComPtr<IClassFactory> factory;
            ASSERT_EQ(module.DllGetClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, factory.OutObject()),
                      S_OK);
            ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, viaClassObject.OutObject()), S_OK);
            EXPECT_EQ(module.ID2MessageString(round), nullptr);
        }
        EXPECT_FALSE(IsLoaded(LX_MODULE_PATH)) << "round " << round;
        EXPECT_FALSE(CKapFactoryData::FindHandover(CLSID_LXCommunicationManager)) << "round " << round;
        EXPECT_EQ(CKapUnknown::LiveObjectCount(), 0);
    }
}

}  // namespace
