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
std::string JsonLine(LONG type, const char* keyword, const std::string& text1, const std::string& text2) {
    std::string line = "{\"type\":" + std::to_string(type) + ",\"keyword\":";
    line += keyword ? std::string("\"") + keyword + "\"" : std::string("null");
    line += ",\"text1\":\"";
    lxtext::AppendJsonString(line, text1);
    line += "\",\"text2\":\"";
    lxtext::AppendJsonString(line, text2);
    line += "\"}\n";
    return line;
}

std::string PlainLine(LONG type, const char* keyword, const std::string& text1, const std::string& text2) {
    std::string line = keyword ? keyword : std::to_string(type);
    line += '\t';
    lxtext::AppendPlainText(line, text1);
    line += '\t';
    lxtext::AppendPlainText(line, text2);
    line += '\n';
    return line;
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
    // Converted in place: a null BSTR is the empty string.
    const std::string first = Utf16ToUtf8(std::u16string_view(text1 ? text1 : u"", SysStringLen(text1)));
    const std::string second = Utf16ToUtf8(std::u16string_view(text2 ? text2 : u"", SysStringLen(text2)));
    if (m_out.Append(m_form == OutputForm::Json ? JsonLine(type, keyword, first, second)
                                                : PlainLine(type, keyword, first, second)))
        ++m_printed;
    return S_OK;
}
