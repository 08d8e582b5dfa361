#include "host/PrintingSink.h"

#include <string>

#include "common/StopSignals.h"
#include "common/TextEscaping.h"
#include "kap/KapBSTR.h"

namespace {

const char* KeywordOf(LONG type) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::Custom: return "custom";
        case MessageType::Intermediate: return "intermediate";
        case MessageType::Stop: return "stop";
        case MessageType::Progress: return "progress";
        case MessageType::Message: return "message";
    }
    return nullptr;
}

// {"type":8,"keyword":"progress","text1":"...","text2":"..."}; "keyword":null for a type without one.
void JsonLine(std::string& line, LONG type, const char* keyword, const std::string& text1, const std::string& text2) {
    line += "{\"type\":";
    line += std::to_string(type);
    line += ",\"keyword\":";
    if (keyword) {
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

void PlainLine(std::string& line, LONG type, const char* keyword, const std::string& text1, const std::string& text2) {
    line += keyword ? keyword : std::to_string(type);
    line += '\t';
    lxtext::AppendPlainText(line, text1);
    line += '\t';
    lxtext::AppendPlainText(line, text2);
    line += '\n';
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
    const char* keyword = KeywordOf(type);
    ToUtf8(text1, m_text1);
    ToUtf8(text2, m_text2);
    m_line.clear();
    if (m_form == OutputForm::Json)
        JsonLine(m_line, type, keyword, m_text1, m_text2);
    else
        PlainLine(m_line, type, keyword, m_text1, m_text2);
    if (m_out.Append(m_line)) ++m_printed;
    return S_OK;
}
