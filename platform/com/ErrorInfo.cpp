#include "com/ErrorInfo.h"

#include <new>
#include <utility>

#include "com/Bstr.h"
#include "com/SimpleObject.h"

// Every call to a sink clears it, so it is read and cleared inline where there is nothing to clear.
[[gnu::tls_model("initial-exec")]] constinit thread_local IErrorInfo* errorinfo_detail::t_errorInfo = nullptr;

namespace {

class ErrorInfoObject final : public SingleInterfaceObject<ErrorInfoObject, IErrorInfo> {
public:
    ErrorInfoObject(REFGUID guid, LPCOLESTR source, LPCOLESTR description)
        : m_guid(guid), m_source(SysAllocString(source)), m_description(SysAllocString(description)) {}

    HRESULT GetGUID(GUID* guid) override {
        if (!guid) return E_POINTER;
        *guid = m_guid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return Copy(m_source, source); }
    HRESULT GetDescription(BSTR* description) override { return Copy(m_description, description); }
    HRESULT GetHelpFile(BSTR* helpFile) override { return Copy(nullptr, helpFile); }
    HRESULT GetHelpContext(DWORD* helpContext) override {
        if (!helpContext) return E_POINTER;
        *helpContext = 0;
        return S_OK;
    }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~ErrorInfoObject() {
        SysFreeString(m_source);
        SysFreeString(m_description);
    }

    static HRESULT Copy(BSTR from, BSTR* to) {
        if (!to) return E_POINTER;
        *to = nullptr;
        if (!from) return S_OK;
        *to = SysAllocStringLen(from, SysStringLen(from));
        return *to ? S_OK : E_OUTOFMEMORY;
    }

    GUID m_guid;
    BSTR m_source;
    BSTR m_description;
};

// Releases the thread's error info when the thread ends. The first use of this thread-local object in a thread
// registers its destructor for the thread's end; it is used only when error info is set, so that clearing,
// the frequent case, costs no registration check.
struct ThreadErrorInfoRelease {
    void Arm() noexcept {}  // a use, nothing more
    ~ThreadErrorInfoRelease() {
        if (IErrorInfo* info = std::exchange(errorinfo_detail::t_errorInfo, nullptr)) info->Release();
    }
};
thread_local ThreadErrorInfoRelease t_errorInfoRelease;

}  // namespace

HRESULT SetErrorInfo(DWORD, IErrorInfo* info) {
    if (info) {
        info->AddRef();
        t_errorInfoRelease.Arm();
    }
    IErrorInfo* old = std::exchange(errorinfo_detail::t_errorInfo, info);
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(DWORD, IErrorInfo** info) {
    if (!info) return E_POINTER;
    *info = std::exchange(errorinfo_detail::t_errorInfo, nullptr);
    return *info ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfoObject(REFGUID guid, LPCOLESTR source, LPCOLESTR description, IErrorInfo** info) {
    if (!info) return E_POINTER;
    *info = new (std::nothrow) ErrorInfoObject(guid, source, description);
    return *info ? S_OK : E_OUTOFMEMORY;
}
