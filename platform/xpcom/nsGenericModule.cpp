#include <new>

#include "com/LockCount.h"
#include "com/SimpleObject.h"
#include "kap/KapComPtr.h"
#include "xpcom/nsModule.h"

namespace {

// Declared early because the factory holds a pointer to the module; the factory members that use
// the module are defined below, once its class is complete.
class GenericModule;

// The class object of one module entry: every instance comes from the entry's constructor.
class GenericFactory final : public SimpleObject<GenericFactory, nsIFactory> {
public:
    GenericFactory(GenericModule* module, const nsModuleComponentInfo& entry);
    static bool Answers(REFIID iid) { return iid == IID_nsIFactory; }
    void* Face(REFIID) { return static_cast<nsIFactory*>(this); }

    nsresult CreateInstance(nsISupports* outer, REFNSIID iid, void** result) override {
        if (!result) return NS_ERROR_NULL_POINTER;
        *result = nullptr;
        // Called without a null check: NS_NewGenericModule2 refuses a table in which an entry
        // lacks its constructor. Aggregation is left to the constructor, which receives `outer` as
        // it came.
        return m_constructor(outer, iid, result);
    }
    nsresult LockFactory(bool lock) override;

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~GenericFactory() {
        if (m_destructor) m_destructor();
    }

    KapComPtr<GenericModule> m_module;
    NSConstructorProcPtr m_constructor;
    NSFactoryDestructorProcPtr m_destructor;
};

// Counts as a class object of the library that made it; each factory keeps its module, so holding either
// keeps the library loaded.
class GenericModule final : public SimpleObject<GenericModule, nsIModule> {
public:
    GenericModule(const nsModuleInfo* info, KapModule& owner) noexcept : m_info(info), m_owner(owner) {
        m_owner.ClassObjectCreated();
    }
    static bool Answers(REFIID iid) { return iid == IID_nsIModule; }
    void* Face(REFIID) { return static_cast<nsIModule*>(this); }

    // Kept apart from the C++ constructor so that a failing mCtor can be reported as a result
    // code. A table without mCtor counts as constructed.
    nsresult Construct() {
        if (m_info->mCtor) {
            const nsresult rv = m_info->mCtor(m_info);
            if (NS_FAILED(rv)) return rv;
        }
        m_constructed = true;
        return NS_OK;
    }

    nsresult GetClassObject(nsIComponentManager*, REFNSIID cid, REFNSIID iid, void** result) override {
        if (!result) return NS_ERROR_NULL_POINTER;
        *result = nullptr;
        for (std::uint32_t i = 0; i < m_info->mCount; ++i) {
            // The first entry with the class id wins. Each call makes a new factory, and the local
            // pointer releases it if QueryInterface refuses the interface.
            if (m_info->mComponents[i].mCID != cid) continue;
            KapComPtr<nsIFactory> factory;
            const nsresult rv = MakeFactory(m_info->mComponents[i], factory.Out());
            return NS_FAILED(rv) ? rv : factory->QueryInterface(iid, result);
        }
        return NS_ERROR_FACTORY_NOT_REGISTERED;
    }

    nsresult RegisterSelf(nsIComponentManager* manager, nsIFile* location, const char* loaderString,
                          const char* type) override {
        if (!manager) return NS_ERROR_NULL_POINTER;
        // Stops at the first failure and undoes nothing: if the second of three entries fails, the
        // first stays registered and the third is not touched.
        for (std::uint32_t i = 0; i < m_info->mCount; ++i) {
            const nsModuleComponentInfo& entry = m_info->mComponents[i];
            // The entry's own hook runs before its factory is registered, and its failure keeps
            // that factory from being registered.
            if (entry.mRegisterSelfProc) {
                const nsresult rv = entry.mRegisterSelfProc(manager, location, loaderString, type, &entry);
                if (NS_FAILED(rv)) return rv;
            }
            KapComPtr<nsIFactory> factory;
            nsresult rv = MakeFactory(entry, factory.Out());
            if (NS_SUCCEEDED(rv))
                rv = manager->RegisterFactory(entry.mCID, entry.mDescription, entry.mContractID, factory.Get());
            if (NS_FAILED(rv)) return rv;
        }
        return NS_OK;
    }

    nsresult UnregisterSelf(nsIComponentManager* manager, nsIFile* location, const char* loaderString) override {
        if (!manager) return NS_ERROR_NULL_POINTER;
        for (std::uint32_t i = 0; i < m_info->mCount; ++i) {
            const nsModuleComponentInfo& entry = m_info->mComponents[i];
            if (entry.mUnregisterSelfProc) {
                const nsresult rv = entry.mUnregisterSelfProc(manager, location, loaderString, &entry);
                if (NS_FAILED(rv)) return rv;
            }
            // Null means whichever factory is registered, as this module keeps no pointer to the
            // one it gave the manager. An entry that is not registered is no error, so this also
            // works after a registration that stopped half-way.
            const nsresult rv = manager->UnregisterFactory(entry.mCID, nullptr);
            if (NS_FAILED(rv) && rv != NS_ERROR_FACTORY_NOT_REGISTERED) return rv;
        }
        return NS_OK;
    }

    // Objects made by the module are not tracked here: a host that still holds some keeps the library.
    nsresult CanUnload(nsIComponentManager*, bool* result) override {
        if (!result) return NS_ERROR_NULL_POINTER;
        *result = !m_locks.Locked();
        return NS_OK;
    }

    // Locks from all factories of the module meet in this one count, so a lock taken through one
    // factory makes CanUnload answer false for the whole module.
    nsresult Lock(bool lock) { return m_locks.Change(lock); }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~GenericModule() {
        if (m_constructed && m_info->mDtor) m_info->mDtor(m_info);
        m_owner.ClassObjectDestroyed();
    }

    // The new factory's first reference passes to the caller through the out-pointer.
    nsresult MakeFactory(const nsModuleComponentInfo& entry, nsIFactory** factory) {
        *factory = new (std::nothrow) GenericFactory(this, entry);
        return *factory ? NS_OK : NS_ERROR_OUT_OF_MEMORY;
    }

    const nsModuleInfo* m_info;
    KapModule& m_owner;
    bool m_constructed = false;
    LockCount m_locks;
};

GenericFactory::GenericFactory(GenericModule* module, const nsModuleComponentInfo& entry)
    : m_module(module), m_constructor(entry.mConstructor), m_destructor(entry.mFactoryDestructor) {}

nsresult GenericFactory::LockFactory(bool lock) { return m_module->Lock(lock); }

}  // namespace

nsresult NS_NewGenericModule2(const nsModuleInfo* info, nsIModule** result, KapModule& owner) {
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = nullptr;
    if (!info) return NS_ERROR_NULL_POINTER;
    // An empty table may have a null mComponents: a count of 0 with null passes, a count of 2 with
    // null is refused.
    if (info->mVersion != NS_MODULEINFO_VERSION || (info->mCount > 0 && !info->mComponents))
        return NS_ERROR_INVALID_ARG;
    for (std::uint32_t i = 0; i < info->mCount; ++i)
        if (!info->mComponents[i].mConstructor) return NS_ERROR_INVALID_ARG;
    auto* module = new (std::nothrow) GenericModule(info, owner);
    if (!module) return NS_ERROR_OUT_OF_MEMORY;
    const nsresult rv = module->Construct();
    if (NS_FAILED(rv)) {
        // Drops the only reference and so destroys the module. m_constructed is still false, so
        // mDtor is skipped, but the owner's count is still taken back.
        module->Release();
        return rv;
    }
    *result = module;
    return NS_OK;
}
