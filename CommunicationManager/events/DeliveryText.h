// DeliveryText: one text of the message being delivered, as a BSTR in a buffer that the next message's text
// reuses. Sinks get the texts for the call only and copy what they keep, so delivering needs no heap block
// per text. The empty text is the null BSTR, like the framework's shared empty string; UTF-8 is converted
// like KapBSTR does it (an invalid sequence becomes U+FFFD).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "com/AsciiText.h"
#include "com/Com.h"

class DeliveryText {
public:
    // Valid until the next Load or the end of this object. Inline: every message's texts come through here,
    // and plain ASCII, the usual text, widens straight into the buffer.
    [[gnu::always_inline]] BSTR Load(std::string_view utf8) {
        if (utf8.empty()) return nullptr;
        // UTF-16 never needs more units than the UTF-8 text has bytes.
        if (utf8.size() > m_capacity) Grow(utf8.size());
        OLECHAR* const text = m_units.get() + kPrefixUnits;
        if (!WidenAscii(utf8, text)) return LoadConverted(utf8);
        return Finish(utf8.size());
    }

private:
    static constexpr std::size_t kPrefixUnits = sizeof(std::uint32_t) / sizeof(OLECHAR);

    // Makes room for a text of `units` units.
    void Grow(std::size_t units);
    // Any other text, the long way.
    BSTR LoadConverted(std::string_view utf8);
    // Ends the text of `length` units in the buffer with its zero and sets its byte length before it.
    BSTR Finish(std::size_t length) noexcept {
        OLECHAR* const text = m_units.get() + kPrefixUnits;
        text[length] = 0;
        const auto byteLength = static_cast<std::uint32_t>(length * sizeof(OLECHAR));
        std::memcpy(m_units.get(), &byteLength, sizeof byteLength);
        return text;
    }

    // Two units of 32-bit byte length, the text, its terminating zero.
    std::unique_ptr<OLECHAR[]> m_units;
    std::size_t m_capacity = 0;  // the longest text the buffer takes
};
