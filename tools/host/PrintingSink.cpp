#include "host/PrintingSink.h"

#include <string>

#include "kap/KapBSTR.h"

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
    if (LimitReached() || m_outputFailed) return S_OK;
    const std::string_view keyword = MessageTypeKeyword(type);
    std::string line = keyword.empty() ? std::to_string(type) : std::string(keyword);
    line += '\t';
    line += KapBSTR::FromBStr(text1).ToString();
    line += '\t';
    line += KapBSTR::FromBStr(text2).ToString();
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), m_out) != line.size() || std::fflush(m_out) != 0)
        m_outputFailed = true;
    else
        ++m_printed;
    return S_OK;
}
