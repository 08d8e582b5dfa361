/// \file
/// ITypeInfo and ITypeLib: the parts of the type-library interfaces that dispatch and its hosts use.
#pragma once

#include "com/Variant.h"

/// The description of one interface in a type library: its methods, their names and dispatch identifiers.
struct ITypeInfo : IUnknown {
    /// The identifier of the described interface.
    virtual HRESULT GetGuid(GUID* guid) = 0;
    /// Number of methods described.
    virtual HRESULT GetFuncCount(UINT* count) = 0;
    /// Maps the first name to a member's dispatch identifier; further names are its parameters.
    virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    /// Calls the member on `instance`, a pointer to the described interface, through its table.
    virtual HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, UINT* argError) = 0;
    /// A member's name and help string; each out-argument may be null. This library has no help files:
    /// `helpContext` is set to 0 and `helpFile` to null. TYPE_E_ELEMENTNOTFOUND for an unknown member.
    virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) = 0;
    /// The member's name followed by the names of the parameters a caller passes, at most `maxNames` of them;
    /// `count` receives how many were written. An [out, retval] parameter is the call's result, not an
    /// argument, and is not named. TYPE_E_ELEMENTNOTFOUND for an unknown member.
    virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) = 0;
    /// The member identifier of method `index` (0 to GetFuncCount() - 1), so that a caller can list the
    /// members without knowing their names. TYPE_E_ELEMENTNOTFOUND for an index out of range.
    virtual HRESULT GetFuncId(UINT index, MEMBERID* id) = 0;

protected:
    ~ITypeInfo() = default;
};

/// A loaded type library: the descriptions of the interfaces it holds.
struct ITypeLib : IUnknown {
    /// The number of interfaces described.
    virtual UINT GetTypeInfoCount() = 0;
    /// The description of interface `index` (0 to GetTypeInfoCount() - 1).
    virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
    /// The description of the interface `guid`; TYPE_E_ELEMENTNOTFOUND when the library has none.
    virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
    /// The library's identifier and version.
    virtual HRESULT GetLibAttr(GUID* libraryId, WORD* majorVersion, WORD* minorVersion) = 0;

protected:
    ~ITypeLib() = default;
};

/// ITypeInfo is known by IID_ITypeInfo.
template <>
struct IidOf<ITypeInfo> : IidIs<IID_ITypeInfo> {};

/// ITypeLib is known by IID_ITypeLib.
template <>
struct IidOf<ITypeLib> : IidIs<IID_ITypeLib> {};
