#include "CommunicationManager/events/DeliveryText.h"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kap/KapBSTR.h"

namespace {

#if defined(__SSE2__)
// Widens 16, 8 or 4 bytes at `from` into as many units at `to`; a nonzero mask when one of them is not ASCII.
int Widen16(const unsigned char* from, OLECHAR* to) noexcept {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi8(chunk, _mm_setzero_si128()));
    return _mm_movemask_epi8(chunk);
}
int Widen8(const unsigned char* from, OLECHAR* to) noexcept {
    const __m128i chunk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    return _mm_movemask_epi8(chunk);
}
int Widen4(const unsigned char* from, OLECHAR* to) noexcept {
    std::int32_t four;
    std::memcpy(&four, from, sizeof four);
    const __m128i chunk = _mm_cvtsi32_si128(four);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    return _mm_movemask_epi8(chunk);
}
#endif

// Widens `bytes` into `units` while checking that they are plain ASCII; false, with `units` partly
// written, when they are not. Texts are mostly short: every size from 4 bytes on is done in a few wide
// steps, the last one overlapping what was done already rather than reading past the text.
bool WidenAscii(const unsigned char* bytes, std::size_t size, OLECHAR* units) noexcept {
#if defined(__SSE2__)
    if (size >= 16) {
        int high = 0;
        for (std::size_t i = 0; i + 16 <= size; i += 16) high |= Widen16(bytes + i, units + i);
        return (high | Widen16(bytes + size - 16, units + size - 16)) == 0;
    }
    if (size >= 8) return (Widen8(bytes, units) | Widen8(bytes + size - 8, units + size - 8)) == 0;
    if (size >= 4) return (Widen4(bytes, units) | Widen4(bytes + size - 4, units + size - 4)) == 0;
#endif
    unsigned char high = 0;
    for (std::size_t i = 0; i < size; ++i) {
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
    // Plain ASCII, the usual case, widens straight into units; anything else goes the long way.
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
