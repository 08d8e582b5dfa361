/// \file
/// Scalar types, result codes and string types of the component model, shared by every interface.
#pragma once

#include <cstdint>

/// The fixed-width scalars of interface signatures. HRESULT is a result code: negative for a failure.
///@{
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using MEMBERID = DISPID;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using BOOL = std::int32_t;
///@}

/// Text crosses interfaces as 16-bit UTF-16 code units.
using OLECHAR = char16_t;
/// Pointers to UTF-16 text.
///@{
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
///@}
/// A BSTR points just past a 32-bit byte-length prefix; null means the empty string.
using BSTR = OLECHAR*;

/// An HRESULT from its 32 bits as written in hex.
constexpr HRESULT MakeHResult(std::uint32_t value) { return static_cast<HRESULT>(value); }
/// Whether a result code means success (S_OK, S_FALSE) or failure.
///@{
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
///@}

/// The result codes of the component model, with their usual values.
///@{
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
// SimpleObject::QueryInterface returns this after setting the caller's pointer to null, so a
// failed query leaves no stale pointer behind.
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
// SimpleObject::QueryInterface gives this for a null out-pointer, before it touches the object or
// its reference count.
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
// RequireConnection in the container code raises this when a caller insists on a root and none is
// connected.
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
constexpr HRESULT SELFREG_E_CLASS = MakeHResult(0x80040201);
constexpr HRESULT SELFREG_E_TYPELIB = MakeHResult(0x80040200);
///@}
/// A call reached an object that another thread is inside.
constexpr HRESULT RPC_E_WRONG_THREAD = MakeHResult(0x8001010E);

/// The failures of late-bound calls (IDispatch::Invoke, ITypeInfo::Invoke).
///@{
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHResult(0x80020007);
// VariantClear answers this for a type tag outside its list and leaves the variant as it was, so
// whatever that variant holds has not been released.
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHResult(0x8002000F);
///@}

/// The failures of type-library lookups and loading.
///@{
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHResult(0x8002801D);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHResult(0x8002802B);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MakeHResult(0x80029C4A);
///@}
