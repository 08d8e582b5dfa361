#include "CommunicationManager/events/DeliveryText.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "com/AsciiText.h"
#include "com/Utf.h"

BSTR DeliveryText::Load(std::string_view utf8) {
    if (utf8.empty()) return nullptr;
    constexpr std::size_t kPrefixUnits = sizeof(std::uint32_t) / sizeof(OLECHAR);
    // UTF-16 never needs more units than the UTF-8 text has bytes.
    if (m_units.size() < kPrefixUnits + utf8.size() + 1) m_units.resize(kPrefixUnits + utf8.size() + 1);
    OLECHAR* const text = m_units.data() + kPrefixUnits;
    // Plain ASCII, the usual case, widens straight into units; anything else goes the long way.
    std::size_t length = utf8.size();
    if (!WidenAscii(utf8, text)) {
        const std::u16string wide = Utf8ToUtf16(utf8);
        std::memcpy(text, wide.data(), wide.size() * sizeof(OLECHAR));
        length = wide.size();
    }
    text[length] = 0;
    const auto byteLength = static_cast<std::uint32_t>(length * sizeof(OLECHAR));
    std::memcpy(m_units.data(), &byteLength, sizeof byteLength);
    return text;
}
