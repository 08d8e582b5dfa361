#include "CommunicationManager/export/MessageStrings.h"

#include <algorithm>
#include <array>

namespace {

struct MessageString {
    std::int32_t id;
    const char* text;
};

// Ordered by Id. Constant data: nothing is built on a call and nothing is left to free at unload. This
// library's table has no entries.
constexpr std::array<MessageString, 0> kMessageStrings{};

}  // namespace

const char* MessageStringFor(std::int32_t id) {
    const auto entry = std::lower_bound(kMessageStrings.begin(), kMessageStrings.end(), id,
                                        [](const MessageString& e, std::int32_t wanted) { return e.id < wanted; });
    return entry != kMessageStrings.end() && entry->id == id ? entry->text : nullptr;
}
