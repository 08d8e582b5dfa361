// IErrorInfo and the calling thread's current error info, which describes the last failure.
#pragma once

#include "com/Unknown.h"

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

// Replaces the thread's error info (null clears it); takes a reference on `info`.
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
// Hands the thread's error info to the caller and clears it: S_OK with it, S_FALSE (and null) without.
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);
// Makes an error info object; the strings are copied. The result holds one reference for the caller.
HRESULT CreateErrorInfoObject(REFGUID guid, LPCOLESTR source, LPCOLESTR description, IErrorInfo** info);
