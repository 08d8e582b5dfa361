/*
 * Converts text between UTF-8 and UTF-16 in both directions. Each conversion first tries an
 * ASCII-only pass over the whole input and, if that fails, discards the output and decodes from
 * the start. Malformed input never stops a conversion: a replacement character goes out and
 * decoding resumes at the next unread byte or unit. No state is kept between calls, so a sequence
 * split over two calls is replaced, not joined.
 */
#include "com/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "com/AsciiText.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Expects a code point up to 0x10FFFF that is not a surrogate; it checks neither, and Utf16ToUtf8
// filters surrogates beforehand. U+20AC takes the three-byte branch and gives E2 82 AC.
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

std::u16string Utf8ToUtf16(std::string_view text) {
    // Plain ASCII in one go; anything else again from the start, a sequence at a time.
    std::u16string out(text.size(), u'\0');
    if (WidenAscii(text, out.data())) return out;
    out.clear();
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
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
            // A smaller second byte would encode a value below 0x800, which has a shorter form.
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            cp = lead & 0x07;
            // Below 0x90 the value would fit three bytes; after F4, anything above 0x8F would pass
            // 0x10FFFF.
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
        } else {
            // Reached by stray continuation bytes, by C0 and C1, and by F5 upwards.
            out.push_back(kReplacement);
            ++p;
            continue;
        }
        ++p;
        bool ok = true;
        for (int i = 0; i < extra; ++i) {
            const unsigned char lo = i == 0 ? static_cast<unsigned char>(lower) : 0x80;
            const unsigned char hi = i == 0 ? static_cast<unsigned char>(upper) : 0xBF;
            // The offending byte is not consumed, so it is decoded afresh as a possible lead. E2
            // 82 41 gives one U+FFFD for the first two bytes, then "A".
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
            // U+1F600 leaves 0xF600, whose upper and lower ten bits make D83D and DE00.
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
            // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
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
