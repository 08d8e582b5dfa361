/// \file
/// IDispatch: late-bound calls by name, and ISupportErrorInfo, which says which interfaces set error info.
#pragma once

#include "com/TypeInfo.h"

/// Late-bound calls: the members of an object's dual interface found and called by name, as scripting
/// clients do; IKapDispatchImpl answers it from a type library.
struct IDispatch : IUnknown {
    /// Writes 1 when the object gives type information (GetTypeInfo), else 0.
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    /// The type information of the interface; `index` must be 0.
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    /// Maps a member's name and its parameters' names to dispatch identifiers; `iid` must be null (GUID_NULL).
    virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) = 0;
    /// Calls member `id` with `params`: the result into `result`, an exception's description into `exception`,
    /// the position of a wrong argument into `argError`.
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, UINT* argError) = 0;

protected:
    ~IDispatch() = default;
};

/// Answered by an object whose failures record error info (SetErrorInfo) for the caller.
struct ISupportErrorInfo : IUnknown {
    /// S_OK when the interface's methods record error info on failure, else S_FALSE.
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;

protected:
    ~ISupportErrorInfo() = default;
};

/// IDispatch is known by IID_IDispatch.
template <>
struct IidOf<IDispatch> : IidIs<IID_IDispatch> {};

/// ISupportErrorInfo is known by IID_ISupportErrorInfo.
template <>
struct IidOf<ISupportErrorInfo> : IidIs<IID_ISupportErrorInfo> {};
