// The generic module and factories built from a module's data, and the component manager hosts create
// through; over entries of the test's own and, for loading a library, the built module.
#include "CommunicationManager/LXCommunicationManager.h"
#include "support/ModuleTestSupport.h"
#include "xpcom/nsComponentManager.h"

using namespace testsupport;

namespace {

// The two ids differ only in their last byte, so a lookup that compared less than the whole id
// would confuse the classes.
constexpr nsCID kFirstClass{0x7A0C9E51, 0x3B7E, 0x4F0A, {0x8E, 0x19, 0x52, 0x61, 0xC4, 0x0D, 0x7B, 0x01}};
constexpr nsCID kSecondClass{0x7A0C9E51, 0x3B7E, 0x4F0A, {0x8E, 0x19, 0x52, 0x61, 0xC4, 0x0D, 0x7B, 0x02}};

// A minimal object the test constructors hand out: IUnknown only.
class Thing final : public SimpleObject<Thing, nsISupports> {
public:
    // No interface is added here. The tests rely on IID_IUnknown still being answered and on
    // IID_nsIModule giving NS_ERROR_NO_INTERFACE.
    static bool Answers(REFIID) { return false; }
    void* Face(REFIID) { return static_cast<nsISupports*>(this); }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~Thing() = default;
};

// The callbacks in the module's data are plain functions without a context argument, so what they
// record has to be global. It is reset before each use, or counts would carry over between tests.
struct Calls {
    int constructed = 0;
    int registerSelf = 0;
    int factoriesDestroyed = 0;
    int moduleConstructed = 0;
    int moduleDestroyed = 0;
    // Kept only to compare addresses; no reference is held.
    nsIFile* location = nullptr;
    // An input rather than a record: what ModuleConstructor will return.
    nsresult moduleCtorResult = NS_OK;
} g_calls;

// Counts every call, including one refused for aggregation. QueryInterface gives the caller its
// own reference; the Release after it drops the constructor's, which also frees the object when
// the interface was refused.
nsresult Construct(nsISupports* outer, REFNSIID iid, void** result) {
    ++g_calls.constructed;
    if (outer) return NS_ERROR_NO_AGGREGATION;
    Thing* thing = new Thing;
    const nsresult rv = thing->QueryInterface(iid, result);
    thing->Release();
    return rv;
}

nsresult RegisterSelfProc(nsIComponentManager*, nsIFile* location, const char*, const char*,
                          const nsModuleComponentInfo*) {
    ++g_calls.registerSelf;
    g_calls.location = location;
    return NS_OK;
}

void FactoryDestructor() { ++g_calls.factoriesDestroyed; }
// Counts the call even when it is set to fail.
nsresult ModuleConstructor(const nsModuleInfo*) {
    ++g_calls.moduleConstructed;
    return g_calls.moduleCtorResult;
}
void ModuleDestructor(const nsModuleInfo*) { ++g_calls.moduleDestroyed; }

// The first entry fills in a contract, a registration callback and a factory destructor. The
// second leaves all of these null, so the tests also cover entries without the optional parts.
const nsModuleComponentInfo kEntries[] = {
    {"first", kFirstClass, "lx.test/first;1", Construct, RegisterSelfProc, nullptr, FactoryDestructor, 0},
    {"second", kSecondClass, nullptr, Construct, nullptr, nullptr, nullptr, 0},
};
// The count 2 must follow the length of kEntries.
const nsModuleInfo kInfo{NS_MODULEINFO_VERSION, "TestModule", kEntries, 2, ModuleConstructor, ModuleDestructor};

class GenericModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the module is created, because creation runs ModuleConstructor: a
        // later reset would lose that call, and a failing result left by another test would make
        // creation fail.
        g_calls = Calls{};
        ASSERT_EQ(NS_NewComponentManager(manager.Out()), NS_OK);
        ASSERT_EQ(NS_NewGenericModule2(&kInfo, module.Out()), NS_OK);
    }

    KapComPtr<nsIComponentManager> manager;
    KapComPtr<nsIModule> module;
};

TEST(GenericModuleCreation, RefusesWhatItCannotServe) {
    // A copy of a valid entry with just the constructor removed, so nothing else can explain the
    // refusal.
    nsModuleComponentInfo noConstructor = kEntries[1];
    noConstructor.mConstructor = nullptr;
    const nsModuleInfo oldVersion{0x14000, "Old", kEntries, 2, nullptr, nullptr};
    const nsModuleInfo missingConstructor{NS_MODULEINFO_VERSION, "Bad", &noConstructor, 1, nullptr, nullptr};
    // A null table with a count of 1, so the entry it promises cannot be read.
    const nsModuleInfo noTable{NS_MODULEINFO_VERSION, "Bad", nullptr, 1, nullptr, nullptr};
    const nsModuleInfo failingCtor{NS_MODULEINFO_VERSION, "Failing", kEntries, 2, ModuleConstructor, ModuleDestructor};
    struct Case {
        const char* name;
        const nsModuleInfo* info;
        nsresult expected;
    };
    const Case cases[] = {
        {"null info", nullptr, NS_ERROR_NULL_POINTER},
        {"other layout version", &oldVersion, NS_ERROR_INVALID_ARG},
        {"entry without constructor", &missingConstructor, NS_ERROR_INVALID_ARG},
        {"entries missing", &noTable, NS_ERROR_INVALID_ARG},
        {"module constructor fails", &failingCtor, E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        g_calls = Calls{};
        // Matters only for the failing case, the one entry here with a module constructor. Its own
        // error code must reach the caller unchanged.
        g_calls.moduleCtorResult = E_ACCESSDENIED;
        // A non-null start value, so the null check below proves that a failed creation clears the
        // result.
        nsIModule* module = reinterpret_cast<nsIModule*>(0x1);
        EXPECT_EQ(NS_NewGenericModule2(c.info, &module), c.expected) << c.name;
        EXPECT_EQ(module, nullptr) << c.name;
        EXPECT_EQ(g_calls.moduleDestroyed, 0) << c.name << ": no destructor without a construction";
    }
    EXPECT_EQ(NS_NewGenericModule2(&kInfo, nullptr), NS_ERROR_NULL_POINTER);
}

TEST_F(GenericModuleTest, RegisterSelfRegistersEveryEntry) {
    KapComPtr<nsIFile> location;
    ASSERT_EQ(NS_NewNativeLocalFile("/modules/test.so", location.Out()), NS_OK);
    ASSERT_EQ(module->RegisterSelf(manager.Get(), location.Get(), nullptr, nullptr), NS_OK);
    // Once for two entries, as only the first has a registration callback.
    EXPECT_EQ(g_calls.registerSelf, 1);
    EXPECT_EQ(g_calls.location, location.Get());

    // Three creations, by contract and by class id for the first entry and by class id alone for
    // the second, which has no contract. Construct must therefore have run three times.
    KapComPtr<nsISupports> byContract, byFirst, bySecond;
    EXPECT_EQ(manager->CreateInstanceByContractID("lx.test/first;1", nullptr, IID_IUnknown, byContract.OutObject()),
              NS_OK);
    EXPECT_EQ(manager->CreateInstance(kFirstClass, nullptr, IID_IUnknown, byFirst.OutObject()), NS_OK);
    EXPECT_EQ(manager->CreateInstance(kSecondClass, nullptr, IID_IUnknown, bySecond.OutObject()), NS_OK);
    EXPECT_TRUE(byContract && byFirst && bySecond);
    EXPECT_EQ(g_calls.constructed, 3);

    void* none = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(manager->CreateInstanceByContractID("lx.test/unknown;1", nullptr, IID_IUnknown, &none),
              NS_ERROR_FACTORY_NOT_REGISTERED);
    EXPECT_EQ(none, nullptr);
    // The class is found here, and it is the object that refuses the interface. Construct runs
    // again for this, so the count is checked before it.
    EXPECT_EQ(manager->CreateInstance(kFirstClass, nullptr, IID_nsIModule, &none), NS_ERROR_NO_INTERFACE);

    ASSERT_EQ(module->UnregisterSelf(manager.Get(), location.Get(), nullptr), NS_OK);
    EXPECT_EQ(manager->CreateInstanceByContractID("lx.test/first;1", nullptr, IID_IUnknown, &none),
              NS_ERROR_FACTORY_NOT_REGISTERED);
    // The second entry can be looked up only by its class id, so this shows that unregistering
    // reaches entries without a contract too.
    EXPECT_EQ(manager->CreateInstance(kSecondClass, nullptr, IID_IUnknown, &none), NS_ERROR_FACTORY_NOT_REGISTERED);
    EXPECT_EQ(module->RegisterSelf(nullptr, nullptr, nullptr, nullptr), NS_ERROR_NULL_POINTER);
}

TEST_F(GenericModuleTest, ClassObjectsCreateLockAndAreDestroyedWithTheirLastReference) {
    {
        // The inner scope releases the factory at its end, which lets the test compare the
        // destructor count before and after.
        KapComPtr<nsIFactory> factory;
        ASSERT_EQ(module->GetClassObject(manager.Get(), kFirstClass, IID_nsIFactory, factory.OutObject()), NS_OK);
        void* object = nullptr;
        // The manager serves only as some non-null outer object. The factory passes it on to
        // Construct, which refuses it.
        EXPECT_EQ(factory->CreateInstance(manager.Get(), IID_IUnknown, &object), NS_ERROR_NO_AGGREGATION)
            << "the entry's constructor decides about aggregation";
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), NS_ERROR_NULL_POINTER);

        // CanUnload follows the locks: false after one lock, true again once it is undone,
        // although the factory is still referenced here.
        bool canUnload = false;
        EXPECT_EQ(factory->LockFactory(true), NS_OK);
        EXPECT_EQ(module->CanUnload(manager.Get(), &canUnload), NS_OK);
        EXPECT_FALSE(canUnload);
        EXPECT_EQ(factory->LockFactory(false), NS_OK);
        EXPECT_EQ(module->CanUnload(manager.Get(), &canUnload), NS_OK);
        EXPECT_TRUE(canUnload);
        EXPECT_EQ(factory->LockFactory(false), E_UNEXPECTED) << "an unlock without a lock";
        EXPECT_EQ(g_calls.factoriesDestroyed, 0);
    }
    EXPECT_EQ(g_calls.factoriesDestroyed, 1) << "the entry's factory destructor ran";

    void* object = reinterpret_cast<void*>(0x1);
    // An id that is in no entry of the module.
    constexpr nsCID kOther{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(module->GetClassObject(manager.Get(), kOther, IID_nsIFactory, &object), NS_ERROR_FACTORY_NOT_REGISTERED);
    EXPECT_EQ(object, nullptr);

    EXPECT_EQ(g_calls.moduleConstructed, 1);
    // The factory is gone and nothing was registered with the manager, so this drops the last
    // reference and the module's destructor runs.
    module.Reset();
    EXPECT_EQ(g_calls.moduleDestroyed, 1);
}

TEST_F(GenericModuleTest, ManagerRegistrationsReplaceAndUnregister) {
    // Each GetClassObject call gives a factory of its own; the checks below depend on the two
    // being different objects.
    KapComPtr<nsIFactory> first, second;
    ASSERT_EQ(module->GetClassObject(manager.Get(), kFirstClass, IID_nsIFactory, first.OutObject()), NS_OK);
    ASSERT_EQ(module->GetClassObject(manager.Get(), kFirstClass, IID_nsIFactory, second.OutObject()), NS_OK);
    EXPECT_EQ(manager->RegisterFactory(kFirstClass, "first", "lx.test/a;1", first.Get()), NS_OK);
    // Registering the class again replaces its factory and adds a second contract, while the
    // earlier contract stays valid.
    EXPECT_EQ(manager->RegisterFactory(kFirstClass, "first", "lx.test/b;1", second.Get()), NS_OK);
    EXPECT_EQ(manager->RegisterFactory(kFirstClass, "first", nullptr, nullptr), NS_ERROR_NULL_POINTER);

    KapComPtr<nsIFactory> found;
    ASSERT_EQ(manager->GetClassObjectByContractID("lx.test/a;1", IID_nsIFactory, found.OutObject()), NS_OK);
    EXPECT_EQ(found.Get(), second.Get()) << "both contracts lead to the class's latest factory";

    // The factory passed must be the one now registered. The replaced one is refused and the
    // registration stays, as the next call shows.
    EXPECT_EQ(manager->UnregisterFactory(kFirstClass, first.Get()), NS_ERROR_FACTORY_NOT_REGISTERED);
    EXPECT_EQ(manager->UnregisterFactory(kFirstClass, second.Get()), NS_OK);
    void* none = nullptr;
    // Removing the class also ends lookups through its contract.
    EXPECT_EQ(manager->GetClassObjectByContractID("lx.test/b;1", IID_nsIFactory, &none),
              NS_ERROR_FACTORY_NOT_REGISTERED);
    EXPECT_EQ(manager->GetClassObject(kFirstClass, IID_nsIFactory, &none), NS_ERROR_FACTORY_NOT_REGISTERED);
    EXPECT_EQ(manager->UnregisterFactory(kFirstClass, nullptr), NS_ERROR_FACTORY_NOT_REGISTERED);
}

TEST(GenericModuleLocalFile, PathIsAbsolute) {
    KapComPtr<nsIFile> file;
    // The path is made absolute from the current directory and "relative/.." cancels out, without
    // the file having to exist.
    ASSERT_EQ(NS_NewNativeLocalFile("relative/../module.so", file.Out()), NS_OK);
    const char* path = nullptr;
    ASSERT_EQ(file->GetNativePath(&path), NS_OK);
    EXPECT_EQ(std::string(path), (std::filesystem::current_path() / "module.so").string());
    nsIFile* none = nullptr;
    EXPECT_EQ(NS_NewNativeLocalFile("", &none), NS_ERROR_INVALID_ARG);
    // Null counts as an invalid argument here, not as NS_ERROR_NULL_POINTER.
    EXPECT_EQ(NS_NewNativeLocalFile(nullptr, &none), NS_ERROR_INVALID_ARG);
}

TEST(GenericModuleComponentManagerModules, LoadsAModuleFileAndUnloadsItWhenDestroyed) {
    // Without this, a library already loaded by something else would make the checks below
    // meaningless.
    ASSERT_FALSE(IsLoaded(LX_MODULE_PATH));
    KapComPtr<nsIComponentManager> manager;
    ASSERT_EQ(NS_NewComponentManager(manager.Out()), NS_OK);
    KapComPtr<nsIFile> location;
    ASSERT_EQ(NS_NewNativeLocalFile(LX_MODULE_PATH, location.Out()), NS_OK);
    ASSERT_EQ(manager->RegisterModuleFile(location.Get()), NS_OK);
    {
        // The component's code lies in the library, so it must be released before the manager goes
        // and unloads it.
        KapComPtr<ILXCommunicationManager> component;
        ASSERT_EQ(manager->CreateInstanceByContractID("LXContainer.CommunicationManager.1", nullptr,
                                                      IID_ILXCommunicationManager, component.OutObject()),
                  NS_OK);
        EXPECT_TRUE(component);
    }
    // No component is left at this point; the manager alone keeps the library loaded.
    EXPECT_TRUE(IsLoaded(LX_MODULE_PATH));
    manager.Reset();
    EXPECT_FALSE(IsLoaded(LX_MODULE_PATH));

    // A file that is not there.
    ASSERT_EQ(NS_NewComponentManager(manager.Out()), NS_OK);
    // Creating the file object succeeds for a missing path; the failure comes only when the
    // manager tries to load it.
    ASSERT_EQ(NS_NewNativeLocalFile("/nonexistent/module.so", location.Out()), NS_OK);
    EXPECT_EQ(manager->RegisterModuleFile(location.Get()), NS_ERROR_FAILURE);
    EXPECT_EQ(manager->RegisterModuleFile(nullptr), NS_ERROR_NULL_POINTER);
}

}  // namespace
