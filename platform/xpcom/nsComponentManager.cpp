#include "xpcom/nsComponentManager.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "com/SimpleObject.h"
#include "kap/KapActivation.h"
#include "kap/KapComPtr.h"
#include "kap/KapGuard.h"
#include "xpcom/nsModule.h"

namespace {

class LocalFile final : public SimpleObject<LocalFile, nsIFile> {
public:
    explicit LocalFile(std::string path) : m_path(std::move(path)) {}
    static bool Answers(REFIID iid) { return iid == IID_nsIFile; }
    void* Face(REFIID) { return static_cast<nsIFile*>(this); }

    // The caller borrows the pointer: it points into m_path, which does not change after
    // construction, so it stays valid as long as this object lives.
    nsresult GetNativePath(const char** path) override {
        if (!path) return NS_ERROR_NULL_POINTER;
        *path = m_path.c_str();
        return NS_OK;
    }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~LocalFile() = default;

    std::string m_path;
};

class ComponentManager final : public SimpleObject<ComponentManager, nsIComponentManager> {
public:
    ComponentManager() = default;
    static bool Answers(REFIID iid) { return iid == IID_nsIComponentManager; }
    void* Face(REFIID) { return static_cast<nsIComponentManager*>(this); }

    nsresult GetClassObject(REFNSIID cid, REFNSIID iid, void** result) override {
        return Guarded([&] {
            if (!result) return NS_ERROR_NULL_POINTER;
            *result = nullptr;
            // The local pointer holds its own reference, so the factory outlives this call even if
            // another thread unregisters the class meanwhile.
            const KapComPtr<nsIFactory> factory = Find(cid);
            return factory ? factory->QueryInterface(iid, result) : NS_ERROR_FACTORY_NOT_REGISTERED;
        });
    }

    nsresult GetClassObjectByContractID(const char* contractId, REFNSIID iid, void** result) override {
        return Guarded([&] {
            if (!result) return NS_ERROR_NULL_POINTER;
            *result = nullptr;
            const KapComPtr<nsIFactory> factory = Find(contractId);
            return factory ? factory->QueryInterface(iid, result) : NS_ERROR_FACTORY_NOT_REGISTERED;
        });
    }

    // Neither `outer` nor `iid` is examined here: the factory decides whether it supports
    // aggregation and which interfaces it gives.
    nsresult CreateInstance(REFNSIID cid, nsISupports* outer, REFNSIID iid, void** result) override {
        return Guarded([&] {
            if (!result) return NS_ERROR_NULL_POINTER;
            *result = nullptr;
            const KapComPtr<nsIFactory> factory = Find(cid);
            return factory ? factory->CreateInstance(outer, iid, result) : NS_ERROR_FACTORY_NOT_REGISTERED;
        });
    }

    nsresult CreateInstanceByContractID(const char* contractId, nsISupports* outer, REFNSIID iid,
                                        void** result) override {
        return Guarded([&] {
            if (!result) return NS_ERROR_NULL_POINTER;
            *result = nullptr;
            const KapComPtr<nsIFactory> factory = Find(contractId);
            return factory ? factory->CreateInstance(outer, iid, result) : NS_ERROR_FACTORY_NOT_REGISTERED;
        });
    }

    // A second registration of a class id replaces the first. Contract ids lead to the class id
    // and not to the factory, so those registered earlier reach the new factory too, even when
    // this call passes a null contract id.
    nsresult RegisterFactory(REFNSIID cid, const char* className, const char* contractId,
                             nsIFactory* factory) override {
        return Guarded([&] {
            if (!factory) return NS_ERROR_NULL_POINTER;
            // Must stay declared ahead of the guard: locals are destroyed in reverse order, so the
            // mutex is free by the time the old factory is released.
            Registration replaced;  // released after the lock: a factory's release may run module code
            std::lock_guard lock(m_mutex);
            Registration& slot = m_classes[cid];
            replaced = std::move(slot);
            // A std::string must not be built from a null pointer, so a missing name is stored as
            // an empty one.
            slot = Registration{className ? className : "", KapComPtr<nsIFactory>(factory)};
            if (contractId) m_contracts[contractId] = cid;
            return NS_OK;
        });
    }

    nsresult UnregisterFactory(REFNSIID cid, nsIFactory* factory) override {
        return Guarded([&] {
            KapComPtr<nsIFactory> dropped;  // released after the lock, as above
            std::lock_guard lock(m_mutex);
            const auto found = m_classes.find(cid);
            // A null `factory` matches whatever is registered. A non-null one must be the
            // registered object itself, so the holder of a replaced factory cannot remove its
            // successor.
            if (found == m_classes.end() || (factory && found->second.factory.Get() != factory))
                return NS_ERROR_FACTORY_NOT_REGISTERED;
            dropped = found->second.factory;
            m_classes.erase(found);
            // A class may have several contract ids; all of them go with it, so that none leads to
            // a later registration of the same class id by accident.
            std::erase_if(m_contracts, [&](const auto& contract) { return contract.second == cid; });
            return NS_OK;
        });
    }

    nsresult RegisterModuleFile(nsIFile* location) override {
        return Guarded([&] {
            CheckNullDereference(location);
            const char* path = nullptr;
            KapThrowIfFailed(location->GetNativePath(&path));
            CheckNullDereference(path);
            void* library = KapLoadModuleFile(path);
            {
                // Kept from here on: a module that fails half-way may have registered factories already.
                std::lock_guard lock(m_mutex);
                try {
                    m_libraries.push_back(library);
                } catch (...) {
                    dlclose(library);
                    throw;
                }
            }
            const auto getModule = reinterpret_cast<nsGetModuleProc>(KapModuleExport(library, "NSGetModule", path));
            KapComPtr<nsIModule> module;
            KapThrowIfFailed(getModule(this, location, module.Out()));
            std::lock_guard lock(m_mutex);
            m_modules.push_back(module);
            return NS_OK;
        });
    }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~ComponentManager() {
        // The factories and modules run code of the libraries: release them before unloading those.
        m_contracts.clear();
        m_classes.clear();
        m_modules.clear();
        for (auto library = m_libraries.rbegin(); library != m_libraries.rend(); ++library) dlclose(*library);
    }

    struct Registration {
        std::string className;
        KapComPtr<nsIFactory> factory;
    };

    // The interface methods run their bodies through here because the map, string and vector work
    // inside them can throw.
    template <class Body>
    static nsresult Guarded(Body&& body) {
        return KapGuard(GUID_NULL, IID_nsIComponentManager, std::forward<Body>(body));
    }

    // Returns a counted pointer copied under the lock, empty when the class is unknown. A bare
    // pointer could dangle as soon as the lock is gone.
    KapComPtr<nsIFactory> Find(REFNSIID cid) {
        std::lock_guard lock(m_mutex);
        const auto found = m_classes.find(cid);
        return found == m_classes.end() ? KapComPtr<nsIFactory>() : found->second.factory;
    }

    // Two steps, each with its own lock: contract id to class id, then class id to factory. The
    // inner scope must end before the second Find, which locks the same mutex again. A class
    // unregistered between the two gives an empty pointer, as if it had not been found.
    KapComPtr<nsIFactory> Find(const char* contractId) {
        CheckNullDereference(contractId);
        nsCID cid;
        {
            std::lock_guard lock(m_mutex);
            const auto found = m_contracts.find(contractId);
            if (found == m_contracts.end()) return {};
            cid = found->second;
        }
        return Find(cid);
    }

    std::mutex m_mutex;
    std::map<nsCID, Registration, GuidLess> m_classes;
    // Each value should have an entry in m_classes; UnregisterFactory removes both sides under one
    // lock.
    std::map<std::string, nsCID> m_contracts;
    std::vector<KapComPtr<nsIModule>> m_modules;
    // In load order. Entries are added and not removed before the destructor, which closes each
    // one once.
    std::vector<void*> m_libraries;
};

}  // namespace

nsresult NS_NewComponentManager(nsIComponentManager** result) {
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = new (std::nothrow) ComponentManager();
    return *result ? NS_OK : NS_ERROR_OUT_OF_MEMORY;
}

// The path is normalised as text, without following symbolic links, and the file need not exist:
// with /x as the current folder, "a/../b" becomes /x/b.
nsresult NS_NewNativeLocalFile(const char* path, nsIFile** result) {
    return KapGuard(GUID_NULL, IID_nsIFile, [&] {
        if (!result) return NS_ERROR_NULL_POINTER;
        *result = nullptr;
        if (!path || !*path) return NS_ERROR_INVALID_ARG;
        *result = new LocalFile(std::filesystem::absolute(path).lexically_normal().string());
        return NS_OK;
    });
}
