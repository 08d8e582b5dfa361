#include "host/PrintingSink.h"

#include <algorithm>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/StopSignals.h"
#include "common/TextEscaping.h"
#include "kap/KapBSTR.h"

namespace {

// {"type":8,"keyword":"progress","text1":"...","text2":"..."}; "keyword":null for a type without one.
void JsonLine(std::string& line, LONG type, std::string_view keyword, const std::string& text1,
              const std::string& text2) {
    line += "{\"type\":";
    line += std::to_string(type);
    line += ",\"keyword\":";
    if (!keyword.empty()) {
        line += '"';
        line += keyword;
        line += '"';
    } else {
        line += "null";
    }
    line += ",\"text1\":\"";
    lxtext::AppendJsonString(line, text1);
    line += "\",\"text2\":\"";
    lxtext::AppendJsonString(line, text2);
    line += "\"}\n";
}

// The text of a BSTR in UTF-8, into `out`. Messages are mostly ASCII: those are narrowed here in one pass;
// anything else goes through the platform's conversion (invalid UTF-16 becomes U+FFFD).
void ToUtf8(BSTR text, std::string& out) {
    const std::size_t length = SysStringLen(text);
    out.resize(length);
    char16_t seen = 0;
    for (std::size_t i = 0; i < length; ++i) {
        seen |= text[i];
        out[i] = static_cast<char>(text[i]);
    }
    if (seen >= 0x80) out = Utf16ToUtf8(std::u16string_view(text, length));
}

#if defined(__SSE2__)
// Narrows 8 units at `from` to `to`; true when one of them is not printable ASCII or is a backslash.
bool NarrowEight(const char16_t* from, char* to) noexcept {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    // Printable: 0x20 to 0x7E, that is at most 0x5E above 0x20 (the subtraction wraps below 0x20).
    const __m128i aboveRange = _mm_subs_epu16(_mm_sub_epi16(units, _mm_set1_epi16(0x20)), _mm_set1_epi16(0x5E));
    const __m128i special =
        _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('\\')),
                     _mm_xor_si128(_mm_cmpeq_epi16(aboveRange, _mm_setzero_si128()), _mm_set1_epi16(-1)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
    return _mm_movemask_epi8(special) != 0;
}
#endif

// Narrows `length` units of `text` to `to`; true when one of them is not printable ASCII or is a backslash,
// which the plain form does not show as it is.
bool NarrowPrintable(const char16_t* text, std::size_t length, char* to) noexcept {
#if defined(__SSE2__)
    if (length >= 8) {
        bool escape = false;
        for (std::size_t i = 0; i + 8 <= length; i += 8) escape |= NarrowEight(text + i, to + i);
        // The last units in an overlapping step, rather than reading past the text.
        return escape | NarrowEight(text + length - 8, to + length - 8);
    }
#endif
    bool escape = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t unit = text[i];
        escape |= unit < 0x20 || unit >= 0x7F || unit == u'\\';
        to[i] = static_cast<char>(unit);
    }
    return escape;
}

// KEYWORD<TAB>TEXT1<TAB>TEXT2 and a line feed. Messages mostly have a keyword and texts of printable ASCII
// without backslashes, shown as they are: those are narrowed straight into the line; anything else is made
// again the long way, the texts converted to UTF-8 in `utf8Text1` and `utf8Text2` and escaped.
void PlainLine(std::string& line, LONG type, std::string_view keyword, BSTR text1, BSTR text2, std::string& utf8Text1,
               std::string& utf8Text2) {
    const std::size_t length1 = SysStringLen(text1), length2 = SysStringLen(text2);
    if (!keyword.empty()) {
        line.resize(keyword.size() + length1 + length2 + 3);
        char* to = std::copy(keyword.begin(), keyword.end(), line.data());
        *to++ = '\t';
        bool escape = NarrowPrintable(text1, length1, to);
        to += length1;
        *to++ = '\t';
        escape |= NarrowPrintable(text2, length2, to);
        to[length2] = '\n';
        if (!escape) return;
    }
    line.clear();
    if (keyword.empty())
        line += std::to_string(type);
    else
        line += keyword;
    line += '\t';
    ToUtf8(text1, utf8Text1);
    lxtext::AppendPlainText(line, utf8Text1);
    line += '\t';
    ToUtf8(text2, utf8Text2);
    lxtext::AppendPlainText(line, utf8Text2);
    line += '\n';
}

}  // namespace

HRESULT PrintingSink::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ILXCommunicationEvents) {
        *object = static_cast<ILXCommunicationEvents*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT PrintingSink::OnMessage(LONG type, BSTR text1, BSTR text2) {
    if (LimitReached() || m_out.Failed() || stopsignals::Interrupted()) return S_OK;
    const std::string_view keyword = MessageTypeKeyword(type);
    if (m_form == OutputForm::Json) {
        ToUtf8(text1, m_text1);
        ToUtf8(text2, m_text2);
        m_line.clear();
        JsonLine(m_line, type, keyword, m_text1, m_text2);
    } else {
        PlainLine(m_line, type, keyword, text1, text2, m_text1, m_text2);
    }
    if (m_out.Append(m_line)) ++m_printed;
    return S_OK;
}
