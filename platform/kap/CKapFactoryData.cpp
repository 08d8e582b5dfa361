#include "kap/CKapFactoryData.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "com/SimpleObject.h"
#include "kap/CKapUnknown.h"
#include "kap/KapFormat.h"
#include "kap/KapGuard.h"
#include "osk/OskExports.h"
#include "osk/OskLibraryFile.h"
#include "registry/Registry.h"

namespace fs = std::filesystem;

namespace {

// `table` points to the module's own records, which are not copied, and its address is the key
// that identifies the entry. `handovers` starts at 1 and grows each time the same table is handed
// over again, so a user of FindHandover can notice a repeat.
struct HandedTable {
    void* module;
    const CKapFactoryData* table;
    int count;
    int handovers;
    KapModule* owner;
};

struct FactoryRegistry {
    std::mutex mutex;
    std::vector<HandedTable> tables;  // in the order handed over, every module's
};

// Never destroyed: at exit a module's unload hook drops its table after this library's statics are gone.
FactoryRegistry& Registry() {
    static FactoryRegistry* registry = new FactoryRegistry;
    return *registry;
}

// The tables of `owner`.
std::vector<HandedTable> Snapshot(const KapModule& owner) {
    FactoryRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    // Copies are returned so that the file lookups and registry writes that follow run without the
    // lock.
    std::vector<HandedTable> tables;
    for (const HandedTable& table : registry.tables)
        if (table.owner == &owner) tables.push_back(table);
    return tables;
}

// The latest handed-over record of `clsid` that can create objects, and its table, among the tables of
// `owner` (of every module when null). The caller holds the registry's lock.
std::pair<const CKapFactoryData*, HandedTable*> FindRecordLocked(FactoryRegistry& registry, REFCLSID clsid,
                                                                 const KapModule* owner) {
    // Walks backwards so that the table added last wins when two tables hold the same class;
    // within one table the first matching record wins.
    for (auto table = registry.tables.rbegin(); table != registry.tables.rend(); ++table) {
        if (owner && table->owner != owner) continue;
        for (int i = 0; i < table->count; ++i) {
            const CKapFactoryData& record = table->table[i];
            if (record.ClassId && *record.ClassId == clsid && record.Creator) return {&record, &*table};
        }
    }
    return {nullptr, nullptr};
}

class ClassFactory final : public SimpleObject<ClassFactory, IClassFactory> {
public:
    ClassFactory(const CKapFactoryData& record, KapModule& module) noexcept : m_record(record), m_module(module) {
        m_module.ClassObjectCreated();
    }
    static bool Answers(REFIID iid) { return iid == IID_IClassFactory; }
    void* Face(REFIID) { return static_cast<IClassFactory*>(this); }

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        return KapGuard(GUID_NULL, IID_IClassFactory, [&] {
            if (!object) return E_POINTER;
            *object = nullptr;
            // An aggregated object is reachable only through its inner unknown, which the outer one keeps.
            if (outer && iid != IID_IUnknown) throw KapResult::Failure(CLASS_E_NOAGGREGATION);
            KapConstructObject(m_record.Creator, outer, iid, object);
            return S_OK;
        });
    }

    HRESULT LockServer(BOOL lock) override { return m_module.ServerLocks().Change(lock != 0); }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~ClassFactory() { m_module.ClassObjectDestroyed(); }

    const CKapFactoryData& m_record;
    KapModule& m_module;
};

// The absolute path of the file holding `address`.
fs::path ModuleFile(const void* address) {
    Dl_info info{};
    char resolved[PATH_MAX];
    // dladdr names the loaded file that contains the address, and realpath makes that name
    // absolute and resolves links, so it can be compared as text with a stored module value. On
    // failure the path is empty, which ForEachRecord turns into an exception.
    if (!dladdr(address, &info) || !info.dli_fname || !realpath(info.dli_fname, resolved)) return {};
    return resolved;
}

// Without a module pointer the table's own address is used, which relies on the table being static
// data of that module.
fs::path ModuleFileOf(const HandedTable& table) { return ModuleFile(table.module ? table.module : table.table); }

struct Entry {
    std::string key;
    RegistryValues values;
    HRESULT failure;  // what a write failure reports
};

// A module or type library file that lookups would refuse to load is not registered: the entry would only
// be ignored later, or, were the file replaced by someone else, would lead to their code.
void CheckNamedFile(const fs::path& file, HRESULT failure) {
    const RegistryNamedFile opened = RegistryOpenNamedFile(file.string());
    if (opened.refused) throw KapResult(failure, "refusing " + file.string() + ": " + opened.why);
    if (!opened.fd) throw KapResult(failure, "cannot read " + file.string() + ": " + opened.why);
}

void AddRecordEntries(const CKapFactoryData& record, const fs::path& module, std::vector<Entry>& entries) {
    CheckNamedFile(module, SELFREG_E_CLASS);
    const std::string clsid = GuidToString(*record.ClassId);
    RegistryValues classValues{{"module", module.string()}};
    if (record.ClassDescription) classValues["description"] = record.ClassDescription;
    const std::pair<const char*, const char*> progIds[] = {{"progid", record.ProgId},
                                                           {"versionedprogid", record.VersionedProgId}};
    for (const auto& [name, progId] : progIds) {
        if (!progId || !*progId) continue;
        classValues[name] = progId;
        entries.push_back({std::string("ProgID/") + progId, {{"clsid", clsid}}, SELFREG_E_CLASS});
    }
    if (record.TypeLibraryId) {
        const std::string libid = GuidToString(*record.TypeLibraryId);
        classValues["typelib"] = libid;
        const auto library = OskFindLibraryFile(module.parent_path(), *record.TypeLibraryId);
        if (!library)
            throw KapResult(SELFREG_E_TYPELIB, KapFormat("Type library %1 not found beside the module\n %2.")
                                                   << libid << module.string());
        CheckNamedFile(library->path, SELFREG_E_TYPELIB);
        const OskLibrary& description = library->library;
        entries.push_back(
            {OskExports::TypeLibRegistryKey(description.id, description.majorVersion, description.minorVersion),
             {{"name", description.name}, {"path", library->path.string()}},
             SELFREG_E_TYPELIB});
    }
    entries.push_back({"CLSID/" + clsid, std::move(classValues), SELFREG_E_CLASS});
}

// Removes `key` from the store registration writes. An entry found only in the package store stays, since
// only the package manager changes that store; it is added to `left`.
void Remove(const std::string& key, std::vector<std::string>& left) {
    const HRESULT hr = RegistryRemove(key);
    if (FAILED(hr)) throw KapResult(SELFREG_E_CLASS, KapFormat("Unable to remove the registry entry %1.") << key);
    if (hr == S_FALSE && RegistryPackageHolds(key)) left.push_back(key);
}

// Leaves what another module has registered for the class since: its class entry and program identifiers.
void RemoveRecordEntries(const CKapFactoryData& record, const fs::path& module, std::vector<std::string>& left) {
    const std::string clsid = GuidToString(*record.ClassId);
    const std::string classKey = "CLSID/" + clsid;
    const auto classValues = RegistryRead(classKey);
    if (!classValues || (classValues->count("module") && classValues->at("module") == module.string())) {
        for (const char* progId : {record.ProgId, record.VersionedProgId}) {
            if (!progId || !*progId) continue;
            const std::string key = std::string("ProgID/") + progId;
            const auto values = RegistryRead(key);
            if (values && values->count("clsid") && GuidFromString(values->at("clsid")) == *record.ClassId)
                Remove(key, left);
        }
        if (classValues) Remove(classKey, left);
    }
    if (record.TypeLibraryId) {
        // Every version registered for the library from a file beside this module, in the store registration
        // writes and in the package store.
        const std::string libraryKey = "TypeLib/" + GuidToString(*record.TypeLibraryId);
        std::vector<std::string> versions;
        for (const fs::path& store : {RegistryFolder(), RegistryPackageFolder()}) {
            std::error_code error;
            for (fs::directory_iterator entry(store / libraryKey, error), end; !error && entry != end;
                 entry.increment(error))
                if (const std::string version = entry->path().filename().string();
                    std::find(versions.begin(), versions.end(), version) == versions.end())
                    versions.push_back(version);
        }
        for (const std::string& version : versions) {
            const std::string key = libraryKey + "/" + version;
            const auto values = RegistryRead(key);
            if (values && values->count("path") && fs::path(values->at("path")).parent_path() == module.parent_path())
                Remove(key, left);
        }
    }
}

template <class PerRecord>
void ForEachRecord(const KapModule& owner, PerRecord&& perRecord) {
    for (const HandedTable& table : Snapshot(owner)) {
        const fs::path module = ModuleFileOf(table);
        for (int i = 0; i < table.count; ++i) {
            const CKapFactoryData& record = table.table[i];
            if (!record.ClassId) continue;
            if (module.empty())
                throw KapResult(SELFREG_E_CLASS, KapFormat("Unable to find the module file of class %1.")
                                                     << GuidToString(*record.ClassId));
            perRecord(record, module);
        }
    }
}

}  // namespace

void CKapFactoryData::EnableFactoryComponents(void* module, const CKapFactoryData* table, int count,
                                              KapModule& owner) noexcept {
    if (!table || count <= 0) return;
    FactoryRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (HandedTable& handed : registry.tables) {
        // A table handed over again is updated in place and not added twice. It keeps its
        // position, so the order in which FindRecordLocked searches doesn't change.
        if (handed.table == table) {
            handed.module = module;
            handed.owner = &owner;
            ++handed.handovers;
            return;
        }
    }
    // The function is noexcept, so an exception that escaped from push_back would end the process.
    try {
        registry.tables.push_back({module, table, count, 1, &owner});
    } catch (const std::bad_alloc&) {
        // Out of memory at load: the module's classes are simply not available.
    }
}

void CKapFactoryData::DisableFactoryComponents(const CKapFactoryData* table) noexcept {
    FactoryRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    // One call removes the table however often it was handed over; a table that isn't listed
    // changes nothing.
    std::erase_if(registry.tables, [&](const HandedTable& handed) { return handed.table == table; });
}

std::optional<CKapFactoryData::Handover> CKapFactoryData::FindHandover(REFCLSID clsid) {
    FactoryRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    const auto [record, table] = FindRecordLocked(registry, clsid, nullptr);
    if (!record) return std::nullopt;
    // The values are copied out while the lock is held, because `table` points into the vector and
    // a later handover may move its elements.
    return Handover{table->module, table->handovers};
}

HRESULT CKapFactoryData::GetClassObject(REFCLSID clsid, REFIID iid, void** object, KapModule& owner) {
    return KapGuard([&] {
        if (!object) return E_POINTER;
        *object = nullptr;
        const CKapFactoryData* record = nullptr;
        {
            FactoryRegistry& registry = Registry();
            std::lock_guard lock(registry.mutex);
            record = FindRecordLocked(registry, clsid, &owner).first;
        }
        if (!record) throw KapResult::Failure(CLASS_E_CLASSNOTAVAILABLE);
        auto* factory = new ClassFactory(*record, owner);
        const HRESULT hr = factory->QueryInterface(iid, object);
        factory->Release();
        return hr;
    });
}

HRESULT CKapFactoryData::CanUnloadNow(KapModule& owner) { return owner.CanUnload() ? S_OK : S_FALSE; }

HRESULT CKapFactoryData::RegisterAll(KapModule& owner) {
    return KapGuard([&] {
        // Everything is worked out before the first write, so a missing type library leaves no entry behind.
        std::vector<Entry> entries;
        ForEachRecord(owner, [&](const CKapFactoryData& record, const fs::path& module) {
            AddRecordEntries(record, module, entries);
        });
        for (const Entry& entry : entries) {
            std::string failure;
            // The code comes from the entry, so the caller can tell a failed type library entry
            // (SELFREG_E_TYPELIB) from a failed class or program identifier entry
            // (SELFREG_E_CLASS).
            if (FAILED(RegistryWrite(entry.key, entry.values, &failure))) throw KapResult(entry.failure, failure);
        }
        return S_OK;
    });
}

HRESULT CKapFactoryData::UnregisterAll(KapModule& owner) {
    return KapGuard([&] {
        std::vector<std::string> left;
        ForEachRecord(owner, [&](const CKapFactoryData& record, const fs::path& module) {
            RemoveRecordEntries(record, module, left);
        });
        if (!left.empty()) {
            std::string keys;
            for (const std::string& key : left) keys += (keys.empty() ? "" : ", ") + key;
            throw KapResult(SELFREG_E_CLASS, "left in the package store " + RegistryPackageFolder().string() +
                                                 ", which only the package manager changes: " + keys);
        }
        return S_OK;
    });
}

void KapConstructObject(KapCreatorFunction creator, IUnknown* outer, REFIID iid, void** object) {
    if (!creator) throw KapResult::Failure(E_POINTER);
    CKapUnknown* created = nullptr;
    KapThrowIfFailedStandard(creator(&created));
    CheckNullDereference(created);
    if (outer) created->SetOuterUnknown(outer);
    // Each failure is described before the release, which may run code that leaves error info of its own.
    const auto fail = [&](const KapResult& failure) {
        created->DelegatedRelease();
        throw failure;
    };
    HRESULT hr = created->FinalConstruct();
    if (FAILED(hr)) fail(KapResult::FromErrorInfo(hr));
    if (hr != S_OK) KapResult::SetLastError(hr);
    hr = created->DelegatedQueryInterface(iid, object);
    if (FAILED(hr)) fail(KapResult::Failure(hr));
    if (hr != S_OK) KapResult::SetLastError(KapResult(hr, KapResult::StandardText(hr)));
    created->DelegatedRelease();
}
