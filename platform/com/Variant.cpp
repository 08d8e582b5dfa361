/*
 * Resets variants and exception records, first releasing the strings and interface references they
 * own.
 */
#include "com/Variant.h"

#include <cstring>

#include "com/Bstr.h"

// Frees nothing and leaves the payload as it is, so use it on fresh storage; a variant that owns
// something needs VariantClear.
void VariantInit(VARIANT* value) {
    value->vt = VT_EMPTY;
    value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
}

HRESULT VariantClear(VARIANT* value) {
    if (!value) return E_INVALIDARG;
    // Must come before the switch: a by-reference string has the tag 0x4008, which matches no case
    // and would be refused.
    if (value->vt & VT_BYREF) {
        VariantInit(value);
        return S_OK;
    }
    switch (value->vt) {
        case VT_BSTR: SysFreeString(value->bstrVal); break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (value->punkVal) value->punkVal->Release();
            break;
        case VT_EMPTY:
        case VT_NULL:
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_I8:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_ERROR:
        case VT_BOOL:
        case VT_HRESULT: break;
        default: return DISP_E_BADVARTYPE;
    }
    VariantInit(value);
    // Clears the whole eight-byte payload, so no released pointer remains.
    value->llVal = 0;
    return S_OK;
}

void ClearExcepInfo(EXCEPINFO* info) {
    if (!info) return;
    SysFreeString(info->bstrSource);
    SysFreeString(info->bstrDescription);
    SysFreeString(info->bstrHelpFile);
    std::memset(info, 0, sizeof *info);
}
