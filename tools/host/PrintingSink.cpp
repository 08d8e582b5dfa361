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
    lxtext::AppendDecimal(line, id);
    line += ",\"type\":";
    lxtext::AppendDecimal(line, type);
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

// Appends KEYWORD<TAB>TEXT1<TAB>TEXT2 and a line feed to `out`. Messages mostly have a keyword and texts of
// printable ASCII without backslashes, shown as they are: those are narrowed straight into place, one pass
// looking at each unit; anything else is made again the long way, the texts converted to UTF-8 in
// `utf8Text1` and `utf8Text2` and escaped.
void PlainLine(std::string& out, LONG type, std::string_view keyword, BSTR text1, BSTR text2, std::string& utf8Text1,
               std::string& utf8Text2) {
    const std::size_t start = out.size();
    const std::size_t length1 = SysStringLen(text1), length2 = SysStringLen(text2);
    if (!keyword.empty()) {
        out.resize(start + keyword.size() + length1 + length2 + 3);
        char* to = std::copy(keyword.begin(), keyword.end(), out.data() + start);
        *to++ = '\t';
        bool shown = lxtext::NarrowShownAsIs(std::u16string_view(text1, length1), to);
        to += length1;
        *to++ = '\t';
        shown = shown && lxtext::NarrowShownAsIs(std::u16string_view(text2, length2), to);
        to[length2] = '\n';
        if (shown) return;
        out.resize(start);
    }
    if (keyword.empty())
        lxtext::AppendDecimal(out, type);
    else
        out += keyword;
    out += '\t';
    ToUtf8(text1, utf8Text1);
    lxtext::AppendPlainText(out, utf8Text1);
    out += '\t';
    ToUtf8(text2, utf8Text2);
    lxtext::AppendPlainText(out, utf8Text2);
    out += '\n';
}

}  // namespace

HRESULT PrintingSink::OnMessageWithId(LONG id, LONG type, BSTR text1, BSTR text2) {
    ++m_heard;
    if (LimitReached() || m_out.Failed() || stopsignals::Interrupted()) return S_OK;
    std::string* const block = m_out.Block();
    if (!block) return S_OK;
    const std::string_view keyword = MessageTypeKeyword(type);
    if (m_form == OutputForm::Json) {
        ToUtf8(text1, m_text1);
        ToUtf8(text2, m_text2);
        JsonLine(*block, id, type, keyword, m_text1, m_text2);
    } else {
        PlainLine(*block, type, keyword, text1, text2, m_text1, m_text2);
    }
    if (m_out.Appended()) ++m_printed;
    return S_OK;
}
