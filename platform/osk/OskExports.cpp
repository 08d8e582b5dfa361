#include "osk/OskExports.h"

#include <map>
#include <mutex>
#include <utility>

#include "kap/KapGuard.h"

namespace {

struct InterfaceRecords {
    std::mutex mutex;
    std::map<IID, std::pair<GUID, std::string>, GuidLess> libraries;
};

InterfaceRecords& Records() {
    static InterfaceRecords records;
    return records;
}

}  // namespace

namespace OskExports {

HRESULT RegisterTypeLibInterface(REFGUID libid, const char* name, REFIID iid) {
    return KapGuard(GUID_NULL, GUID_NULL, [&] {
        if (!name) return E_POINTER;
        InterfaceRecords& records = Records();
        std::lock_guard lock(records.mutex);
        records.libraries[iid] = {libid, name};
        return S_OK;
    });
}

HRESULT FindTypeLibInterface(REFIID iid, GUID* libid, std::string* name) {
    return KapGuard(GUID_NULL, GUID_NULL, [&] {
        InterfaceRecords& records = Records();
        std::lock_guard lock(records.mutex);
        const auto found = records.libraries.find(iid);
        if (found == records.libraries.end()) return TYPE_E_ELEMENTNOTFOUND;
        if (libid) *libid = found->second.first;
        if (name) *name = found->second.second;
        return S_OK;
    });
}

}  // namespace OskExports
