// DeliveryText: one text of the message being delivered, as a BSTR in a buffer that the next message's text
// reuses. Sinks get the texts for the call only and copy what they keep, so delivering needs no heap block
// per text. The empty text is the null BSTR, like the framework's shared empty string; UTF-8 is converted
// like KapBSTR does it (an invalid sequence becomes U+FFFD).
#pragma once

#include <string_view>
#include <vector>

#include "com/Com.h"

class DeliveryText {
public:
    // Valid until the next Load or the end of this object.
    BSTR Load(std::string_view utf8);

private:
    std::vector<OLECHAR> m_units;  // two units of 32-bit byte length, the text, its terminating zero
};
