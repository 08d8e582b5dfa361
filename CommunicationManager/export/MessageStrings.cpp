#include "CommunicationManager/export/MessageStrings.h"

#include <map>

const char* MessageStringFor(std::int32_t id) {
    // Built, empty, on the first call; being a function-local static, its destruction is registered with
    // the runtime right then and runs when the library is unloaded. Nothing ever adds an entry.
    static const std::map<std::int32_t, const char*> table;
    const auto entry = table.lower_bound(id);
    return entry != table.end() && !(id < entry->first) ? entry->second : nullptr;
}
