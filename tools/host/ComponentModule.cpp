/*
 * Resolves a program identifier to a class and module path, then loads a module, creates objects
 * from it and unloads it again. The constructor leaves a loaded handle or throws; creation and
 * unloading fetch their entry points from that handle by name at each call. The class-object road
 * keeps nothing between calls, while the XPCOM road keeps a component manager and a module object
 * for later calls. Failures surface as HostFailure, but a module that declines to unload is
 * reported through the returned HRESULT.
 */
#include "host/ComponentModule.h"

#include <dlfcn.h>

#include <utility>

#include "host/HostFailure.h"
#include "kap/KapActivation.h"
#include "kap/KapResult.h"
#include "registry/Registry.h"
#include "xpcom/nsComponentManager.h"
#include "xpcom/nsModule.h"

namespace {

using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFunction = HRESULT (*)();

}  // namespace

// The framework's lookup, with the host's own texts: which store was read, and a malformed entry told from a
// missing one. The host loads the module itself, on either creation road, and unloads it when the module allows.
RegisteredClass LookUpProgId(const std::string& progId) {
    KapRegisteredClass found;
    const KapLookupStep step = KapLookUpProgID(progId.c_str(), &found);
    const std::string context = "Looking up " + progId;
    switch (step) {
        case KapLookupStep::Found: break;
        case KapLookupStep::ProgIdNotRegistered:
            throw HostFailure(context, REGDB_E_CLASSNOTREG,
                              "The program identifier is not registered in " + RegistryFolder().string() + ".");
        case KapLookupStep::MalformedClassId:
            throw HostFailure(context, REGDB_E_CLASSNOTREG,
                              "The program identifier names a malformed class identifier: " + found.clsidText + ".");
        case KapLookupStep::ClassNotRegistered:
            throw HostFailure(context, REGDB_E_CLASSNOTREG,
                              "The class " + GuidToString(found.clsid) + " has no registered module.");
    }
    // Only Found gets here, since the other steps listed above throw.
    return {found.clsid, found.modulePath};
}

ComponentModule::ComponentModule(const std::string& path, ModuleOrigin origin) : m_path(path) {
    if (origin == ModuleOrigin::Registered) {
        try {
            m_handle = KapLoadNamedModuleFile(path.c_str());
        } catch (const KapResult& failure) {
            // Rethrown as HostFailure, so that callers meet one exception type on both loading
            // paths.
            throw HostFailure("Loading " + path, failure.GetHResult(), failure.GetDescription());
        }
    } else {
        // RTLD_NOW makes unresolved symbols fail here rather than at a later call into the module;
        // RTLD_LOCAL keeps its symbols from resolving references in libraries loaded afterwards.
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!m_handle) {
        const char* error = dlerror();
        throw HostFailure("Loading " + path, E_FAIL, error ? error : "dlopen failed.");
    }
    // A library that is no component module is refused here, in one report, and unloaded at once.
    const bool canCreate = dlsym(m_handle, "DllGetClassObject") || dlsym(m_handle, "NSGetModule");
    // One creation export is enough, but DllCanUnloadNow is required because Unload calls it. A
    // module with only NSGetModule and DllCanUnloadNow passes, and Create on the ClassObject road
    // then throws from Export.
    if (!canCreate || !dlsym(m_handle, "DllCanUnloadNow")) {
        // The destructor does not run for an object whose constructor throws, so the handle has to
        // be given back here.
        KapUnloadModule(std::exchange(m_handle, nullptr));
        throw HostFailure("Loading " + path, E_FAIL,
                          "It is not a component module: it does not export DllGetClassObject, NSGetModule and "
                          "DllCanUnloadNow.");
    }
}

ComponentModule::~ComponentModule() {
    if (m_xpcomModule) m_xpcomModule->Release();
    if (m_componentManager) m_componentManager->Release();
}

void* ComponentModule::Export(const char* name) {
    void* symbol = dlsym(m_handle, name);
    if (!symbol) throw HostFailure(std::string("Finding ") + name, E_FAIL, "The module " + m_path + " lacks it.");
    return symbol;
}

void* ComponentModule::Create(CreationRoad road, REFCLSID clsid, REFIID iid) {
    return road == CreationRoad::ClassObject ? CreateThroughClassObject(clsid, iid) : CreateThroughXpcom(clsid, iid);
}

void* ComponentModule::CreateThroughClassObject(REFCLSID clsid, REFIID iid) {
    const auto getClassObject = reinterpret_cast<DllGetClassObjectFunction>(Export("DllGetClassObject"));
    IClassFactory* factory = nullptr;
    CheckCall(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), "DllGetClassObject");
    void* object = nullptr;
    const HRESULT hr = factory->CreateInstance(nullptr, iid, &object);
    // Released before the result is checked, because CheckCall may throw and would leak the
    // factory.
    factory->Release();
    CheckCall(hr, "IClassFactory::CreateInstance");
    return object;
}

void* ComponentModule::CreateThroughXpcom(REFCLSID clsid, REFIID iid) {
    const auto getModule = reinterpret_cast<nsGetModuleProc>(Export("NSGetModule"));
    if (!m_componentManager) CheckCall(NS_NewComponentManager(&m_componentManager), "NS_NewComponentManager");
    // Both objects are made on the first call and reused. If NSGetModule fails, the manager stays
    // for the next attempt or for the destructor.
    if (!m_xpcomModule) {
        nsIFile* location = nullptr;
        CheckCall(NS_NewNativeLocalFile(m_path.c_str(), &location), "NS_NewNativeLocalFile");
        const nsresult rv = getModule(m_componentManager, location, &m_xpcomModule);
        location->Release();
        CheckCall(rv, "NSGetModule");
    }
    void* object = nullptr;
    CheckCall(m_componentManager->CreateInstance(clsid, nullptr, iid, &object), "nsIComponentManager::CreateInstance");
    return object;
}

HRESULT ComponentModule::Unload() {
    // Emptying the members keeps the destructor from releasing them twice, and lets a later XPCOM
    // creation build them anew if the module stays loaded.
    if (nsIModule* module = std::exchange(m_xpcomModule, nullptr)) module->Release();
    if (nsIComponentManager* manager = std::exchange(m_componentManager, nullptr)) manager->Release();
    const auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(Export("DllCanUnloadNow"));
    const HRESULT hr = canUnloadNow();
    // S_FALSE is a success code too, so a SUCCEEDED test would unload a module that is still in
    // use.
    if (hr != S_OK) return hr;
    if (KapUnloadModule(m_handle) != 0) {
        const char* error = dlerror();
        throw HostFailure("Unloading " + m_path, E_FAIL, error ? error : "dlclose failed.");
    }
    m_handle = nullptr;
    return S_OK;
}
