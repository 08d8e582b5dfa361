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

HRESULT RegisterTypeLibInterface(REFGUID libraryId, const char* libraryName, REFIID interfaceId) {
    return KapGuard(GUID_NULL, GUID_NULL, [&] {
        if (!libraryName) return E_INVALIDARG;
        InterfaceRecords& records = Records();
        std::lock_guard lock(records.mutex);
        records.libraries[interfaceId] = {libraryId, libraryName};
        return S_OK;
    });
}

HRESULT FindTypeLibOfInterface(REFIID interfaceId, GUID* libraryId, std::string* libraryName) {
    InterfaceRecords& records = Records();
    std::lock_guard lock(records.mutex);
    const auto found = records.libraries.find(interfaceId);
    if (found == records.libraries.end()) return TYPE_E_ELEMENTNOTFOUND;
    if (libraryId) *libraryId = found->second.first;
    if (libraryName) *libraryName = found->second.second;
    return S_OK;
}

}  // namespace OskExports
