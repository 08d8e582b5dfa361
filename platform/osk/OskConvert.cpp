#include "osk/OskConvert.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "com/Bstr.h"

namespace {

// The value a VARIANT stands for, with one level of VT_BYREF (and of VT_BYREF | VT_VARIANT) taken away.
// False when it is malformed: a null reference, or a by-reference type that has no plain form here.
bool Dereference(const VARIANT& given, VARIANT& plain) {
    const VARIANT* value = &given;
    if (value->vt == (VT_BYREF | VT_VARIANT)) {
        if (!value->pvarVal || value->pvarVal->vt == (VT_BYREF | VT_VARIANT)) return false;
        value = value->pvarVal;
    }
    plain = *value;
    if (!(value->vt & VT_BYREF)) return true;
    if (!value->byref) return false;
    plain.vt = static_cast<VARTYPE>(value->vt & ~VT_BYREF);
    plain.llVal = 0;
    switch (plain.vt) {
        case VT_I1: plain.cVal = *value->pcVal; break;
        case VT_UI1: plain.bVal = *value->pbVal; break;
        case VT_I2: plain.iVal = *value->piVal; break;
        case VT_UI2: plain.uiVal = *value->puiVal; break;
        case VT_I4:
        case VT_INT: plain.lVal = *value->plVal; break;
        case VT_UI4:
        case VT_UINT: plain.ulVal = *value->pulVal; break;
        case VT_I8: plain.llVal = *value->pllVal; break;
        case VT_UI8: plain.ullVal = *value->pullVal; break;
        case VT_R4: plain.fltVal = *value->pfltVal; break;
        case VT_R8: plain.dblVal = *value->pdblVal; break;
        case VT_BOOL: plain.boolVal = *value->pboolVal; break;
        case VT_BSTR: plain.bstrVal = *value->pbstrVal; break;
        case VT_UNKNOWN:
        case VT_DISPATCH: plain.punkVal = *value->ppunkVal; break;
        default: return false;
    }
    return true;
}

// Integer types as a signed 64-bit value, or (for VT_UI8 above that range) as unsigned.
bool IntegerValue(const VARIANT& value, std::int64_t& signedValue, bool& tooLarge) {
    tooLarge = false;
    switch (value.vt) {
        case VT_I1: signedValue = value.cVal; return true;
        case VT_UI1: signedValue = value.bVal; return true;
        case VT_I2: signedValue = value.iVal; return true;
        case VT_UI2: signedValue = value.uiVal; return true;
        case VT_BOOL: signedValue = value.boolVal; return true;
        case VT_I4:
        case VT_INT: signedValue = value.lVal; return true;
        case VT_UI4:
        case VT_UINT: signedValue = value.ulVal; return true;
        case VT_I8: signedValue = value.llVal; return true;
        case VT_UI8:
            tooLarge = value.ullVal > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            signedValue = tooLarge ? 0 : static_cast<std::int64_t>(value.ullVal);
            return true;
        default: return false;
    }
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Rounds half to even (2.5 gives 2, 3.5 gives 4, -2.5 gives -2); false for NaN and for results outside the
// 32-bit range.
bool RoundToLong(double value, LONG* result) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return false;  // NaN fails here too
    double rounded = std::floor(value);
    const double fraction = value - rounded;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) rounded += 1.0;
    if (rounded < -2147483648.0 || rounded > 2147483647.0) return false;
    *result = static_cast<LONG>(rounded);
    return true;
}

// A decimal number as written: the digits of the mantissa with the point taken out, how many of them came
// before the point, and the exponent (saturated far beyond anything a double holds).
struct DecimalText {
    bool negative = false;
    std::string digits;
    std::size_t integerDigits = 0;
    long exponent = 0;
};

// Checks the grammar that ParseDecimal describes; false for anything else.
bool ScanDecimal(std::u16string_view text, DecimalText& decimal) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    std::size_t i = 0;
    decimal.negative = i < text.size() && text[i] == u'-';
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    for (; i < text.size() && IsDigit(text[i]); ++i) decimal.digits += static_cast<char>(text[i]);
    decimal.integerDigits = decimal.digits.size();
    if (i < text.size() && text[i] == u'.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i) decimal.digits += static_cast<char>(text[i]);
    }
    if (decimal.digits.empty()) return false;
    decimal.exponent = 0;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        const bool negativeExponent = i < text.size() && text[i] == u'-';
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
        const std::size_t start = i;
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            if (decimal.exponent < 100000) decimal.exponent = decimal.exponent * 10 + (text[i] - u'0');
        }
        if (i == start) return false;
        if (negativeExponent) decimal.exponent = -decimal.exponent;
    }
    return i == text.size();
}

// Rounds the exact decimal value half to even, without going through a double (which would lose the digits
// that decide a tie, such as the last one of "2.5000000000000001"). False outside the 32-bit range.
bool RoundDecimalToLong(const DecimalText& decimal, LONG* result) {
    // The digits start at their first significant one; `split` is how many of them belong to the integer part.
    std::string_view digits = decimal.digits;
    long long split = static_cast<long long>(decimal.integerDigits) + decimal.exponent;
    while (!digits.empty() && digits.front() == '0') {
        digits.remove_prefix(1);
        --split;
    }
    if (digits.empty()) {
        *result = 0;
        return true;
    }
    if (split > 10) return false;  // at least 10^10
    std::uint64_t magnitude = 0;
    for (long long k = 0; k < split; ++k)
        magnitude = magnitude * 10 + (k < static_cast<long long>(digits.size()) ? digits[k] - '0' : 0);
    // The fraction against one half: a leading zero (split < 0) puts it below; otherwise its first digit
    // decides, and a 5 is a tie only when nothing but zeros follows.
    bool roundUp = false;
    if (split >= 0 && split < static_cast<long long>(digits.size())) {
        const std::string_view fraction = digits.substr(static_cast<std::size_t>(split));
        if (fraction.front() > '5') {
            roundUp = true;
        } else if (fraction.front() == '5') {
            const bool tie = fraction.find_first_not_of('0', 1) == std::string_view::npos;
            roundUp = !tie || magnitude % 2 != 0;
        }
    }
    if (roundUp) ++magnitude;
    const std::uint64_t limit = decimal.negative ? 2147483648u : 2147483647u;
    if (magnitude > limit) return false;
    const std::int64_t value =
        decimal.negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    *result = static_cast<LONG>(value);
    return true;
}

// A decimal number: optional blanks, an optional sign, digits with an optional fraction, an optional
// exponent, optional blanks. DISP_E_TYPEMISMATCH for anything else; DISP_E_OVERFLOW when it exceeds a double.
// A value too small for a double reads as zero.
HRESULT ParseDecimal(std::u16string_view text, double* result) {
    DecimalText decimal;
    if (!ScanDecimal(text, decimal)) return DISP_E_TYPEMISMATCH;
    // std::from_chars takes no '+' and no blanks, so it reads a rebuilt ASCII form.
    std::string ascii = decimal.negative ? "-" : "";
    ascii.append(decimal.digits, 0, decimal.integerDigits);
    ascii += '.';
    ascii.append(decimal.digits, decimal.integerDigits);
    ascii += 'e';
    ascii += std::to_string(decimal.exponent);
    // The decimal exponent of the first significant digit, to tell overflow from underflow below.
    const std::size_t firstSignificant = decimal.digits.find_first_not_of('0');
    const long long leadingOrder =
        firstSignificant == std::string::npos
            ? 0
            : static_cast<long long>(decimal.integerDigits) - static_cast<long long>(firstSignificant);
    double value = 0.0;
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (end != ascii.data() + ascii.size()) return DISP_E_TYPEMISMATCH;
    if (error == std::errc::result_out_of_range) {
        if (leadingOrder + decimal.exponent > 0) return DISP_E_OVERFLOW;
        value = decimal.negative ? -0.0 : 0.0;
    } else if (error != std::errc()) {
        return DISP_E_TYPEMISMATCH;
    }
    *result = value;
    return S_OK;
}

}  // namespace

HRESULT OskToLong(const VARIANT& given, LONG* result) {
    VARIANT value;
    if (!Dereference(given, value)) return DISP_E_TYPEMISMATCH;
    std::int64_t integer = 0;
    bool tooLarge = false;
    if (IntegerValue(value, integer, tooLarge)) {
        if (tooLarge || integer < std::numeric_limits<LONG>::min() || integer > std::numeric_limits<LONG>::max())
            return DISP_E_OVERFLOW;
        *result = static_cast<LONG>(integer);
        return S_OK;
    }
    double floating = 0.0;
    if (value.vt == VT_R4) {
        floating = value.fltVal;
    } else if (value.vt == VT_R8) {
        floating = value.dblVal;
    } else if (value.vt == VT_BSTR) {
        DecimalText decimal;
        if (!ScanDecimal({value.bstrVal ? value.bstrVal : u"", SysStringLen(value.bstrVal)}, decimal))
            return DISP_E_TYPEMISMATCH;
        return RoundDecimalToLong(decimal, result) ? S_OK : DISP_E_OVERFLOW;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    return RoundToLong(floating, result) ? S_OK : DISP_E_OVERFLOW;
}

HRESULT OskToDouble(const VARIANT& given, double* result) {
    VARIANT value;
    if (!Dereference(given, value)) return DISP_E_TYPEMISMATCH;
    std::int64_t integer = 0;
    bool tooLarge = false;
    if (IntegerValue(value, integer, tooLarge)) {
        *result = tooLarge ? static_cast<double>(value.ullVal) : static_cast<double>(integer);
        return S_OK;
    }
    switch (value.vt) {
        case VT_R4: *result = value.fltVal; return S_OK;
        case VT_R8: *result = value.dblVal; return S_OK;
        case VT_BSTR: return ParseDecimal({value.bstrVal ? value.bstrVal : u"", SysStringLen(value.bstrVal)}, result);
        default: return DISP_E_TYPEMISMATCH;
    }
}

HRESULT OskToBstr(const VARIANT& given, BSTR* result) {
    VARIANT value;
    if (!Dereference(given, value) || value.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    *result = value.bstrVal;
    return S_OK;
}

HRESULT OskToInterface(const VARIANT& given, REFIID iid, IUnknown** result) {
    VARIANT value;
    if (!Dereference(given, value) || (value.vt != VT_UNKNOWN && value.vt != VT_DISPATCH)) return DISP_E_TYPEMISMATCH;
    *result = nullptr;
    if (!value.punkVal) return S_OK;
    void* face = nullptr;
    if (FAILED(value.punkVal->QueryInterface(iid, &face)) || !face) return DISP_E_TYPEMISMATCH;
    *result = static_cast<IUnknown*>(face);
    return S_OK;
}

HRESULT OskToLongPointer(const VARIANT& value, LONG** result) {
    if ((value.vt != (VT_BYREF | VT_I4) && value.vt != (VT_BYREF | VT_INT)) || !value.plVal) return DISP_E_TYPEMISMATCH;
    *result = value.plVal;
    return S_OK;
}
