// The module's exported surface: exactly these six plain C symbols (exports.map hides everything else),
// and the load and unload hooks through which the loader's process attach and detach reach DllMain.
#include <dlfcn.h>

#include "CommunicationManager/ModuleEntry.h"
#include "CommunicationManager/export/MessageStrings.h"

#define LX_EXPORT extern "C" __attribute__((visibility("default")))

LX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return ModuleGetClassObject(clsid, iid, object);
}

LX_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

LX_EXPORT HRESULT DllRegisterServer() { return ModuleRegisterServer(); }

LX_EXPORT HRESULT DllUnregisterServer() { return ModuleUnregisterServer(); }

LX_EXPORT const char* ID2MessageString(std::int32_t id) { return MessageStringFor(id); }

LX_EXPORT nsresult NSGetModule(nsIComponentManager* manager, nsIFile* location, nsIModule** result) {
    return ModuleGetModule(manager, location, result);
}

namespace {

// The module handle is the library's load address, which the framework resolves back to the file.
void* ThisModule() {
    Dl_info info{};
    return dladdr(FactoryDataTable, &info) ? info.dli_fbase : nullptr;
}

__attribute__((constructor)) void OnLoad() { DllMain(ThisModule(), DLL_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void OnUnload() { DllMain(ThisModule(), DLL_PROCESS_DETACH, nullptr); }

}  // namespace
