/// \file
/// IErrorInfo and the calling thread's current error info, which describes the last failure.
#pragma once

#include "com/Unknown.h"

/// A failure's description, recorded as the thread's error info for the caller of the method that failed.
struct IErrorInfo : IUnknown {
    /// The interface whose method failed.
    virtual HRESULT GetGUID(GUID* guid) = 0;
    /// Who failed: the framework gives the class identifier in its string form, or nothing.
    virtual HRESULT GetSource(BSTR* source) = 0;
    /// What went wrong, for people.
    virtual HRESULT GetDescription(BSTR* description) = 0;
    /// Help for the failure: none in this library (null and 0).
    ///@{
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
    ///@}

protected:
    ~IErrorInfo() = default;
};

/// Replaces the thread's error info (null clears it); takes a reference on `info`.
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);

namespace errorinfo_detail {
/// The thread's error info, which SetErrorInfo and GetErrorInfo keep. A plain pointer in the static space the
/// loader keeps for thread-local variables, so it is read without a call.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local IErrorInfo* t_errorInfo;
}  // namespace errorinfo_detail

/// SetErrorInfo(0, nullptr), without the call when there is nothing to clear: for callers that clear it before
/// every call into outside code, such as each call to an event sink.
inline void ClearErrorInfo() noexcept {
    if (errorinfo_detail::t_errorInfo) SetErrorInfo(0, nullptr);
}
/// Hands the thread's error info to the caller and clears it: S_OK with it, S_FALSE (and null) without.
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);
/// Makes an error info object; the strings are copied. The result holds one reference for the caller.
HRESULT CreateErrorInfoObject(REFGUID guid, LPCOLESTR source, LPCOLESTR description, IErrorInfo** info);

/// IErrorInfo is known by IID_IErrorInfo.
template <>
struct IidOf<IErrorInfo> : IidIs<IID_IErrorInfo> {};
