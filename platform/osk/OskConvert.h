// Conversion of dispatch arguments (VARIANTs, possibly by reference) to the types that methods declare.
// Each conversion gives S_OK, DISP_E_TYPEMISMATCH (the value has no form of the declared type) or
// DISP_E_OVERFLOW (it has one, but out of range). Nothing the caller owns is changed.
#pragma once

#include "com/Variant.h"

// long: from every integer type (VARIANT_BOOL included) in range, from float and double rounded half to even
// (2.5 gives 2, 3.5 gives 4, -2.5 gives -2), and from a BSTR that holds a decimal number (its exact decimal
// value, rounded the same way).
HRESULT OskToLong(const VARIANT& value, LONG* result);
// double: from every integer type, float, double and a BSTR that holds a decimal number: optional blanks, an
// optional sign, digits with an optional fraction, an optional exponent, optional blanks (DISP_E_OVERFLOW when
// it exceeds a double; a value too small for one reads as zero).
HRESULT OskToDouble(const VARIANT& value, double* result);
// BSTR: only from a BSTR; the result is borrowed from the caller's value.
HRESULT OskToBstr(const VARIANT& value, BSTR* result);
// An interface pointer: from VT_UNKNOWN or VT_DISPATCH through QueryInterface for `iid`; null gives null.
// A non-null result holds one reference for the caller.
HRESULT OskToInterface(const VARIANT& value, REFIID iid, IUnknown** result);
// The address of a 32-bit integer that an [out] long* parameter writes: VT_BYREF | VT_I4 (or VT_INT).
HRESULT OskToLongPointer(const VARIANT& value, LONG** result);
