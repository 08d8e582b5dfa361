// The message-string table behind the exported ID2MessageString: message numbers to message texts.
#pragma once

#include <cstdint>

// The UTF-8 text of message `id`, or null when the table has no entry for it. This library's table has no
// entries, so every number gives null.
const char* MessageStringFor(std::int32_t id);
