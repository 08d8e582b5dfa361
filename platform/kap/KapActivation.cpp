/*
 * Turns a program or class identifier into a live object by way of the registry store and the
 * module file named there. Creation goes through KapGetClassObject, which finds the path, loads
 * the module and calls its export. Modules are kept in one process-wide table, guarded by a mutex,
 * that loading fills and KapFreeUnusedLibraries empties. Failures inside are thrown as KapResult
 * and leave the HRESULT functions through KapGuard.
 */
#include "kap/KapActivation.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "com/Registry.h"
#include "kap/KapComPtr.h"
#include "kap/KapFormat.h"
#include "kap/KapGuard.h"

namespace {

using DllGetClassObjectProc = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowProc = HRESULT (*)();

// Holds one dlopen handle per path, so a single dlclose balances it.
struct LoadedModules {
    std::mutex mutex;
    std::map<std::string, void*> libraries;  // by module path
};

LoadedModules& Loaded() {
    static LoadedModules loaded;
    return loaded;
}

void* LoadRegisteredModule(const std::string& path) {
    LoadedModules& loaded = Loaded();
    // The lock spans lookup, load and insertion, so two threads asking for the same path cannot
    // both load it.
    std::lock_guard lock(loaded.mutex);
    if (const auto found = loaded.libraries.find(path); found != loaded.libraries.end()) return found->second;
    void* library = KapLoadModuleFile(path.c_str());
    try {
        loaded.libraries.emplace(path, library);
    } catch (...) {
        // Without a table entry nothing would ever close this handle, so the load is undone before
        // the exception goes on.
        dlclose(library);
        throw;
    }
    return library;
}

}  // namespace

void* KapLoadModuleFile(const char* path) {
    CheckNullDereference(path);
    // RTLD_NOW makes an unresolved symbol fail here and not in a later call; RTLD_LOCAL keeps the
    // modules' equally named exports, such as DllGetClassObject, apart.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) throw KapResult(E_FAIL, KapFormat("Unable to load module\n %1.") << dlerror());
    return library;
}

void* KapModuleExport(void* library, const char* name, const char* path) {
    void* function = dlsym(library, name);
    if (!function) throw KapResult(E_FAIL, KapFormat("No %1 in module\n %2.") << name << (path ? path : ""));
    return function;
}

HRESULT KapCLSIDFromProgID(const char* progId, CLSID* clsid) {
    return KapGuard([&] {
        if (!progId || !clsid) return E_POINTER;
        *clsid = GUID_NULL;
        const auto values = RegistryRead(std::string("ProgID/") + progId);
        // A missing entry, a missing "clsid" value and one that does not parse all end as "not
        // registered", with *clsid left at GUID_NULL.
        const auto found = values && values->count("clsid") ? GuidFromString(values->at("clsid")) : std::nullopt;
        if (!found)
            throw KapResult(REGDB_E_CLASSNOTREG, KapFormat("Program identifier %1 is not registered.") << progId);
        *clsid = *found;
        return S_OK;
    });
}

HRESULT KapGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return KapGuard([&] {
        if (!object) return E_POINTER;
        *object = nullptr;
        const auto values = RegistryRead("CLSID/" + GuidToString(clsid));
        if (!values || !values->count("module") || values->at("module").empty())
            throw KapResult(REGDB_E_CLASSNOTREG, KapFormat("Class %1 is not registered.") << GuidToString(clsid));
        const std::string& path = values->at("module");
        void* library = LoadRegisteredModule(path);
        const auto getClassObject =
            reinterpret_cast<DllGetClassObjectProc>(KapModuleExport(library, "DllGetClassObject", path.c_str()));
        return getClassObject(clsid, iid, object);
    });
}

HRESULT KapCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) {
    return KapGuard([&] {
        if (!object) return E_POINTER;
        *object = nullptr;
        KapComPtr<IClassFactory> factory;
        // The factory serves this one creation; the smart pointer drops it on every way out,
        // including a throw.
        KapCheck(KapGetClassObject(clsid, IID_IClassFactory, factory.OutObject()));
        return factory->CreateInstance(outer, iid, object);
    });
}

std::size_t KapFreeUnusedLibraries() {
    LoadedModules& loaded = Loaded();
    std::lock_guard lock(loaded.mutex);
    // Erasing yields the next iterator, so only the other branch advances. With two modules
    // answering S_OK and S_FALSE, the first is closed and the result is 1.
    for (auto module = loaded.libraries.begin(); module != loaded.libraries.end();) {
        const auto canUnloadNow = reinterpret_cast<DllCanUnloadNowProc>(dlsym(module->second, "DllCanUnloadNow"));
        // A module without the export cannot be asked, so it stays loaded.
        if (canUnloadNow && canUnloadNow() == S_OK) {
            dlclose(module->second);
            module = loaded.libraries.erase(module);
        } else {
            ++module;
        }
    }
    return loaded.libraries.size();
}
