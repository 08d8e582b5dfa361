/// \file
/// VARIANT, DISPPARAMS and EXCEPINFO: the self-describing values and records that dispatch calls carry.
#pragma once

#include "com/Unknown.h"

struct IDispatch;

/// The type tags of a VARIANT (VARIANT::vt); VT_BYREF marks a pointer to a value of the tagged type.
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

/// The two values of a VARIANT_BOOL.
///@{
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
///@}

/// A value tagged with its type: `vt` says which member of the union holds it.
struct VARIANT {
    /// The type tag, a VARENUM value.
    VARTYPE vt;
    /// Unused, zero.
    ///@{
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    ///@}
    union {
        std::int64_t llVal;
        std::uint64_t ullVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        std::int16_t iVal;
        std::uint16_t uiVal;
        std::int8_t cVal;
        std::uint8_t bVal;
        float fltVal;
        double dblVal;
        double date;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        std::int64_t* pllVal;
        std::uint64_t* pullVal;
        LONG* plVal;
        ULONG* pulVal;
        INT* pintVal;
        UINT* puintVal;
        std::int16_t* piVal;
        std::uint16_t* puiVal;
        std::int8_t* pcVal;
        std::uint8_t* pbVal;
        float* pfltVal;
        double* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
        void* byref;
    };
};
/// A VARIANT passed as an argument.
using VARIANTARG = VARIANT;

/// Sets vt to VT_EMPTY.
void VariantInit(VARIANT* value);
/// Frees what the variant owns (its BSTR, its interface reference) and leaves it VT_EMPTY.
/// By-reference variants own nothing. Unknown types give DISP_E_BADVARTYPE and are left alone.
HRESULT VariantClear(VARIANT* value);

/// The arguments of a late-bound call.
struct DISPPARAMS {
    VARIANTARG* rgvarg;  ///< arguments in reverse order: the last argument comes first
    /// The dispatch identifiers of the named arguments, which come first in `rgvarg`.
    DISPID* rgdispidNamedArgs;
    /// The number of arguments, named ones included.
    UINT cArgs;
    /// The number of named arguments.
    UINT cNamedArgs;
};

/// What a late-bound call that fails with DISP_E_EXCEPTION says about the failure.
struct EXCEPINFO {
    /// An error number instead of `scode` (0 here), and an unused field.
    ///@{
    WORD wCode;
    WORD wReserved;
    ///@}
    /// Who failed; null from this library.
    BSTR bstrSource;
    /// What went wrong, for people.
    BSTR bstrDescription;
    /// Help for the failure: none in this library (null and 0).
    ///@{
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    ///@}
    /// Unused, null.
    void* pvReserved;
    /// Fills the record in later when not null; null from this library.
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    /// The failure's result code.
    SCODE scode;
};

/// Frees the record's strings and zeroes it.
void ClearExcepInfo(EXCEPINFO* info);

/// What a late-bound call does (the `flags` of Invoke): call a method, read or set a property.
///@{
constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
///@}
/// The dispatch identifier given for a name that is not known.
constexpr DISPID DISPID_UNKNOWN = -1;
