#include "host/PrintingSink.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "com/AsciiText.h"
#include "com/Utf.h"
#include "common/StopSignals.h"
#include "common/TextEscaping.h"
#include "kap/KapBSTR.h"

namespace {

// {"id":3,"type":8,"keyword":"progress","text1":"...","text2":"..."}; "keyword":null for a type without one.
void JsonLine(std::string& line, LONG id, LONG type, std::string_view keyword, const std::string& text1,
              const std::string& text2) {
    line += "{\"id\":";
    line += std::to_string(id);
    line += ",\"type\":";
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

// The text of a BSTR in UTF-8, into `out`. Messages are mostly ASCII: those are narrowed straight into `out`;
// anything else goes through the platform's conversion (invalid UTF-16 becomes U+FFFD).
void ToUtf8(BSTR text, std::string& out) {
    const std::u16string_view units(text, SysStringLen(text));
    out.resize(units.size());
    if (!NarrowAscii(units, out.data())) out = Utf16ToUtf8(units);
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
        bool plain = NarrowPrintableAscii(std::u16string_view(text1, length1), to);
        to += length1;
        *to++ = '\t';
        plain &= NarrowPrintableAscii(std::u16string_view(text2, length2), to);
        to[length2] = '\n';
        // A backslash is printable but not shown as it is; keywords have none, so one search covers the line.
        if (plain && !std::memchr(line.data(), '\\', line.size())) return;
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

HRESULT PrintingSink::OnMessageWithId(LONG id, LONG type, BSTR text1, BSTR text2) {
    if (LimitReached() || m_out.Failed() || stopsignals::Interrupted()) return S_OK;
    const std::string_view keyword = MessageTypeKeyword(type);
    if (m_form == OutputForm::Json) {
        ToUtf8(text1, m_text1);
        ToUtf8(text2, m_text2);
        m_line.clear();
        JsonLine(m_line, id, type, keyword, m_text1, m_text2);
    } else {
        PlainLine(m_line, type, keyword, text1, text2, m_text1, m_text2);
    }
    if (m_out.Append(m_line)) ++m_printed;
    return S_OK;
}
