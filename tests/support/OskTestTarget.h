// A target for dispatch tests: a dual interface whose methods record and check their own arguments, its type
// library text, and a sink object to pass as an interface argument. Objects here are owned by the test (on the
// stack); Release never deletes, so a test can check that references come back to where they were.
#pragma once

#include <cmath>
#include <string>

#include "kap/IKapDispatchImpl.h"
#include "support/OskTestSupport.h"
#include "support/StandIn.h"

namespace testsupport {

// These three identifiers appear a second time as uuid attributes in kOskTargetIdl, and both
// spellings must stay equal: OskTarget passes the constants to IKapDispatchImpl, while the library
// text carries its own copy.
inline constexpr GUID LIBID_OskTestTarget{0x8C1A7650, 0x1C87, 0x4389, {0x8F, 0x25, 0xD5, 0xB6, 0x6D, 0xBB, 0xEA, 0xD6}};
inline constexpr IID IID_IOskTarget{0xC8D098F2, 0x426A, 0x4F39, {0x87, 0xE6, 0x74, 0x00, 0x67, 0x2C, 0x98, 0x5B}};
inline constexpr IID IID_IOskTargetSink{0x36063EA7, 0x1D00, 0x4322, {0x87, 0x3F, 0xF0, 0x08, 0x3C, 0x80, 0x4D, 0xBE}};

// Slots: IDispatch's seven, then the methods in this order. Spill has enough integer, pointer and floating
// arguments to use up the registers of both kinds and pass the rest on the stack.
inline constexpr const char* kOskTargetIdl = R"(
// Test target library.
[uuid(8C1A7650-1C87-4389-8F25-D5B66DBBEAD6), version(1.0)]
library OskTestTarget
{
    importlib("stdole2.tlb");
    [uuid(C8D098F2-426A-4F39-87E6-7400672C985B), dual]
    interface IOskTarget : IDispatch
    {
        [id(1)] HRESULT NoArguments();
        HRESULT TakeLong([in] long value);
        HRESULT TakeDouble([in] double value);
        HRESULT TakeString([in] BSTR value);
        HRESULT TakeSink([in] IOskTargetSink* sink);
        [id(10)] HRESULT Spill([in] long a1, [in] double d1, [in] BSTR s1, [in] long a2, [in] double d2,
                               [in] IUnknown* u1, [in] long a3, [in] double d3, [in] long a4, [in] double d4,
                               [in] BSTR s2, [in] long a5, [in] double d5, [in] double d6, [in] long a6,
                               [in] double d7, [in] double d8, [in] long a7, [in] double d9,
                               [in] IOskTargetSink* sink, [in] double d10, [in] long a8,
                               [out, retval] long* checked);
        HRESULT Twice([in] long value, [out] long* doubled, [out, retval] long* tripled);
        HRESULT Fail([in] long result);
        HRESULT FailBare([in] long result);
    };
    [uuid(36063EA7-1D00-4322-873F-F0083C804DBE), oleautomation]
    interface IOskTargetSink : IUnknown
    {
        HRESULT Ping([in] long value, [out, retval] long* echoed);
    };
};
)";

struct IOskTargetSink : IUnknown {
    virtual HRESULT Ping(LONG value, LONG* echoed) = 0;

protected:
    // Protected and not virtual: nobody can delete an object through the interface pointer, and
    // the vtable holds the interface's methods and nothing else.
    ~IOskTargetSink() = default;
};

// The order of declaration is the order of the vtable, so it must follow the interface in
// kOskTargetIdl line by line. Counted from 0, NoArguments has slot 7 and FailBare slot 15; a
// method moved or added on one side alone would make calls by slot land in the wrong function.
struct IOskTarget : IDispatch {
    virtual HRESULT NoArguments() = 0;
    virtual HRESULT TakeLong(LONG value) = 0;
    virtual HRESULT TakeDouble(double value) = 0;
    virtual HRESULT TakeString(BSTR value) = 0;
    virtual HRESULT TakeSink(IOskTargetSink* sink) = 0;
    // With `this` and `checked` there are 15 integer or pointer arguments and 10 doubles. System V
    // x86-64 passes 6 and 8 of them in registers, so d9 and d10, for example, travel on the stack.
    virtual HRESULT Spill(LONG a1, double d1, BSTR s1, LONG a2, double d2, IUnknown* u1, LONG a3, double d3, LONG a4,
                          double d4, BSTR s2, LONG a5, double d5, double d6, LONG a6, double d7, double d8, LONG a7,
                          double d9, IOskTargetSink* sink, double d10, LONG a8, LONG* checked) = 0;
    // Only `tripled` is the return value in the type library; `doubled` is a plain out-argument.
    virtual HRESULT Twice(LONG value, LONG* doubled, LONG* tripled) = 0;
    // Fails through the guard, which leaves a description as error info.
    virtual HRESULT Fail(LONG result) = 0;
    // Returns `result` and leaves no error info.
    virtual HRESULT FailBare(LONG result) = 0;

protected:
    ~IOskTarget() = default;
};

}  // namespace testsupport

template <>
struct IidOf<testsupport::IOskTarget> : IidIs<testsupport::IID_IOskTarget> {};

namespace testsupport {

// The values Spill expects, in the order of its long and double parameters.
inline constexpr LONG kOskSpillLongs[8] = {1, -2, 300000, -4000000, 5, 2147483647, -2147483647 - 1, 8};
// The checks compare exactly, so a value must arrive bit for bit. 3e100 and -4.0e-100 lie outside
// the range of a float, and 9e9 outside that of a 32-bit integer, so a narrowing on the way shows
// up.
inline constexpr double kOskSpillDoubles[10] = {0.5, -1.25, 3e100, -4.0e-100, 5.5, 6.0, -7.75, 8.125, 9e9, -10.5};
// The two texts differ, so that s1 and s2 arriving in each other's place is noticed.
inline constexpr char16_t kOskSpillFirst[] = u"first";
inline constexpr char16_t kOskSpillSecond[] = u"second";

class OskTargetSink final : public testsupport::StandIn<IOskTargetSink, IID_IOskTargetSink> {
public:
    HRESULT Ping(LONG value, LONG* echoed) override {
        *echoed = value;
        return S_OK;
    }
};

// An object that answers nothing but IUnknown.
class OskStranger final : public testsupport::StandIn<IUnknown> {};

class OskTarget final : public testsupport::StandIn<IKapDispatchImpl<IOskTarget, &LIBID_OskTestTarget, 1, 0>,
                                                    IID_IDispatch, IID_IOskTarget> {
public:
    HRESULT NoArguments() override {
        // Counted before anything else, here and in the other interface methods, so a call that
        // ends in a failure still shows that it reached the target.
        ++calls;
        return S_OK;
    }
    HRESULT TakeLong(LONG value) override {
        ++calls;
        lastLong = value;
        return S_OK;
    }
    HRESULT TakeDouble(double value) override {
        ++calls;
        lastDouble = value;
        return S_OK;
    }
    HRESULT TakeString(BSTR value) override {
        ++calls;
        // A copy, so the test can read the text after the caller has freed its BSTR. OskText gives
        // an empty text for null too, which is why the next field records null separately.
        lastString = OskText(value);
        lastStringWasNull = value == nullptr;
        return S_OK;
    }
    HRESULT TakeSink(IOskTargetSink* sink) override {
        ++calls;
        // Kept without AddRef: the pointer is for comparing, and the sink's count stays as the
        // caller left it.
        lastSink = sink;
        return S_OK;
    }
    HRESULT Spill(LONG a1, double d1, BSTR s1, LONG a2, double d2, IUnknown* u1, LONG a3, double d3, LONG a4, double d4,
                  BSTR s2, LONG a5, double d5, double d6, LONG a6, double d7, double d8, LONG a7, double d9,
                  IOskTargetSink* sink, double d10, LONG a8, LONG* checked) override {
        ++calls;
        // Mismatch reports by throwing, so the checks have to stay inside the guarded lambda. The
        // first difference ends the call, and `checked` is then left unwritten.
        return KapGuard(GUID_NULL, IID_IOskTarget, [&] {
            // Gathered in declaration order, so index 0 is a1; a difference at index 2 is reported
            // as "a3".
            const LONG longs[] = {a1, a2, a3, a4, a5, a6, a7, a8};
            const double doubles[] = {d1, d2, d3, d4, d5, d6, d7, d8, d9, d10};
            for (int i = 0; i < 8; ++i)
                if (longs[i] != kOskSpillLongs[i]) Mismatch("a" + std::to_string(i + 1), std::to_string(longs[i]));
            for (int i = 0; i < 10; ++i)
                if (doubles[i] != kOskSpillDoubles[i])
                    Mismatch("d" + std::to_string(i + 1), std::to_string(doubles[i]));
            if (OskText(s1) != kOskSpillFirst) Mismatch("s1", "another text");
            if (OskText(s2) != kOskSpillSecond) Mismatch("s2", "another text");
            // Pointers are compared by identity. The test sets expectedUnknown and expectedSink
            // before the call; left alone, they expect null.
            if (u1 != expectedUnknown) Mismatch("u1", "another pointer");
            if (sink != expectedSink) Mismatch("sink", "another pointer");
            // Has to come before the write below, whose 22 is the number of input arguments
            // checked: 8 longs, 10 doubles, 2 texts and 2 interface pointers.
            if (!checked) Mismatch("checked", "null");
            *checked = 22;
            return S_OK;
        });
    }
    // The factors differ so that swapped out-arguments show: 7 must give 14 in `doubled` and 21 in
    // `tripled`.
    HRESULT Twice(LONG value, LONG* doubled, LONG* tripled) override {
        ++calls;
        *doubled = 2 * value;
        *tripled = 3 * value;
        return S_OK;
    }
    HRESULT Fail(LONG result) override {
        ++calls;
        return KapGuard(GUID_NULL, IID_IOskTarget, [&]() -> HRESULT {
            // Zero and positive values are success codes and are returned as they are; S_FALSE
            // (1), for example, comes back without a throw. A negative value takes the throw below
            // and gets the description.
            if (result >= 0) return result;
            throw KapResult(result, "Target failed on purpose.");
        });
    }

    HRESULT FailBare(LONG result) override {
        ++calls;
        return result;
    }

    // What the methods recorded. Nothing resets these fields, so on a target used for several
    // calls `calls` adds up and each last value stays until its own method runs again.
    int calls = 0;
    LONG lastLong = 0;
    double lastDouble = 0;
    std::u16string lastString;
    bool lastStringWasNull = false;
    IOskTargetSink* lastSink = nullptr;
    IUnknown* expectedUnknown = nullptr;
    IOskTargetSink* expectedSink = nullptr;

private:
    [[noreturn]] static void Mismatch(const std::string& name, const std::string& value) {
        throw KapResult(E_INVALIDARG, "Argument " + name + " arrived as " + value + ".");
    }
};

}  // namespace testsupport
