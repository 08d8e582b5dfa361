/*
 * Makes one class creatable through the module's class-object exports: loading the library hands a
 * one-entry factory table to CKapFactoryData, the exports forward to its static functions, and
 * unloading withdraws the table.
 */
#include "module/second/SecondComponent.h"

#include <dlfcn.h>

#include "kap/CKapFactoryData.h"
#include "kap/CKapUnknown.h"
#include "kap/KapGuard.h"

#define LX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class SecondComponent final : public CKapUnknown {
    ~SecondComponent() override = default;  // only the last Release deletes it
};

HRESULT CreateSecondComponent(CKapUnknown** object) {
    return KapGuard(CLSID_LXSecondComponent, GUID_NULL, [&] {
        *object = new SecondComponent;
        return S_OK;
    });
}

// Constant initialisation has the table filled in before OnLoad runs, whatever order the load-time
// constructors take.
constinit CKapFactoryData FactoryTable[1] = {{
    &CLSID_LXSecondComponent,
    CreateSecondComponent,
    "Second test component",
    "LXTest.SecondComponent.1",
    kSecondComponentProgId,
    nullptr,
}};

__attribute__((constructor)) void OnLoad() {
    // dladdr finds the base address of the library that holds the table; if it fails, null is
    // passed instead.
    Dl_info info{};
    CKapFactoryData::EnableFactoryComponents(dladdr(FactoryTable, &info) ? info.dli_fbase : nullptr, FactoryTable, 1);
}

__attribute__((destructor)) void OnUnload() { CKapFactoryData::DisableFactoryComponents(FactoryTable); }

}  // namespace

LX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return CKapFactoryData::GetClassObject(clsid, iid, object);
}

LX_EXPORT HRESULT DllCanUnloadNow() { return CKapFactoryData::CanUnloadNow(); }

LX_EXPORT HRESULT DllRegisterServer() { return CKapFactoryData::RegisterAll(); }

LX_EXPORT HRESULT DllUnregisterServer() { return CKapFactoryData::UnregisterAll(); }
