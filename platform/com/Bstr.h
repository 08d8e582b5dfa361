/// \file
/// BSTR allocation: a 32-bit byte-length prefix, the UTF-16 units, then a terminating zero unit.
#pragma once

#include "com/Types.h"

/// Copies a zero-terminated string; null in gives null out.
BSTR SysAllocString(LPCOLESTR text);
/// Allocates room for `length` units and copies them from `text` when it is not null (else zero-fills).
/// Returns null when memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
/// Length in UTF-16 units; 0 for null.
UINT SysStringLen(BSTR text);
/// Length in bytes, as stored in the prefix; 0 for null.
UINT SysStringByteLen(BSTR text);
/// Frees a BSTR from SysAllocString*; null is ignored.
void SysFreeString(BSTR text);
