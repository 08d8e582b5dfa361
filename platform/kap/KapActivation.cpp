#include "kap/KapActivation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kap/KapComPtr.h"
#include "kap/KapFormat.h"
#include "kap/KapGuard.h"
#include "registry/Registry.h"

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
    std::lock_guard lock(loaded.mutex);
    if (const auto found = loaded.libraries.find(path); found != loaded.libraries.end()) return found->second;
    void* library = KapLoadNamedModuleFile(path.c_str());
    try {
        loaded.libraries.emplace(path, library);
    } catch (...) {
        KapUnloadModule(library);
        throw;
    }
    return library;
}

// The descriptors that loaded modules were loaded through, kept open while the loader still has an object
// by that descriptor's name, so that the name keeps leading to the module's file.
struct ModuleDescriptors {
    struct Held {
        UniqueFd fd;
        bool loading;  // being loaded through right now: the loader does not know its name yet
    };
    std::mutex mutex;
    std::vector<Held> held;
};

ModuleDescriptors& Descriptors() {
    static ModuleDescriptors& descriptors = *new ModuleDescriptors;  // modules may unload during exit
    return descriptors;
}

std::string DescriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether the loader has an object of this name. It takes a known name for that object without opening
// anything, so a descriptor's name that a module loaded earlier still goes by must not be used again.
bool LoaderHas(const std::string& name) {
    struct Search {
        const std::string* name;
        bool found;
    } search{&name, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* wanted = static_cast<Search*>(data);
            wanted->found = info->dlpi_name && *wanted->name == info->dlpi_name;
            return wanted->found ? 1 : 0;
        },
        &search);
    return search.found;
}

// The module path of the class's entry; empty when the class has no entry or the entry names no module.
std::string RegisteredModulePath(REFCLSID clsid) {
    const auto values = RegistryRead("CLSID/" + GuidToString(clsid));
    if (!values) return {};
    const auto module = values->find("module");
    return module == values->end() ? std::string() : module->second;
}

void DropUnusedDescriptors() {
    ModuleDescriptors& descriptors = Descriptors();
    std::lock_guard lock(descriptors.mutex);
    std::erase_if(descriptors.held, [](const ModuleDescriptors::Held& held) {
        return !held.loading && !LoaderHas(DescriptorName(held.fd.Get()));
    });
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

void* KapLoadNamedModuleFile(const char* path) {
    CheckNullDereference(path);
    RegistryNamedFile file = RegistryOpenNamedFile(path);
    if (file.refused) throw KapResult(E_FAIL, KapFormat("Refusing module\n %1: %2.") << path << file.why);
    if (!file.fd) throw KapResult(E_FAIL, KapFormat("Unable to load module\n %1: %2.") << path << file.why);
    return KapLoadModuleDescriptor(std::move(file.fd), path);
}

void* KapLoadModuleDescriptor(UniqueFd checked, const char* path) {
    CheckNullDereference(path);
    if (!checked) throw KapResult(E_FAIL, KapFormat("Unable to load module\n %1: no open file.") << path);
    while (LoaderHas(DescriptorName(checked.Get()))) {
        UniqueFd other(fcntl(checked.Get(), F_DUPFD_CLOEXEC, checked.Get() + 1));
        if (!other)
            throw KapResult(E_FAIL, KapFormat("Unable to load module\n %1: %2.") << path << std::strerror(errno));
        checked = std::move(other);
    }
    const std::string name = DescriptorName(checked.Get());
    // The name must lead to this very file; without /proc it leads nowhere, and nothing is loaded by the
    // module's path instead.
    struct stat opened {};
    struct stat reached {};
    if (fstat(checked.Get(), &opened) != 0 || stat(name.c_str(), &reached) != 0 || opened.st_dev != reached.st_dev ||
        opened.st_ino != reached.st_ino)
        throw KapResult(E_FAIL, KapFormat("Unable to load module\n %1: its checked descriptor cannot be reached as "
                                          "%2 (is /proc mounted?).")
                                    << path << name);
    // Held before the load, so that nothing can fail between the load and keeping the descriptor.
    ModuleDescriptors& descriptors = Descriptors();
    const int fd = checked.Get();
    {
        std::lock_guard lock(descriptors.mutex);
        descriptors.held.push_back({std::move(checked), true});
    }
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string error;
    if (!library) {
        const char* text = dlerror();
        error = text ? text : "dlopen failed";
    }
    {
        std::lock_guard lock(descriptors.mutex);
        for (ModuleDescriptors::Held& held : descriptors.held)
            if (held.fd.Get() == fd) held.loading = false;
    }
    // Closed unless the loader now has an object by its name; a module already loaded from the same file is
    // given again and keeps the name it had.
    DropUnusedDescriptors();
    if (!library) throw KapResult(E_FAIL, KapFormat("Unable to load module\n %1: %2.") << path << error);
    return library;
}

int KapUnloadModule(void* library) {
    const int result = dlclose(library);
    DropUnusedDescriptors();
    return result;
}

void* KapModuleExport(void* library, const char* name, const char* path) {
    void* function = dlsym(library, name);
    if (!function) throw KapResult(E_FAIL, KapFormat("No %1 in module\n %2.") << name << (path ? path : ""));
    return function;
}

KapLookupStep KapLookUpProgID(const char* progId, KapRegisteredClass* found) {
    CheckNullDereference(progId);
    CheckNullDereference(found);
    *found = KapRegisteredClass();
    const auto values = RegistryRead(std::string("ProgID/") + progId);
    if (!values || !values->contains("clsid")) return KapLookupStep::ProgIdNotRegistered;
    found->clsidText = values->at("clsid");
    const std::optional<GUID> clsid = GuidFromString(found->clsidText);
    if (!clsid) return KapLookupStep::MalformedClassId;
    found->clsid = *clsid;
    found->modulePath = RegisteredModulePath(*clsid);
    return found->modulePath.empty() ? KapLookupStep::ClassNotRegistered : KapLookupStep::Found;
}

HRESULT KapCLSIDFromProgID(const char* progId, CLSID* clsid) {
    return KapGuard([&] {
        if (!progId || !clsid) return E_POINTER;
        *clsid = GUID_NULL;
        // The class alone is asked for: whether it is registered is for whoever creates it.
        KapRegisteredClass found;
        const KapLookupStep step = KapLookUpProgID(progId, &found);
        if (step == KapLookupStep::ProgIdNotRegistered || step == KapLookupStep::MalformedClassId)
            throw KapResult(REGDB_E_CLASSNOTREG, KapFormat("Program identifier %1 is not registered.") << progId);
        *clsid = found.clsid;
        return S_OK;
    });
}

HRESULT KapGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return KapGuard([&] {
        if (!object) return E_POINTER;
        *object = nullptr;
        const std::string path = RegisteredModulePath(clsid);
        if (path.empty())
            throw KapResult(REGDB_E_CLASSNOTREG, KapFormat("Class %1 is not registered.") << GuidToString(clsid));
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
        KapThrowIfFailed(KapGetClassObject(clsid, IID_IClassFactory, factory.OutObject()));
        return factory->CreateInstance(outer, iid, object);
    });
}

std::size_t KapFreeUnusedLibraries() {
    LoadedModules& loaded = Loaded();
    std::lock_guard lock(loaded.mutex);
    for (auto module = loaded.libraries.begin(); module != loaded.libraries.end();) {
        const auto canUnloadNow = reinterpret_cast<DllCanUnloadNowProc>(dlsym(module->second, "DllCanUnloadNow"));
        if (canUnloadNow && canUnloadNow() == S_OK) {
            KapUnloadModule(module->second);
            module = loaded.libraries.erase(module);
        } else {
            ++module;
        }
    }
    return loaded.libraries.size();
}
