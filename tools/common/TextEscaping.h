// How the programs print message texts: as the inside of a JSON string, or in the plain tab-separated form
// with control characters shown as escapes, so that a text can neither break its output line nor send
// control sequences to a terminal.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "com/Utf.h"

namespace lxtext {

namespace escaping_detail {

// Which bytes a text can be copied through unlooked-at in: the plain form's (printable ASCII but the
// backslash), the JSON form's (anything but the quote, the backslash and C0 controls; bytes of 0x80 and
// above are valid UTF-8 by then), or ASCII (for the JSON form's test whether a text needs making valid).
enum class Kept { Plain, Json, Ascii };

#if defined(__SSE2__)
// The lanes of `bytes` that are not kept, as a mask of 16 bits.
template <Kept kept>
inline unsigned NotKept(__m128i bytes) noexcept {
    if constexpr (kept == Kept::Ascii) {
        return static_cast<unsigned>(_mm_movemask_epi8(bytes));
    } else if constexpr (kept == Kept::Plain) {
        // 0x20 to 0x7E is at most 0x5E above 0x20; the subtraction wraps anything below to the top, so one
        // saturating subtraction of 0x5E leaves zero only inside.
        const __m128i outside = _mm_subs_epu8(_mm_sub_epi8(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x5E));
        const __m128i inside = _mm_cmpeq_epi8(outside, _mm_setzero_si128());
        return static_cast<unsigned>(
                   _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')), inside))) ^
               0xFFFFu;
    } else {
        // Below 0x20: the saturating subtraction leaves zero only there.
        const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
        const __m128i quoting =
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, quoting)));
    }
}

inline __m128i Load8(const char* from) noexcept { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)); }
inline __m128i Load4(const char* from) noexcept {
    std::int32_t four;
    std::memcpy(&four, from, sizeof four);
    return _mm_cvtsi32_si128(four);
}

// The lanes of `units` outside 0x20 to 0x7E, nonzero: 0x20 subtracted, anything below wraps to the top, so
// one saturating subtraction of 0x5E leaves zero only inside.
inline __m128i Unprintable(__m128i units) noexcept {
    return _mm_subs_epu16(_mm_sub_epi16(units, _mm_set1_epi16(0x20)), _mm_set1_epi16(0x5E));
}
// The bytes of `narrowed` that are a backslash (a unit above 0xFF packs to 0xFF, never to one).
inline __m128i Backslashes(__m128i narrowed) noexcept { return _mm_cmpeq_epi8(narrowed, _mm_set1_epi8('\\')); }
// Narrow 16, 8 or 4 units at `from` into as many bytes at `to`, and give the lanes not shown as they are,
// nonzero (packing saturates units above 0xFF, whose bytes are then wrong).
inline __m128i NotShown16(const char16_t* from, char* to) noexcept {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8));
    const __m128i narrowed = _mm_packus_epi16(low, high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), narrowed);
    return _mm_or_si128(_mm_or_si128(Unprintable(low), Unprintable(high)), Backslashes(narrowed));
}
inline __m128i NotShown8(const char16_t* from, char* to) noexcept {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i narrowed = _mm_packus_epi16(units, units);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), narrowed);
    return _mm_or_si128(Unprintable(units), Backslashes(narrowed));
}
inline __m128i NotShown4(const char16_t* from, char* to) noexcept {
    // Only the low four lanes hold units: the zeros above them, controls, are cleared from the answer.
    const __m128i units = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
    const __m128i narrowed = _mm_packus_epi16(units, units);
    const std::int32_t four = _mm_cvtsi128_si32(narrowed);
    std::memcpy(to, &four, sizeof four);
    return _mm_move_epi64(_mm_or_si128(Unprintable(units), Backslashes(narrowed)));
}
inline bool NoneNotShown(__m128i lanes) noexcept {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(lanes, _mm_setzero_si128())) == 0xFFFF;
}
#endif

template <Kept kept>
inline bool IsKept(unsigned char c) noexcept {
    if constexpr (kept == Kept::Ascii)
        return c < 0x80;
    else if constexpr (kept == Kept::Plain)
        return c - 0x20u < 0x5Fu && c != '\\';
    else
        return c >= 0x20 && c != '"' && c != '\\';
}

// The index of the first byte at or behind `from` that is not kept, or the text's size. Texts are mostly
// short and mostly kept whole: every length from 4 on takes a few wide steps, the last one overlapping what
// was looked at already rather than reading past the text.
template <Kept kept>
inline std::size_t KeptUpTo(std::string_view text, std::size_t from) noexcept {
    const char* const bytes = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    const auto first = [](unsigned mask) { return static_cast<std::size_t>(__builtin_ctz(mask)); };
    for (; from + 16 <= size; from += 16)
        if (const unsigned mask = NotKept<kept>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from))))
            return from + first(mask);
    if (from == size) return size;
    // The last lanes, those before `from` shifted out.
    if (size >= 16) {
        const std::size_t at = size - 16;
        const unsigned mask =
            NotKept<kept>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at))) >> (from - at);
        return mask != 0 ? from + first(mask) : size;
    }
    if (size - from >= 8) {
        if (const unsigned mask = NotKept<kept>(Load8(bytes + from)) & 0xFFu) return from + first(mask);
        const std::size_t at = size - 8;
        const unsigned mask = (NotKept<kept>(Load8(bytes + at)) & 0xFFu) >> (from + 8 - at);
        return mask != 0 ? from + 8 + first(mask) : size;
    }
    if (size - from >= 4) {
        if (const unsigned mask = NotKept<kept>(Load4(bytes + from)) & 0xFu) return from + first(mask);
        const std::size_t at = size - 4;
        const unsigned mask = (NotKept<kept>(Load4(bytes + at)) & 0xFu) >> (from + 4 - at);
        return mask != 0 ? from + 4 + first(mask) : size;
    }
#endif
    while (from < size && IsKept<kept>(static_cast<unsigned char>(bytes[from]))) ++from;
    return from;
}

}  // namespace escaping_detail

// Whether the plain form shows `text` as it is: all printable ASCII, no backslash.
inline bool ShownAsIs(std::string_view text) noexcept {
    return escaping_detail::KeptUpTo<escaping_detail::Kept::Plain>(text, 0) == text.size();
}

// Narrows `text` into `bytes` (room for text.size()), a unit a byte, and tells whether the plain form shows it
// as it is: all printable ASCII, no backslash. Otherwise the bytes are partly written, and the caller makes
// the text the long way (UTF-8 and AppendPlainText). One wide pass both narrows and looks, the last step
// overlapping what was done rather than reading or writing past the text.
inline bool NarrowShownAsIs(std::u16string_view text, char* bytes) noexcept {
    using namespace escaping_detail;
    const char16_t* const units = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    if (size >= 16) {
        __m128i refused = _mm_setzero_si128();
        for (std::size_t i = 0; i + 16 <= size; i += 16)
            refused = _mm_or_si128(refused, NotShown16(units + i, bytes + i));
        return NoneNotShown(_mm_or_si128(refused, NotShown16(units + size - 16, bytes + size - 16)));
    }
    if (size >= 8)
        return NoneNotShown(_mm_or_si128(NotShown8(units, bytes), NotShown8(units + size - 8, bytes + size - 8)));
    if (size >= 4)
        return NoneNotShown(_mm_or_si128(NotShown4(units, bytes), NotShown4(units + size - 4, bytes + size - 4)));
#endif
    bool shown = true;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned unit = units[i];
        shown &= unit - 0x20u <= 0x5Eu && unit != '\\';
        bytes[i] = static_cast<char>(unit);
    }
    return shown;
}

// Appends `text` as the inside of a JSON string: quotes, backslashes and control characters escaped, and
// bytes that are not valid UTF-8 replaced by U+FFFD, so the output is always valid JSON. The replacement is
// the platform's conversion, as the component applies it to every text it takes in: one U+FFFD for each
// longest prefix of a sequence that could still have been valid, and for each byte that starts none.
inline void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string valid;
    if (escaping_detail::KeptUpTo<escaping_detail::Kept::Ascii>(text, 0) != text.size()) {
        valid = Utf16ToUtf8(Utf8ToUtf16(text));
        text = valid;
    }
    // Runs of bytes that need no escape are appended at once.
    for (std::size_t run = 0;;) {
        const std::size_t at = escaping_detail::KeptUpTo<escaping_detail::Kept::Json>(text, run);
        out.append(text, run, at - run);
        if (at == text.size()) break;
        run = at + 1;
        const auto c = static_cast<unsigned char>(text[at]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
}

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0 when none starts there: no
// overlong form, no surrogate, nothing past U+10FFFF, as the decoders of the component and of Python take it.
inline std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) -> unsigned {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned lead = byte(0);
    unsigned low = 0x80, high = 0xBF;  // the second byte's range, narrower after some leads
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

// Appends `text` for the plain form: a backslash is doubled and every control character is written as an
// escape, so each message stays on one line, the tab stays the field separator, nothing reaches a terminal as
// a control sequence and the escapes can be told from text. Below 0x20 and DEL: \t, \n, \r or \xHH; the C1
// controls U+0080 to U+009F (U+009B is CSI to a terminal): \u0080 to \u009f; a byte of 0x80 to 0x9F that is
// not part of valid UTF-8 (C1 to a terminal that reads bytes): \xHH. Other bytes pass unchanged, invalid ones
// too, so that a Latin-1 text keeps its look. A run of bytes that need no escape is appended at once; only a
// byte of 0x80 or above is looked at further.
inline void AppendPlainText(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto appendEscape = [&](const char* prefix, unsigned char c) {
        out += prefix;
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    };
    const char* const bytes = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;  // start of the bytes not yet appended, which need no escape
    for (std::size_t i = 0;;) {
        // Printable ASCII but the backslash, 0x20 to 0x7E: the bulk of most texts, skipped in wide steps.
        i = escaping_detail::KeptUpTo<escaping_detail::Kept::Plain>(text, i);
        if (i == size) break;
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8SequenceAt(text, i);
            const bool c1 = c == 0xC2 && length == 2 && static_cast<unsigned char>(bytes[i + 1]) <= 0x9F;
            if (!c1 && (length != 0 || c > 0x9F)) {
                i += length != 0 ? length : 1;
                continue;
            }
            out.append(text, run, i - run);
            if (c1)
                appendEscape("\\u00", static_cast<unsigned char>(bytes[i + 1]));
            else
                appendEscape("\\x", c);
            i += c1 ? 2 : 1;
            run = i;
            continue;
        }
        out.append(text, run, i - run);
        run = ++i;
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: appendEscape("\\x", c);
        }
    }
    out.append(text, run);
}

}  // namespace lxtext
