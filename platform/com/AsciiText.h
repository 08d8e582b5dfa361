/// \file
/// The plain ASCII fast path of the UTF conversions, the usual text: copied a unit per byte in a few wide steps
/// (SSE2 where there is SSE2). Inline, for the callers that convert every message text into buffers of their
/// own (the component's delivery and line writer, the BSTR type, the host) and for the conversions in Utf.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ascii_detail {

#if defined(__SSE2__)
/// Widens 16, 8 or 4 bytes at `from` into as many units at `to`; a nonzero mask when one of them is not ASCII.
inline int Widen16(const unsigned char* from, char16_t* to) noexcept {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi8(chunk, _mm_setzero_si128()));
    return _mm_movemask_epi8(chunk);
}
inline int Widen8(const unsigned char* from, char16_t* to) noexcept {
    const __m128i chunk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    return _mm_movemask_epi8(chunk);
}
inline int Widen4(const unsigned char* from, char16_t* to) noexcept {
    std::int32_t four;
    std::memcpy(&four, from, sizeof four);
    const __m128i chunk = _mm_cvtsi32_si128(four);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    return _mm_movemask_epi8(chunk);
}

/// The lanes of `units` that narrowing refuses, nonzero: units above 0x7F, and with `printable` also those
/// below 0x20 and DEL. 0x20 to 0x7E is at most 0x5E above 0x20; the subtraction wraps anything below to the top.
template <bool printable>
inline __m128i Refused(__m128i units) noexcept {
    if constexpr (printable)
        return _mm_subs_epu16(_mm_sub_epi16(units, _mm_set1_epi16(0x20)), _mm_set1_epi16(0x5E));
    else
        return _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
}

/// Narrow 16, 8 or 4 units at `from` into as many bytes at `to`; give the refused lanes (packing saturates the
/// units above 0xFF, so their bytes are wrong).
template <bool printable>
inline __m128i Narrow16(const char16_t* from, char* to) noexcept {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(low, high));
    return _mm_or_si128(Refused<printable>(low), Refused<printable>(high));
}
template <bool printable>
inline __m128i Narrow8(const char16_t* from, char* to) noexcept {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
    return Refused<printable>(units);
}
template <bool printable>
inline __m128i Narrow4(const char16_t* from, char* to) noexcept {
    // Only the low four lanes hold units; the zeros above them, which the printable test would refuse, are
    // cleared from the answer.
    const __m128i units = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
    const std::int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(units, units));
    std::memcpy(to, &four, sizeof four);
    return _mm_move_epi64(Refused<printable>(units));
}
inline bool NoneRefused(__m128i refused) noexcept {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(refused, _mm_setzero_si128())) == 0xFFFF;
}
#endif

template <bool printable>
inline bool NarrowUnits(std::u16string_view text, char* bytes) noexcept {
    const char16_t* units = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    if (size >= 16) {
        __m128i refused = _mm_setzero_si128();
        for (std::size_t i = 0; i + 16 <= size; i += 16)
            refused = _mm_or_si128(refused, Narrow16<printable>(units + i, bytes + i));
        return NoneRefused(_mm_or_si128(refused, Narrow16<printable>(units + size - 16, bytes + size - 16)));
    }
    if (size >= 8)
        return NoneRefused(
            _mm_or_si128(Narrow8<printable>(units, bytes), Narrow8<printable>(units + size - 8, bytes + size - 8)));
    if (size >= 4)
        return NoneRefused(
            _mm_or_si128(Narrow4<printable>(units, bytes), Narrow4<printable>(units + size - 4, bytes + size - 4)));
#endif
    bool refused = false;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned unit = units[i];
        refused |= printable ? unit - 0x20 > 0x5E : unit > 0x7F;
        bytes[i] = static_cast<char>(unit);
    }
    return !refused;
}

}  // namespace ascii_detail

/// `units` has room for `bytes.size()` units, `bytes` for `units.size()` bytes. False when the text is not all
/// ASCII: the output is then partly written and the caller converts the long way.
/// Texts are mostly short: every size from 4 on is done in a few wide steps, the last one overlapping what was
/// done already rather than reading or writing past the text.
///@{
inline bool WidenAscii(std::string_view text, char16_t* units) noexcept {
    using namespace ascii_detail;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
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

inline bool NarrowAscii(std::u16string_view text, char* bytes) noexcept {
    return ascii_detail::NarrowUnits<false>(text, bytes);
    ///@}
}

/// The same, false also for a control character or DEL: for writers that show or forbid those specially and
/// would otherwise look at every byte again.
inline bool NarrowPrintableAscii(std::u16string_view text, char* bytes) noexcept {
    return ascii_detail::NarrowUnits<true>(text, bytes);
}
