// Calls a target's methods through ITypeInfo::Invoke with random, well-formed argument arrays: every VARIANT
// type, by-reference forms, nested variants, odd flags, wrong counts and named arguments. The call must never
// touch memory it was not given, must leave every reference count where it was, and must name a valid
// argument when it refuses one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "com/Com.h"
#include "osk/OskExports.h"
#include "tests/support/StandIn.h"

namespace {

// Must equal the uuid in kIdl below, because TheTypeInfo looks the interface up by this value and
// aborts when it isn't found.
constexpr IID IID_IFuzzTarget{0x75A55799, 0x4C3C, 0x4FF1, {0x81, 0x45, 0x5B, 0xF4, 0xCB, 0xD2, 0xD3, 0x1D}};

// Methods and parameters must match struct IFuzzTarget in order and type, since Invoke calls the
// C++ object from this description alone. No ids are written here, yet the harness takes 2 to be
// Mixed, so a method put before Mixed would break that.
constexpr const char* kIdl = R"(
[uuid(08AD293D-13EC-4B08-957B-B27F77FCA15D), version(1.0)]
library FuzzTarget
{
    [uuid(75A55799-4C3C-4FF1-8145-5BF4CBD2D31D), dual]
    interface IFuzzTarget : IDispatch
    {
        HRESULT None();
        HRESULT Mixed([in] long a, [in] double b, [in] BSTR c, [in] IUnknown* d, [in] IFuzzTarget* e,
                      [in] long f, [in] double g, [in] BSTR h, [in, out] long* i, [out, retval] long* j);
        HRESULT Fail([in] long result);
    };
};
)";

struct IFuzzTarget : IDispatch {
    virtual HRESULT None() = 0;
    virtual HRESULT Mixed(LONG a, double b, BSTR c, IUnknown* d, IFuzzTarget* e, LONG f, double g, BSTR h, LONG* i,
                          LONG* j) = 0;
    virtual HRESULT Fail(LONG result) = 0;

protected:
    ~IFuzzTarget() = default;
};

// Volatile, so the compiler can't drop the reads in Touch whose sum nobody uses.
volatile std::uint32_t g_sink;

// Reads every unit of a BSTR, so that a bad pointer shows up under the address sanitizer.
void Touch(BSTR text) {
    // SysStringLen gives 0 for a null BSTR, so a null text is skipped without a read.
    for (UINT i = 0; i < SysStringLen(text); ++i) g_sink = g_sink + text[i];
}

class Target final : public testsupport::StandIn<IFuzzTarget, IID_IDispatch, IID_IFuzzTarget> {
public:
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT None() override { return S_OK; }
    // Uses each pointer it receives, so that a wrongly converted argument fails here and not
    // unnoticed. The value written to j is what Invoke hands back as the call's result.
    HRESULT Mixed(LONG a, double, BSTR c, IUnknown* d, IFuzzTarget* e, LONG f, double, BSTR h, LONG* i,
                  LONG* j) override {
        Touch(c);
        Touch(h);
        if (d) {
            // The pair leaves the count as it was, which the check at the end of each run depends
            // on, while still making two virtual calls through the pointer.
            d->AddRef();
            d->Release();
        }
        if (e) e->None();
        *i = a;
        *j = f;
        return S_OK;
    }
    // Returns the caller's number as the HRESULT, so a negative one is a failure. It then also
    // leaves error info on the thread for Invoke to find.
    HRESULT Fail(LONG result) override {
        if (result < 0) {
            IErrorInfo* info = nullptr;
            if (CreateErrorInfoObject(GUID_NULL, nullptr, u"Failed on purpose.", &info) == S_OK) {
                SetErrorInfo(0, info);
                // SetErrorInfo holds its own reference, so the local one is given up here.
                info->Release();
            }
        }
        return result;
    }
};

class Stranger final : public testsupport::StandIn<IUnknown> {};

// Owns everything the arguments point to for one call.
class Arguments {
public:
    Arguments(FuzzedDataProvider& input, Target& target, Stranger& stranger)
        : m_input(input), m_target(target), m_stranger(stranger) {}
    // A copy would free the same strings twice, and its variants would point into the original's
    // storage.
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    // Frees the strings only here. The argument variants are never cleared: they borrow strings
    // and objects, so clearing them would free a text twice or drop a reference nobody took.
    ~Arguments() {
        for (BSTR text : m_texts) SysFreeString(text);
    }

    // Any argument: a value, a reference to one, a reference to another argument, or any type tag at all.
    VARIANT Make(int depth) {
        switch (m_input.ConsumeIntegralInRange(0, 3)) {
            case 0: return MakePlain();
            case 1: {
                // A reference to a value; sometimes a null reference.
                VARIANT& pointee = m_pointees.emplace_back(MakePlain());
                VARIANT value = Empty();
                // Keeps the base type and adds the reference flag: VT_I4 (3) becomes 0x4003. The
                // members of the union share one address, so &pointee.llVal serves for whichever
                // type the tag names.
                value.vt = static_cast<VARTYPE>((pointee.vt & VT_TYPEMASK) | VT_BYREF);
                value.byref = m_input.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &pointee.llVal;
                return value;
            }
            case 2: {
                // Nesting ends at depth 2: an argument made at depth 0 can refer to one of depth
                // 1, that to one of depth 2, and that only to an empty variant.
                VARIANT& pointee = m_pointees.emplace_back(depth < 2 ? Make(depth + 1) : Empty());
                VARIANT value = Empty();
                value.vt = VT_BYREF | VT_VARIANT;
                value.pvarVal = m_input.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &pointee;
                return value;
            }
            default: {
                // Any type tag at all, with nothing to point to.
                VARIANT value = Empty();
                // The payload stays zero, so a tag that stands for a pointer comes with a null
                // one.
                value.vt = m_input.ConsumeIntegral<VARTYPE>();
                return value;
            }
        }
    }

    // An argument of a form that converts to the declared kind, mostly, so that calls reach the method.
    enum class Kind { Long, Double, Text, Unknown, Target, LongReference };
    VARIANT MakeFitting(Kind kind) {
        VARIANT value = Empty();
        switch (kind) {
            case Kind::Long:
            case Kind::Double:
                if (m_input.ConsumeBool()) {
                    value.vt = m_input.ConsumeBool() ? VT_I4 : VT_R8;
                    // The same 64 random bits serve both tags. As VT_R8 they may be a NaN or lie
                    // far outside the range of a long, so even a fitting call can be refused.
                    value.llVal = m_input.ConsumeIntegral<std::int64_t>();
                } else {
                    value.vt = VT_BSTR;
                    value.bstrVal = Text();
                }
                break;
            case Kind::Text:
                value.vt = VT_BSTR;
                value.bstrVal = Text();
                break;
            case Kind::Unknown:
                value.vt = VT_UNKNOWN;
                value.punkVal = Object();
                break;
            case Kind::Target:
                value.vt = VT_DISPATCH;
                // The cast picks the IFuzzTarget base first, so the pointer stored is the one
                // whose vtable Mixed's parameter e expects.
                value.pdispVal = m_input.ConsumeBool() ? static_cast<IFuzzTarget*>(&m_target) : nullptr;
                break;
            case Kind::LongReference: {
                VARIANT& pointee = m_pointees.emplace_back(Empty());
                value.vt = VT_BYREF | VT_I4;
                value.plVal = &pointee.lVal;
                // Returns early so that the reference to a long isn't wrapped in a further
                // reference below. Mixed writes its first argument into the pointee.
                return value;
            }
        }
        // Sometimes the same value by reference.
        if (m_input.ConsumeIntegralInRange(0, 3) == 0) {
            // A shallow copy: a text is then reachable through the pointee only, and m_texts still
            // frees it once.
            VARIANT& pointee = m_pointees.emplace_back(value);
            value = Empty();
            value.vt = VT_BYREF | VT_VARIANT;
            value.pvarVal = &pointee;
        }
        return value;
    }

private:
    static VARIANT Empty() {
        VARIANT value;
        VariantInit(&value);
        // VariantInit is only sure to set the type, so the payload is zeroed separately.
        value.llVal = 0;
        return value;
    }

    // A number of any type, a text or an object.
    VARIANT MakePlain() {
        static constexpr VARTYPE kNumbers[] = {VT_I1,   VT_UI1,   VT_I2,   VT_UI2, VT_I4,     VT_UI4,  VT_I8,
                                               VT_UI8,  VT_INT,   VT_UINT, VT_R4,  VT_R8,     VT_BOOL, VT_EMPTY,
                                               VT_NULL, VT_ERROR, VT_DATE, VT_CY,  VT_HRESULT};
        VARIANT value = Empty();
        switch (m_input.ConsumeIntegralInRange(0, 2)) {
            case 0:
                value.vt = m_input.PickValueInArray(kNumbers);
                // Narrow types see just part of these bits, so a VT_BOOL may hold a value that is
                // neither 0 nor -1.
                value.llVal = m_input.ConsumeIntegral<std::int64_t>();
                break;
            case 1:
                value.vt = VT_BSTR;
                value.bstrVal = Text();
                break;
            default:
                value.vt = m_input.ConsumeBool() ? VT_UNKNOWN : VT_DISPATCH;
                value.punkVal = Object();
                break;
        }
        return value;
    }

    BSTR Text() {
        // A null BSTR is a legal empty string, so one text in eight is null.
        if (m_input.ConsumeIntegralInRange(0, 7) == 0) return nullptr;
        const std::string bytes = m_input.ConsumeRandomLengthString(64);
        std::u16string units;
        // Going through unsigned char maps byte 0xE9 to 0x00E9; a signed char would be
        // sign-extended to 0xFFE9.
        for (char c : bytes) units += static_cast<char16_t>(static_cast<unsigned char>(c));
        m_texts.push_back(SysAllocStringLen(units.data(), static_cast<UINT>(units.size())));
        return m_texts.back();
    }
    // Hands out a borrowed pointer without AddRef; the caller's target and stranger outlive the
    // arguments.
    IUnknown* Object() {
        switch (m_input.ConsumeIntegralInRange(0, 2)) {
            case 0: return nullptr;
            case 1: return &m_stranger;
            default: return static_cast<IFuzzTarget*>(&m_target);
        }
    }

    FuzzedDataProvider& m_input;
    Target& m_target;
    Stranger& m_stranger;
    // A deque, because appending leaves the addresses of earlier elements valid, and variants made
    // before point at them.
    std::deque<VARIANT> m_pointees;
    std::vector<BSTR> m_texts;
};

// Parses the description on the first call and keeps the type info for the life of the process, so
// later inputs don't pay for it again.
ITypeInfo* TheTypeInfo() {
    static ITypeInfo* info = [] {
        ITypeLib* library = nullptr;
        if (OskExports::LoadTypeLibText(kIdl, "fuzz-target.idl", &library) != S_OK) std::abort();
        ITypeInfo* found = nullptr;
        if (library->GetTypeInfoOfGuid(IID_IFuzzTarget, &found) != S_OK) std::abort();
        library->Release();
        return found;
    }();
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Target target;
    Stranger stranger;
    {
        // The inner block ends the arguments' life before the reference counts are checked, while
        // both objects still exist.
        Arguments arguments(input, target, stranger);
        const bool fitting = input.ConsumeBool();
        // The library has three methods, so at least two of the ids 0 to 4 name none of them.
        const MEMBERID id = fitting ? 2 : input.ConsumeIntegralInRange<MEMBERID>(0, 4);
        const WORD flags = fitting || input.ConsumeBool() ? DISPATCH_METHOD : input.ConsumeIntegral<WORD>();
        std::vector<VARIANT> args;
        if (fitting) {
            // Mixed's parameters, last first.
            using Kind = Arguments::Kind;
            // DISPPARAMS holds arguments in reverse order. Nine are passed for ten parameters,
            // because the retval j comes back through the result.
            for (Kind kind : {Kind::LongReference, Kind::Text, Kind::Double, Kind::Long, Kind::Target, Kind::Unknown,
                              Kind::Text, Kind::Double, Kind::Long})
                args.push_back(arguments.MakeFitting(kind));
        } else {
            const UINT given = input.ConsumeIntegralInRange<UINT>(0, 12);
            for (UINT i = 0; i < given; ++i) args.push_back(arguments.Make(0));
        }
        const auto count = static_cast<UINT>(args.size());
        std::vector<DISPID> named(fitting ? 0 : input.ConsumeIntegralInRange<UINT>(0, 2), 0);
        DISPPARAMS params{args.empty() ? nullptr : args.data(), named.empty() ? nullptr : named.data(), count,
                          static_cast<UINT>(named.size())};

        VARIANT result;
        VariantInit(&result);
        EXCEPINFO exception{};
        // Larger than any possible count, so a refusal that leaves the index unset fails the check
        // below.
        UINT argError = 0xFFFFFFFFu;
        const HRESULT hr = TheTypeInfo()->Invoke(static_cast<IFuzzTarget*>(&target), id, flags, &params, &result,
                                                 &exception, &argError);
        if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) && argError >= count) std::abort();
        // Only Mixed has a retval, a long, so a successful call to another method must leave the
        // result empty.
        if (hr == S_OK && !(result.vt == VT_EMPTY || (id == 2 && result.vt == VT_I4))) std::abort();
        if (hr == DISP_E_EXCEPTION && exception.scode >= 0) std::abort();
        ClearExcepInfo(&exception);
        VariantClear(&result);
    }
    // A count above 1 means a leaked reference, one below 1 a release too many.
    if (target.Refs() != 1 || stranger.Refs() != 1) std::abort();
    // Drops the error info Fail may have left on the thread, so that one input can't influence the
    // next.
    SetErrorInfo(0, nullptr);
    return 0;
}
