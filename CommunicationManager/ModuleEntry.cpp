#include "CommunicationManager/ModuleEntry.h"

#include <new>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "osk/OskExports.h"

constinit CKapFactoryData FactoryDataTable[1] = {{
    &CLSID_LXCommunicationManager,
    CreateCommunicationManager,
    "OrinServer Communication Manager component",
    "LXContainer.CommunicationManager.1",
    "LXContainer.CommunicationManager",
    &LIBID_LXCommunicationManager,
}};

bool FactoryComponentsEnabled = false;
nsModuleComponentInfo* ModuleComponents = nullptr;
nsModuleInfo ModuleInfo = {};

namespace {

// For loaders that never call DllMain.
void EnsureFactoryComponents() {
    if (FactoryComponentsEnabled) return;
    FactoryComponentsEnabled = true;
    CKapFactoryData::EnableFactoryComponents(nullptr, FactoryDataTable, 1);
}

// Frees ModuleComponents when destroyed. Made on the first NSGetModule, as a function-local static, so
// that its destruction is registered right then and runs when the library is unloaded.
struct ModuleComponentsOwner {
    ~ModuleComponentsOwner() {
        delete[] ModuleComponents;
        ModuleComponents = nullptr;
    }
};

}  // namespace

BOOL DllMain(void* module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        FactoryComponentsEnabled = true;
        CKapFactoryData::EnableFactoryComponents(module, FactoryDataTable, 1);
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

nsresult CommunicationManagerConstructor(nsISupports* outer, REFNSIID iid, void** result) {
    return KapGuard([&] {
        if (outer) throw KapResult::StandardDescription(CLASS_E_NOAGGREGATION);
        KapConstructObject(CreateCommunicationManager, nullptr, iid, result);
        return S_OK;
    });
}

nsresult ModuleGetModule(nsIComponentManager* manager, nsIFile* location, nsIModule** result) {
    if (!ModuleComponents) {
        ModuleComponents = new (std::nothrow) nsModuleComponentInfo[1]();
        if (!ModuleComponents) return NS_ERROR_OUT_OF_MEMORY;
        static ModuleComponentsOwner owner;
    }
    const CKapFactoryData& record = FactoryDataTable[0];
    ModuleComponents[0] = nsModuleComponentInfo{record.ClassDescription,
                                                *record.ClassId,
                                                record.VersionedProgId,
                                                CommunicationManagerConstructor,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                0};

    // Both results are ignored: dispatch finds out for itself when a library is missing.
    OskExports::RegisterTypeLibInterface(LIBID_LXCommunicationManager, "LXCommunicationManager",
                                         IID_ILXCommunicationManager);
    OskExports::RegisterTypeLibInterface(LIBID_LXCommunicationManager, "LXCommunicationManager",
                                         IID_ILXCommunicationManager2);
    OskExports::RegisterTypeLibInterface(LIBID_LXCommunicationManager, "LXCommunicationManager",
                                         IID_ILXContainerRootConsumerServer);

    ModuleInfo = nsModuleInfo{NS_MODULEINFO_VERSION, "CommunicationManager", ModuleComponents, 1, nullptr, nullptr};
    const nsresult rv = NS_NewGenericModule2(&ModuleInfo, result);
    if (NS_FAILED(rv)) return rv;
    return (*result)->RegisterSelf(manager, location, nullptr, nullptr);
}
