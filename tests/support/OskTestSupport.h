// Helpers for the type-library and dispatch tests: a temporary folder, a private registry store, BSTRs that
// free themselves, VARIANT builders and argument lists given in declaration order.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/Com.h"
#include "support/ScopedRegistry.h"
#include "support/TempFolder.h"

namespace testsupport {

// BSTRs made for a test, freed when it ends.
class OskBstrs {
public:
    OskBstrs() = default;
    OskBstrs(const OskBstrs&) = delete;
    OskBstrs& operator=(const OskBstrs&) = delete;
    ~OskBstrs() {
        for (BSTR text : m_texts) SysFreeString(text);
    }
    BSTR operator()(std::u16string_view text) {
        m_texts.push_back(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
        return m_texts.back();
    }

private:
    std::vector<BSTR> m_texts;
};

inline VARIANT OskVariant(VARTYPE vt) {
    VARIANT value;
    std::memset(&value, 0, sizeof value);
    value.vt = vt;
    return value;
}
template <class Set>
VARIANT OskVariant(VARTYPE vt, Set set) {
    VARIANT value = OskVariant(vt);
    set(value);
    return value;
}
inline VARIANT OskI4(LONG x) {
    return OskVariant(VT_I4, [&](VARIANT& v) { v.lVal = x; });
}
inline VARIANT OskR8(double x) {
    return OskVariant(VT_R8, [&](VARIANT& v) { v.dblVal = x; });
}
inline VARIANT OskBstrVariant(BSTR x) {
    return OskVariant(VT_BSTR, [&](VARIANT& v) { v.bstrVal = x; });
}
inline VARIANT OskUnknown(IUnknown* x) {
    return OskVariant(VT_UNKNOWN, [&](VARIANT& v) { v.punkVal = x; });
}
inline VARIANT OskByRef(VARTYPE vt, void* target) {
    return OskVariant(static_cast<VARTYPE>(vt | VT_BYREF), [&](VARIANT& v) { v.byref = target; });
}

// Arguments given in declaration order and handed over last first, as dispatch callers do.
class OskArgs {
public:
    OskArgs(std::initializer_list<VARIANT> inOrder) : OskArgs(std::vector<VARIANT>(inOrder)) {}
    explicit OskArgs(std::vector<VARIANT> inOrder) : m_reversed(std::move(inOrder)) {
        std::reverse(m_reversed.begin(), m_reversed.end());
        Point();
    }
    OskArgs(const OskArgs& other) : m_reversed(other.m_reversed), m_named(other.m_named), m_params(other.m_params) {
        Point();
    }
    OskArgs& operator=(const OskArgs&) = delete;
    // Marks the last `count` arguments as named (by position).
    OskArgs& Named(UINT count) {
        m_named.clear();
        for (UINT i = 0; i < count; ++i) m_named.push_back(static_cast<DISPID>(i));
        m_params.cNamedArgs = count;
        Point();
        return *this;
    }
    // Named arguments first, in the order given, each with the identifier of its parameter; then the
    // positional ones, given in declaration order and handed over last first.
    static OskArgs WithNamed(std::vector<std::pair<DISPID, VARIANT>> named, std::vector<VARIANT> positional = {}) {
        OskArgs args(std::move(positional));
        std::vector<VARIANT> namedValues;
        for (const auto& [id, value] : named) {
            args.m_named.push_back(id);
            namedValues.push_back(value);
        }
        args.m_reversed.insert(args.m_reversed.begin(), namedValues.begin(), namedValues.end());
        args.m_params.cNamedArgs = static_cast<UINT>(named.size());
        args.Point();
        return args;
    }
    DISPPARAMS* Params() { return &m_params; }

private:
    void Point() {
        m_params.rgvarg = m_reversed.empty() ? nullptr : m_reversed.data();
        m_params.rgdispidNamedArgs = m_named.empty() ? nullptr : m_named.data();
        m_params.cArgs = static_cast<UINT>(m_reversed.size());
    }

    std::vector<VARIANT> m_reversed;
    std::vector<DISPID> m_named;
    DISPPARAMS m_params{};
};

// Byte patterns that show whether a callee wrote an out-argument.
inline constexpr unsigned char kOskPoison = 0xA5;
inline constexpr UINT kOskPoisonArgErr = 0xA5A5A5A5u;
template <class T>
void OskPoison(T& value) {
    std::memset(&value, kOskPoison, sizeof value);
}
template <class T>
bool OskIsPoisoned(const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (std::size_t i = 0; i < sizeof value; ++i)
        if (bytes[i] != kOskPoison) return false;
    return true;
}

inline std::u16string OskText(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : u""; }

}  // namespace testsupport
