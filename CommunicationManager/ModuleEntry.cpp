#include "CommunicationManager/ModuleEntry.h"

#include <iterator>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "osk/OskExports.h"

constexpr CKapFactoryData FactoryDataTable[1] = {{
    &CLSID_LXCommunicationManager,
    CreateCommunicationManager,
    "OrinServer Communication Manager component",
    "LXContainer.CommunicationManager.1",
    "LXContainer.CommunicationManager",
    &LIBID_LXCommunicationManager,
}};

bool FactoryComponentsEnabled = false;

// The XPCOM tables, made from the factory record.
constexpr nsModuleComponentInfo ModuleComponents[] = {{
    FactoryDataTable[0].ClassDescription,
    *FactoryDataTable[0].ClassId,
    FactoryDataTable[0].VersionedProgId,
    CommunicationManagerConstructor,
    nullptr,
    nullptr,
    nullptr,
    0,
}};
constexpr nsModuleInfo ModuleInfo{
    NS_MODULEINFO_VERSION, "CommunicationManager", ModuleComponents, std::size(ModuleComponents), nullptr, nullptr};

namespace {

// For loaders that never call DllMain.
void EnsureFactoryComponents() {
    if (FactoryComponentsEnabled) return;
    FactoryComponentsEnabled = true;
    CKapFactoryData::EnableFactoryComponents(nullptr, FactoryDataTable, std::size(FactoryDataTable));
}

}  // namespace

BOOL DllMain(void* module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        FactoryComponentsEnabled = true;
        CKapFactoryData::EnableFactoryComponents(module, FactoryDataTable, std::size(FactoryDataTable));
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
