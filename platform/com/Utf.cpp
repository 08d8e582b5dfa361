#include "com/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char16_t kReplacement = 0xFFFD;

#if defined(__SSE2__)
// Widens 16, 8 or 4 bytes at `from` into as many units at `to`; a nonzero mask when one of them is not ASCII.
int Widen16(const unsigned char* from, char16_t* to) noexcept {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi8(chunk, _mm_setzero_si128()));
    return _mm_movemask_epi8(chunk);
}
int Widen8(const unsigned char* from, char16_t* to) noexcept {
    const __m128i chunk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    return _mm_movemask_epi8(chunk);
}
int Widen4(const unsigned char* from, char16_t* to) noexcept {
    std::int32_t four;
    std::memcpy(&four, from, sizeof four);
    const __m128i chunk = _mm_cvtsi32_si128(four);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
    return _mm_movemask_epi8(chunk);
}

// The lanes of `units` that narrowing refuses, nonzero: units above 0x7F, and with `printable` also those
// below 0x20 and DEL. 0x20 to 0x7E is at most 0x5E above 0x20; the subtraction wraps anything below to the top.
template <bool printable>
__m128i Refused(__m128i units) noexcept {
    if constexpr (printable)
        return _mm_subs_epu16(_mm_sub_epi16(units, _mm_set1_epi16(0x20)), _mm_set1_epi16(0x5E));
    else
        return _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
}

// Narrow 16, 8 or 4 units at `from` into as many bytes at `to`; give the refused lanes (packing saturates the
// units above 0xFF, so their bytes are wrong).
template <bool printable>
__m128i Narrow16(const char16_t* from, char* to) noexcept {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(low, high));
    return _mm_or_si128(Refused<printable>(low), Refused<printable>(high));
}
template <bool printable>
__m128i Narrow8(const char16_t* from, char* to) noexcept {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
    return Refused<printable>(units);
}
template <bool printable>
__m128i Narrow4(const char16_t* from, char* to) noexcept {
    // Only the low four lanes hold units; the zeros above them, which the printable test would refuse, are
    // cleared from the answer.
    const __m128i units = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
    const std::int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(units, units));
    std::memcpy(to, &four, sizeof four);
    return _mm_move_epi64(Refused<printable>(units));
}
bool NoneRefused(__m128i refused) noexcept {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(refused, _mm_setzero_si128())) == 0xFFFF;
}
#endif

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Texts are mostly short: every size from 4 on is done in a few wide steps, the last one overlapping what was
// done already rather than reading or writing past the text.
bool WidenAscii(std::string_view text, char16_t* units) noexcept {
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

template <bool printable>
bool NarrowUnits(std::u16string_view text, char* bytes) noexcept {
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

bool NarrowAscii(std::u16string_view text, char* bytes) noexcept { return NarrowUnits<false>(text, bytes); }

bool NarrowPrintableAscii(std::u16string_view text, char* bytes) noexcept { return NarrowUnits<true>(text, bytes); }

std::u16string Utf8ToUtf16(std::string_view text) {
    // Plain ASCII in one go; anything else again from the start, a sequence at a time.
    std::u16string out(text.size(), u'\0');
    if (WidenAscii(text, out.data())) return out;
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            out.push_back(lead);
            ++p;
            continue;
        }
        // Length and smallest legal value of the sequence; anything malformed gives one U+FFFD for the
        // longest prefix that could still have been valid (the maximal subpart).
        int extra;
        char32_t cp;
        char32_t lower = 0x80, upper = 0xBF;  // bounds of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            cp = lead & 0x07;
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
        } else {
            out.push_back(kReplacement);
            ++p;
            continue;
        }
        ++p;
        bool ok = true;
        for (int i = 0; i < extra; ++i) {
            const unsigned char lo = i == 0 ? static_cast<unsigned char>(lower) : 0x80;
            const unsigned char hi = i == 0 ? static_cast<unsigned char>(upper) : 0xBF;
            if (p == end || *p < lo || *p > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
            ++p;
        }
        if (!ok) {
            out.push_back(kReplacement);
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    // Plain ASCII in one go; anything else again from the start, a unit or a pair at a time.
    std::string out(text.size(), '\0');
    if (NarrowAscii(text, out.data())) return out;
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}
