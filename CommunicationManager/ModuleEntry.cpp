#include "CommunicationManager/ModuleEntry.h"

#include <iterator>
#include <mutex>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "osk/OskExports.h"

// Being constexpr lets ModuleComponents take its fields at compile time. ThisModule in
// ModuleExports.cpp also passes its address to dladdr, so the table must live inside this library.
constexpr CKapFactoryData FactoryDataTable[1] = {{
    &CLSID_LXCommunicationManager,
    CreateCommunicationManager,
    "OrinServer Communication Manager component",
    "LXContainer.CommunicationManager.1",
    "LXContainer.CommunicationManager",
    &LIBID_LXCommunicationManager,
}};

constinit std::atomic<bool> FactoryComponentsEnabled{false};

// The XPCOM tables, made from the factory record: one description and one creation function for both roads.
constexpr std::array<nsModuleComponentInfo, 1> ModuleComponents = KapNsComponents<FactoryDataTable>();
constexpr nsModuleInfo ModuleInfo{NS_MODULEINFO_VERSION,
                                  "CommunicationManager",
                                  ModuleComponents.data(),
                                  static_cast<std::uint32_t>(ModuleComponents.size()),
                                  nullptr,
                                  nullptr};

namespace {

// Serialises the hand-overs, so that exports called at once from several threads hand the table over once.
// Constant-initialised, so ready for the load hook whatever the order of the module's constructors.
constinit std::mutex g_handOver;

// Hands the table over with `module` and sets the flag once that is done; `always`: also when it is set.
void HandOver(void* module, bool always) {
    const std::lock_guard lock(g_handOver);
    if (!always && FactoryComponentsEnabled.load(std::memory_order_relaxed)) return;
    CKapFactoryData::EnableFactoryComponents(module, FactoryDataTable, std::size(FactoryDataTable));
    FactoryComponentsEnabled.store(true, std::memory_order_release);
}

// For loaders that never call DllMain. The acquire pairs with HandOver's release: a thread that reads true
// without the lock also sees the hand-over.
void EnsureFactoryComponents() {
    if (FactoryComponentsEnabled.load(std::memory_order_acquire)) return;
    HandOver(nullptr, false);
}

}  // namespace

BOOL DllMain(void* module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        HandOver(module, true);
    } else if (reason == DLL_PROCESS_DETACH) {
        CKapFactoryData::DisableFactoryComponents(FactoryDataTable);
    }
    return 1;
}

HRESULT ModuleGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    EnsureFactoryComponents();
    return CKapFactoryData::GetClassObject(clsid, iid, object);
}

HRESULT ModuleCanUnloadNow() {
    EnsureFactoryComponents();
    return CKapFactoryData::CanUnloadNow();
}

HRESULT ModuleRegisterServer() {
    EnsureFactoryComponents();
    return CKapFactoryData::RegisterAll();
}

HRESULT ModuleUnregisterServer() {
    EnsureFactoryComponents();
    return CKapFactoryData::UnregisterAll();
}

nsresult ModuleGetModule(nsIComponentManager* manager, nsIFile* location, nsIModule** result) {
    // Both results are ignored: dispatch finds out for itself when a library is missing.
    OskExports::RegisterTypeLibInterface(LIBID_LXCommunicationManager, "LXCommunicationManager",
                                         IID_ILXCommunicationManager);
    OskExports::RegisterTypeLibInterface(LIBID_LXCommunicationManager, "LXCommunicationManager",
                                         IID_ILXCommunicationManager2);
    OskExports::RegisterTypeLibInterface(LIBID_LXCommunicationManager, "LXCommunicationManager",
                                         IID_ILXCommunicationManager3);
    OskExports::RegisterTypeLibInterface(LIBID_LXCommunicationManager, "LXCommunicationManager",
                                         IID_ILXContainerRootConsumerServer);

    const nsresult rv = NS_NewGenericModule2(&ModuleInfo, result);
    if (NS_FAILED(rv)) return rv;
    return (*result)->RegisterSelf(manager, location, nullptr, nullptr);
}
