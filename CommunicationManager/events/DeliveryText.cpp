#include "CommunicationManager/events/DeliveryText.h"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kap/KapBSTR.h"

namespace {

// Widens `bytes` into `units` while checking that they are plain ASCII; false, with `units` partly
// written, as soon as they are not.
bool WidenAscii(const unsigned char* bytes, std::size_t size, OLECHAR* units) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= size; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        if (_mm_movemask_epi8(chunk) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units + i), _mm_unpacklo_epi8(chunk, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units + i + 8), _mm_unpackhi_epi8(chunk, zero));
    }
#endif
    unsigned char high = 0;
    for (; i < size; ++i) {
        high |= bytes[i];
        units[i] = bytes[i];
    }
    return high < 0x80;
}

}  // namespace

BSTR DeliveryText::Load(std::string_view utf8) {
    if (utf8.empty()) return nullptr;
    constexpr std::size_t kPrefixUnits = sizeof(std::uint32_t) / sizeof(OLECHAR);
    // UTF-16 never needs more units than the UTF-8 text has bytes.
    if (m_units.size() < kPrefixUnits + utf8.size() + 1) m_units.resize(kPrefixUnits + utf8.size() + 1);
    OLECHAR* const text = m_units.data() + kPrefixUnits;
    // Plain ASCII, the usual case, widens byte by byte into units; anything else goes the long way.
    std::size_t length = utf8.size();
    if (!WidenAscii(reinterpret_cast<const unsigned char*>(utf8.data()), length, text)) {
        const std::u16string wide = Utf8ToUtf16(utf8);
        std::memcpy(text, wide.data(), wide.size() * sizeof(OLECHAR));
        length = wide.size();
    }
    text[length] = 0;
    const auto byteLength = static_cast<std::uint32_t>(length * sizeof(OLECHAR));
    std::memcpy(m_units.data(), &byteLength, sizeof byteLength);
    return text;
}
