// The in-memory type information: names to dispatch identifiers, and calls through an instance's table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <variant>

#include "kap/KapBSTR.h"
#include "kap/KapComPtr.h"
#include "osk/OskExports.h"
#include "support/OskTestTarget.h"

using namespace testsupport;

namespace {

// Drives an in-memory type library built from IDL text and checks what its type information does
// with names, arguments and failures. SetUp loads the library and fetches the description of
// IOskTarget; the tests turn a method name into an identifier, then invoke it on m_target, which
// records or checks what reached it. The result variant, exception record and argument index start
// out filled with poison, so a test can tell "left alone" from "written with zero". m_sink and
// m_stranger serve as interface arguments, and TearDown checks that no call kept a reference to
// them or to the target.
class OskTypeInfoTest : public ::testing::Test {
protected:
    // The assertions stop SetUp at the first failure, and googletest then skips the test body, so
    // no test runs with a null m_info. The failure text from the loader is added to the message
    // because the HRESULT alone would not say what was wrong with the IDL.
    void SetUp() override {
        std::string failure;
        ASSERT_EQ(OskExports::LoadTypeLibText(kOskTargetIdl, "target.idl", m_library.Out(), &failure), S_OK) << failure;
        ASSERT_EQ(m_library->GetTypeInfoOfGuid(IID_IOskTarget, m_info.Out()), S_OK);
        OskPoison(m_result);
        OskPoison(m_exception);
        m_argErr = kOskPoisonArgErr;
    }
    void TearDown() override {
        // A filled record owns its strings and has to be cleared. One that is still poisoned was
        // never written, so its string pointers are just the fill pattern and must not be freed.
        if (!OskIsPoisoned(m_exception)) ClearExcepInfo(&m_exception);
        // The one reference left is the fixture's own. A higher count means a call obtained an
        // interface and did not release it, a lower one that it released too often; this covers
        // refused calls as well as successful ones.
        EXPECT_EQ(m_target.Refs(), 1u);
        EXPECT_EQ(m_sink.Refs(), 1u);
        EXPECT_EQ(m_stranger.Refs(), 1u);
    }

    // The name is looked up in the type information itself, so a test that calls by name also
    // depends on GetIDsOfNames. The check is an EXPECT because googletest's ASSERT macros cannot
    // be used in a function that returns a value; after a failed lookup the caller still goes on
    // with whatever identifier was left.
    DISPID IdOf(const char16_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        EXPECT_EQ(m_info->GetIDsOfNames(names, 1, &id), S_OK) << "no method named so";
        return id;
    }
    // Invoke takes an untyped instance pointer, so the cast to IOskTarget* decides which method
    // table is used; it has to match the interface m_info describes. The outcome is left in
    // m_result, m_exception and m_argErr. They are not poisoned again here, so a test that calls
    // twice must do that itself where it matters.
    HRESULT Call(const char16_t* name, OskArgs args, WORD flags = DISPATCH_METHOD) {
        return m_info->Invoke(static_cast<IOskTarget*>(&m_target), IdOf(name), flags, args.Params(), &m_result,
                              &m_exception, &m_argErr);
    }
    // The exception record's description, for failure messages.
    std::string Described() {
        return OskIsPoisoned(m_exception) ? std::string() : Utf16ToUtf8(OskText(m_exception.bstrDescription));
    }

    KapComPtr<ITypeLib> m_library;
    KapComPtr<ITypeInfo> m_info;
    OskTarget m_target;
    OskTargetSink m_sink;
    OskStranger m_stranger;
    OskBstrs m_bstr;
    VARIANT m_result;
    EXCEPINFO m_exception;
    UINT m_argErr;
};

// Integers, doubles and pointers in a mix long enough to be passed partly on the stack; each argument given
// in a different form that converts to its declared type. The target checks every value itself.
TEST_F(OskTypeInfoTest, SpilledArgumentsArriveIntactThroughTheTable) {
    // The target compares the two interface arguments with these pointers. Both arguments are
    // handed over as IUnknown, so for the sink parameter the call has to obtain IOskTargetSink
    // first.
    m_target.expectedUnknown = static_cast<IUnknown*>(static_cast<IOskTargetSink*>(&m_sink));
    m_target.expectedSink = &m_sink;
    // These locals are the referents of the by-reference arguments. The variants hold just their
    // addresses, so they must outlive both calls below.
    std::int16_t a2 = -2;
    double d4 = kOskSpillDoubles[3];
    BSTR s2 = m_bstr(kOskSpillSecond);
    IUnknown* sinkUnknown = &m_sink;
    // Building the list in one place makes the two calls differ in a8 alone. The values are picked
    // to need their conversion: the text 3e100 fits no integer type, so it has to arrive as a
    // double, and 300000 as text does not fit 16 bits. The by-reference arguments must be followed
    // to their value before they are passed on.
    auto spill = [&](LONG a8) {
        return OskArgs{OskI4(1),
                       OskVariant(VT_R4, [](VARIANT& v) { v.fltVal = 0.5f; }),
                       OskBstrVariant(m_bstr(kOskSpillFirst)),
                       OskByRef(VT_I2, &a2),
                       OskR8(-1.25),
                       OskUnknown(&m_sink),
                       OskBstrVariant(m_bstr(u"300000")),
                       OskBstrVariant(m_bstr(u"3e100")),
                       OskR8(-4000000.0),
                       OskByRef(VT_R8, &d4),
                       OskByRef(VT_BSTR, &s2),
                       OskVariant(VT_UI1, [](VARIANT& v) { v.bVal = 5; }),
                       OskR8(5.5),
                       OskI4(6),
                       OskVariant(VT_I8, [](VARIANT& v) { v.llVal = 2147483647; }),
                       OskR8(-7.75),
                       OskR8(8.125),
                       OskR8(-2147483648.0),
                       OskVariant(VT_I8, [](VARIANT& v) { v.llVal = 9000000000; }),
                       OskByRef(VT_UNKNOWN, &sinkUnknown),
                       OskR8(-10.5),
                       OskI4(a8)};
    };
    OskArgs right = spill(8);
    ASSERT_EQ(m_info->Invoke(static_cast<IOskTarget*>(&m_target), IdOf(u"Spill"), DISPATCH_METHOD, right.Params(),
                             &m_result, &m_exception, &m_argErr),
              S_OK)
        << Described();
    // The list holds 22 arguments, while the method has one more parameter, its return value. The
    // caller does not pass that one; it comes back as the result variant.
    EXPECT_EQ(m_result.vt, VT_I4);
    EXPECT_EQ(m_result.lVal, 22);
    // A successful call leaves both the exception record and the argument index as they were.
    EXPECT_TRUE(OskIsPoisoned(m_exception));
    EXPECT_EQ(m_argErr, kOskPoisonArgErr);

    // The same call with the last argument off by one: the target sees it, so the check above is real.
    OskArgs wrong = spill(9);
    // Just the result needs new poison, because the first call wrote it and the other two were
    // shown to be untouched.
    OskPoison(m_result);
    EXPECT_EQ(m_info->Invoke(static_cast<IOskTarget*>(&m_target), IdOf(u"Spill"), DISPATCH_METHOD, wrong.Params(),
                             &m_result, &m_exception, &m_argErr),
              DISP_E_EXCEPTION);
    // Two codes are in play: Invoke reports DISP_E_EXCEPTION, and the method's own HRESULT travels
    // in scode. The argument index stays poisoned because every argument converted; it was the
    // method that failed.
    EXPECT_EQ(m_exception.scode, E_INVALIDARG);
    EXPECT_EQ(OskText(m_exception.bstrDescription), u"Argument a8 arrived as 9.");
    EXPECT_TRUE(OskIsPoisoned(m_result));
    EXPECT_EQ(m_argErr, kOskPoisonArgErr);
}

// What a target received, for the rows of the conversion table.
struct NothingReceived {};
// Wrapping the pointer gives it a variant alternative of its own, so an expected null sink differs
// from NothingReceived.
struct SinkReceived {
    IOskTargetSink* sink;
};
using Received = std::variant<NothingReceived, LONG, double, std::u16string, SinkReceived>;

// One call and its full outcome. The defaults describe a plain method call that blames no
// argument, so a row spells out just what departs from that.
struct ConversionRow {
    const char* what;
    const char16_t* method;  // null: a dispatch identifier that names no method
    OskArgs args;
    HRESULT expected;
    Received received = NothingReceived{};
    // Empty does not mean unchecked: the index must then still hold its poison. Otherwise it is a
    // position in rgvarg, where arguments stand in reverse, so 0 is the last one and, with two
    // arguments, 1 is the first.
    std::optional<UINT> argErr = std::nullopt;
    WORD flags = DISPATCH_METHOD;
};

// Every conversion rule and every dispatch-protocol outcome, through one call each.
TEST_F(OskTypeInfoTest, ConvertsArgumentsOrSaysWhichOneFailed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The rows below store the addresses of these variables, so they are declared before the table
    // and stay alive through the loop.
    LONG byRefLong = 77;
    double byRefDouble = 2.5;
    BSTR byRefText = m_bstr(u"7");
    // One level of VT_VARIANT by reference is followed, giving -12. byRefInner is itself such a
    // reference, so an argument pointing at it has two levels, and that is refused as a type
    // mismatch.
    VARIANT inner = OskVariant(VT_I2, [](VARIANT& v) { v.iVal = -12; });
    VARIANT byRefInner = OskByRef(VT_VARIANT, &inner);
    IUnknown* byRefSink = &m_sink;
    LONG outTarget = 0;
    auto i8 = [](std::int64_t x) { return OskVariant(VT_I8, [&](VARIANT& v) { v.llVal = x; }); };
    auto ui8 = [](std::uint64_t x) { return OskVariant(VT_UI8, [&](VARIANT& v) { v.ullVal = x; }); };
    auto ui4 = [](ULONG x) { return OskVariant(VT_UI4, [&](VARIANT& v) { v.ulVal = x; }); };
    auto r4 = [](float x) { return OskVariant(VT_R4, [&](VARIANT& v) { v.fltVal = x; }); };
    auto text = [&](std::u16string_view x) { return OskBstrVariant(m_bstr(x)); };
    // This is the pointer the target should see after the conversion, as the arguments carry the
    // same object as IUnknown.
    IOskTargetSink* sinkFace = &m_sink;

    // Ties go to the even neighbour, which makes the limits lopsided. 2147483647.5 lies between
    // 2147483647 and the even 2147483648, so it overflows, while -2147483648.5 goes to the even
    // -2147483648 and fits. Text is judged by its digits: 2.5000000000000001 would become exactly
    // 2.5 as a double and round to 2, yet 3 is expected. Likewise -2147483648.5000000001 rounds
    // away from the tie to -2147483649 and overflows. Malformed text is a type mismatch; a
    // well-formed number that is too large is an overflow.
    const std::vector<ConversionRow> rows = {
        // long from integers in range
        {"I4", u"TakeLong", {OskI4(-42)}, S_OK, LONG{-42}},
        {"I1", u"TakeLong", {OskVariant(VT_I1, [](VARIANT& v) { v.cVal = -5; })}, S_OK, LONG{-5}},
        {"UI1", u"TakeLong", {OskVariant(VT_UI1, [](VARIANT& v) { v.bVal = 200; })}, S_OK, LONG{200}},
        {"I2", u"TakeLong", {OskVariant(VT_I2, [](VARIANT& v) { v.iVal = -32768; })}, S_OK, LONG{-32768}},
        {"UI2", u"TakeLong", {OskVariant(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; })}, S_OK, LONG{65535}},
        {"INT", u"TakeLong", {OskVariant(VT_INT, [](VARIANT& v) { v.intVal = 9; })}, S_OK, LONG{9}},
        {"UINT", u"TakeLong", {OskVariant(VT_UINT, [](VARIANT& v) { v.uintVal = 10; })}, S_OK, LONG{10}},
        {"BOOL true", u"TakeLong", {OskVariant(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; })}, S_OK, LONG{-1}},
        {"UI4 at the top", u"TakeLong", {ui4(0x7FFFFFFF)}, S_OK, LONG{0x7FFFFFFF}},
        {"UI4 past the top", u"TakeLong", {ui4(0x80000000u)}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"I8 at the bottom", u"TakeLong", {i8(-2147483648LL)}, S_OK, LONG{-2147483647 - 1}},
        {"I8 past the top", u"TakeLong", {i8(2147483648LL)}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"I8 past the bottom", u"TakeLong", {i8(-2147483649LL)}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"UI8 beyond I8", u"TakeLong", {ui8(0xFFFFFFFFFFFFFFFFull)}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        // long from floating values, rounded half to even
        {"2.5", u"TakeLong", {OskR8(2.5)}, S_OK, LONG{2}},
        {"3.5", u"TakeLong", {OskR8(3.5)}, S_OK, LONG{4}},
        {"-2.5", u"TakeLong", {OskR8(-2.5)}, S_OK, LONG{-2}},
        {"-3.5", u"TakeLong", {OskR8(-3.5)}, S_OK, LONG{-4}},
        {"2.4999", u"TakeLong", {OskR8(2.4999)}, S_OK, LONG{2}},
        {"2.5000001", u"TakeLong", {OskR8(2.5000001)}, S_OK, LONG{3}},
        {"R4 0.5", u"TakeLong", {r4(0.5f)}, S_OK, LONG{0}},
        {"R4 1.5", u"TakeLong", {r4(1.5f)}, S_OK, LONG{2}},
        {"just below the top", u"TakeLong", {OskR8(2147483647.4)}, S_OK, LONG{2147483647}},
        {"rounds past the top", u"TakeLong", {OskR8(2147483647.5)}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"rounds to the bottom", u"TakeLong", {OskR8(-2147483648.5)}, S_OK, LONG{-2147483647 - 1}},
        {"NaN", u"TakeLong", {OskR8(nan)}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"infinity", u"TakeLong", {OskR8(-infinity)}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        // long from decimal text
        {"text 42", u"TakeLong", {text(u"42")}, S_OK, LONG{42}},
        {"text with blanks and sign", u"TakeLong", {text(u" \t-17 ")}, S_OK, LONG{-17}},
        {"text with plus", u"TakeLong", {text(u"+8")}, S_OK, LONG{8}},
        {"text 2.5", u"TakeLong", {text(u"2.5")}, S_OK, LONG{2}},
        {"text 3.5", u"TakeLong", {text(u"3.5")}, S_OK, LONG{4}},
        {"text -2.5", u"TakeLong", {text(u"-2.5")}, S_OK, LONG{-2}},
        {"text .5", u"TakeLong", {text(u".5")}, S_OK, LONG{0}},
        // the decimal digits decide a tie, even those a double cannot hold
        {"text just above a tie", u"TakeLong", {text(u"2.5000000000000001")}, S_OK, LONG{3}},
        {"text tie with trailing zeros", u"TakeLong", {text(u"2.50000000000000000000")}, S_OK, LONG{2}},
        {"text tie by exponent", u"TakeLong", {text(u"25e-1")}, S_OK, LONG{2}},
        {"text tie by exponent, odd", u"TakeLong", {text(u"0.035e2")}, S_OK, LONG{4}},
        {"text just below a tie", u"TakeLong", {text(u"-0.4999999999999999999")}, S_OK, LONG{0}},
        {"text far below a half", u"TakeLong", {text(u"5e-2")}, S_OK, LONG{0}},
        {"text zeros", u"TakeLong", {text(u"-000.000e5")}, S_OK, LONG{0}},
        {"text just below the top", u"TakeLong", {text(u"2147483647.4999999999")}, S_OK, LONG{2147483647}},
        {"text the top with zeros", u"TakeLong", {text(u"0002147483647")}, S_OK, LONG{2147483647}},
        {"text just past the bottom",
         u"TakeLong",
         {text(u"-2147483648.5000000001")},
         DISP_E_OVERFLOW,
         NothingReceived{},
         0},
        {"text tie at the bottom", u"TakeLong", {text(u"-2147483648.5")}, S_OK, LONG{-2147483647 - 1}},
        {"text tie past the top", u"TakeLong", {text(u"2147483647.5")}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"text ten digits past the top", u"TakeLong", {text(u"9999999999")}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"text exponent", u"TakeLong", {text(u"1e3")}, S_OK, LONG{1000}},
        {"text tiny", u"TakeLong", {text(u"1e-999")}, S_OK, LONG{0}},
        {"text past the top", u"TakeLong", {text(u"2147483648")}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"text past a double", u"TakeLong", {text(u"1e999")}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"text with letters", u"TakeLong", {text(u"12abc")}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"text in hexadecimal", u"TakeLong", {text(u"0x10")}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"text with a separator", u"TakeLong", {text(u"1,000")}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"text only a sign", u"TakeLong", {text(u"-")}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"text without exponent digits", u"TakeLong", {text(u"1e")}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"text in wide digits", u"TakeLong", {text(u"\uFF14\uFF12")}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"text empty", u"TakeLong", {text(u"")}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"null BSTR", u"TakeLong", {OskBstrVariant(nullptr)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        // long from references
        {"by reference", u"TakeLong", {OskByRef(VT_I4, &byRefLong)}, S_OK, LONG{77}},
        {"double by reference", u"TakeLong", {OskByRef(VT_R8, &byRefDouble)}, S_OK, LONG{2}},
        {"text by reference", u"TakeLong", {OskByRef(VT_BSTR, &byRefText)}, S_OK, LONG{7}},
        {"variant by reference", u"TakeLong", {OskByRef(VT_VARIANT, &inner)}, S_OK, LONG{-12}},
        {"variant by reference twice",
         u"TakeLong",
         {OskByRef(VT_VARIANT, &byRefInner)},
         DISP_E_TYPEMISMATCH,
         NothingReceived{},
         0},
        {"null reference", u"TakeLong", {OskByRef(VT_I4, nullptr)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        // long from what has no number
        {"EMPTY", u"TakeLong", {OskVariant(VT_EMPTY)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"NULL", u"TakeLong", {OskVariant(VT_NULL)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"ERROR", u"TakeLong", {OskVariant(VT_ERROR)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"DATE", u"TakeLong", {OskVariant(VT_DATE)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"UNKNOWN", u"TakeLong", {OskUnknown(&m_sink)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        // double
        {"double from I4", u"TakeDouble", {OskI4(7)}, S_OK, double{7}},
        {"double from R4", u"TakeDouble", {r4(0.25f)}, S_OK, double{0.25}},
        {"double from UI8", u"TakeDouble", {ui8(0xFFFFFFFFFFFFFFFFull)}, S_OK, double{18446744073709551615.0}},
        {"double from text", u"TakeDouble", {text(u"-2.75e2")}, S_OK, double{-275}},
        {"double from huge text", u"TakeDouble", {text(u"1e999")}, DISP_E_OVERFLOW, NothingReceived{}, 0},
        {"double from words", u"TakeDouble", {text(u"abc")}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"double by reference", u"TakeDouble", {OskByRef(VT_R8, &byRefDouble)}, S_OK, double{2.5}},
        {"double from EMPTY", u"TakeDouble", {OskVariant(VT_EMPTY)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        // BSTR
        {"BSTR", u"TakeString", {text(u"h\u00e9llo")}, S_OK, std::u16string(u"h\u00e9llo")},
        {"BSTR by reference", u"TakeString", {OskByRef(VT_BSTR, &byRefText)}, S_OK, std::u16string(u"7")},
        {"BSTR null", u"TakeString", {OskBstrVariant(nullptr)}, S_OK, std::u16string()},
        {"BSTR from I4", u"TakeString", {OskI4(1)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        // interface pointers
        {"UNKNOWN", u"TakeSink", {OskUnknown(&m_sink)}, S_OK, SinkReceived{sinkFace}},
        {"UNKNOWN by reference", u"TakeSink", {OskByRef(VT_UNKNOWN, &byRefSink)}, S_OK, SinkReceived{sinkFace}},
        {"UNKNOWN null", u"TakeSink", {OskUnknown(nullptr)}, S_OK, SinkReceived{nullptr}},
        {"DISPATCH null", u"TakeSink", {OskVariant(VT_DISPATCH)}, S_OK, SinkReceived{nullptr}},
        {"without the interface", u"TakeSink", {OskUnknown(&m_stranger)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"DISPATCH without the interface",
         u"TakeSink",
         {OskVariant(VT_DISPATCH, [&](VARIANT& v) { v.pdispVal = &m_target; })},
         DISP_E_TYPEMISMATCH,
         NothingReceived{},
         0},
        {"interface from I4", u"TakeSink", {OskI4(0)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        // [out] long*: only a reference to a 32-bit integer; puArgErr counts from the last argument
        {"out parameter not by reference", u"Twice", {OskI4(1), OskI4(2)}, DISP_E_TYPEMISMATCH, NothingReceived{}, 0},
        {"first of two fails",
         u"Twice",
         {text(u"x"), OskByRef(VT_I4, &outTarget)},
         DISP_E_TYPEMISMATCH,
         NothingReceived{},
         1},
        {"out parameter null reference",
         u"Twice",
         {OskI4(1), OskByRef(VT_I4, nullptr)},
         DISP_E_TYPEMISMATCH,
         NothingReceived{},
         0},
        // the dispatch protocol
        {"no such member", nullptr, {}, DISP_E_MEMBERNOTFOUND},
        {"property get only",
         u"NoArguments",
         {},
         DISP_E_MEMBERNOTFOUND,
         NothingReceived{},
         std::nullopt,
         DISPATCH_PROPERTYGET},
        {"method or property get",
         u"TakeLong",
         {OskI4(3)},
         S_OK,
         LONG{3},
         std::nullopt,
         DISPATCH_METHOD | DISPATCH_PROPERTYGET},
        {"named argument", u"TakeLong", OskArgs{OskI4(3)}.Named(1), S_OK, LONG{3}},
        {"too few", u"TakeLong", {}, DISP_E_BADPARAMCOUNT},
        {"too many", u"TakeLong", {OskI4(1), OskI4(2)}, DISP_E_BADPARAMCOUNT},
        {"retval given as an argument",
         u"Twice",
         {OskI4(1), OskByRef(VT_I4, &outTarget), OskByRef(VT_I4, &outTarget)},
         DISP_E_BADPARAMCOUNT},
    };

    for (const ConversionRow& row : rows) {
        SCOPED_TRACE(row.what);
        const int callsBefore = m_target.calls;
        // A successful row writes the result and a refused one may write the index, so all three
        // are poisoned afresh. The exception record can be overwritten without clearing it, since
        // no row here is expected to fill it.
        OskPoison(m_result);
        OskPoison(m_exception);
        m_argErr = kOskPoisonArgErr;
        OskArgs args = row.args;
        // A row without a method cannot go through IdOf, which would fail the test by itself. It
        // uses 999, an identifier that Invoke is expected not to find.
        const DISPID id = row.method ? IdOf(row.method) : 999;
        const HRESULT hr = m_info->Invoke(static_cast<IOskTarget*>(&m_target), id, row.flags, args.Params(), &m_result,
                                          &m_exception, &m_argErr);
        EXPECT_EQ(hr, row.expected);
        EXPECT_TRUE(OskIsPoisoned(m_exception)) << "the record is written only when a method fails";
        // Type mismatches and overflows name the argument at fault. A missing member or a wrong
        // count blames no single argument, and the index must then be left alone.
        if (row.argErr)
            EXPECT_EQ(m_argErr, *row.argErr);
        else
            EXPECT_EQ(m_argErr, kOskPoisonArgErr);
        // The target still holds the values of an earlier row after a refused call, so comparing
        // them would say nothing. The unchanged call count is what shows that the method was not
        // entered.
        if (FAILED(hr)) {
            EXPECT_EQ(m_target.calls, callsBefore) << "a refused call reaches no method";
            EXPECT_TRUE(OskIsPoisoned(m_result));
            continue;
        }
        EXPECT_EQ(m_target.calls, callsBefore + 1);
        // The alternative held by the row picks the field to compare, since get_if gives null for
        // the others. The target's remaining fields may be left over from earlier rows.
        if (const auto* value = std::get_if<LONG>(&row.received)) {
            EXPECT_EQ(m_target.lastLong, *value);
        } else if (const auto* number = std::get_if<double>(&row.received)) {
            EXPECT_EQ(m_target.lastDouble, *number);
        } else if (const auto* string = std::get_if<std::u16string>(&row.received)) {
            // A null BSTR is a valid string argument here and is expected to read as an empty
            // string.
            EXPECT_EQ(m_target.lastString, *string);
        } else if (const auto* sink = std::get_if<SinkReceived>(&row.received)) {
            EXPECT_EQ(m_target.lastSink, sink->sink);
        }
        // The methods in the successful rows have no return value, so the poisoned result must
        // have been replaced by an empty variant.
        EXPECT_EQ(m_result.vt, VT_EMPTY);
    }
}

// For 7 the method writes 14 through the caller's reference and returns 21. The first shows that
// the target received the caller's own address and not a copy's; the second comes back without the
// caller listing a third argument.
TEST_F(OskTypeInfoTest, OutParameterIsWrittenAndRetvalComesBackAsI4) {
    LONG doubled = 0;
    ASSERT_EQ(Call(u"Twice", {OskI4(7), OskByRef(VT_I4, &doubled)}), S_OK);
    EXPECT_EQ(doubled, 14);
    EXPECT_EQ(m_result.vt, VT_I4);
    EXPECT_EQ(m_result.lVal, 21);

    // Without a result variant the call still runs.
    OskArgs args{OskI4(2), OskByRef(VT_I4, &doubled)};
    // Result, record and argument index may each be null. The return value is then dropped, but
    // the [out] parameter is still written: 2 gives 4.
    EXPECT_EQ(m_info->Invoke(static_cast<IOskTarget*>(&m_target), IdOf(u"Twice"), DISPATCH_METHOD, args.Params(),
                             nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(doubled, 4);
}

// Fail returns the HRESULT it is given, so the test chooses the error. The call succeeded as far
// as conversion goes, so neither the result nor the argument index is touched.
TEST_F(OskTypeInfoTest, FailingMethodFillsTheExceptionRecordFromItsErrorInfo) {
    EXPECT_EQ(Call(u"Fail", {OskI4(E_ACCESSDENIED)}), DISP_E_EXCEPTION);
    EXPECT_EQ(m_exception.scode, E_ACCESSDENIED);
    // EXCEPINFO carries an error in either wCode or scode, so wCode must be zero when scode is
    // set.
    EXPECT_EQ(m_exception.wCode, 0);
    EXPECT_EQ(OskText(m_exception.bstrDescription), u"Target failed on purpose.");
    EXPECT_TRUE(OskIsPoisoned(m_result));
    EXPECT_EQ(m_argErr, kOskPoisonArgErr);
    // S_FALSE means the thread has no error object any more. Invoke has to take it when it fills
    // the record, or it would turn up beside some later, unrelated failure.
    IErrorInfo* left = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE) << "the description moved into the record";
}

// With nowhere to put the details, DISP_E_EXCEPTION would lose the real error. The method's
// HRESULT is returned directly and the thread's error object is left in place.
TEST_F(OskTypeInfoTest, WithoutARecordTheMethodsOwnResultComesBack) {
    OskArgs args{OskI4(E_ACCESSDENIED)};
    EXPECT_EQ(m_info->Invoke(static_cast<IOskTarget*>(&m_target), IdOf(u"Fail"), DISPATCH_METHOD, args.Params(),
                             &m_result, nullptr, &m_argErr),
              E_ACCESSDENIED);
    IErrorInfo* left = nullptr;
    // GetErrorInfo hands over the reference and empties the thread's slot. Reading it here
    // therefore also keeps the object from reaching the next test, and the reference has to be
    // released.
    ASSERT_EQ(GetErrorInfo(0, &left), S_OK) << "the error info stays for the caller";
    left->Release();
}

// Error information belongs to the thread and outlives the call that set it. A method that fails
// without setting any must yield a null description, not the text left from before.
TEST_F(OskTypeInfoTest, AnEarlierErrorInfoDoesNotDescribeALaterFailure) {
    IErrorInfo* stale = nullptr;
    ASSERT_EQ(CreateErrorInfoObject(GUID_NULL, nullptr, u"Stale.", &stale), S_OK);
    SetErrorInfo(0, stale);
    // SetErrorInfo holds its own reference, so the object stays in the thread's slot after this
    // release.
    stale->Release();
    EXPECT_EQ(Call(u"FailBare", {OskI4(E_UNEXPECTED)}), DISP_E_EXCEPTION);
    EXPECT_EQ(m_exception.scode, E_UNEXPECTED);
    EXPECT_EQ(m_exception.bstrDescription, nullptr);
}

// The method returns S_FALSE, but Invoke reports S_OK: any success code counts as a completed
// call, and the particular code is not passed on.
TEST_F(OskTypeInfoTest, SuccessCodesOtherThanS_OKAreSuccess) {
    EXPECT_EQ(Call(u"Fail", {OskI4(S_FALSE)}), S_OK);
    EXPECT_EQ(m_result.vt, VT_EMPTY);
}

TEST_F(OskTypeInfoTest, InterfaceArgumentsAreReleasedAfterTheCall) {
    ASSERT_EQ(Call(u"TakeSink", {OskUnknown(&m_sink)}), S_OK);
    EXPECT_EQ(m_target.lastSink, static_cast<IOskTargetSink*>(&m_sink));
    // Turning the IUnknown argument into IOskTargetSink takes a reference, which must be given
    // back once the method returns. The check above compares the pointer without using it.
    EXPECT_EQ(m_sink.Refs(), 1u);
    // Also when a later argument fails to convert: u1 has been obtained when a3 is refused.
    std::vector<VARIANT> spill(22, OskI4(0));
    // Zero integers fill the list, and a null BSTR at position 2 gets conversion past the first
    // string parameter, which an integer would not satisfy. Position 5 then obtains u1, and the
    // empty variant at 6 is refused.
    spill[2] = OskBstrVariant(nullptr);
    spill[5] = OskUnknown(&m_sink);
    spill[6] = OskVariant(VT_EMPTY);
    EXPECT_EQ(Call(u"Spill", OskArgs(spill)), DISP_E_TYPEMISMATCH);
    // Position 6 of 22 is rgvarg index 15, as the array is reversed. Position 10 is a string
    // parameter still given an integer, so reporting 15 also shows that conversion runs in
    // declaration order and stops at the first failure.
    EXPECT_EQ(m_argErr, 22u - 1u - 6u);
    EXPECT_EQ(m_sink.Refs(), 1u);
}

// Named arguments come first in rgvarg with their parameters' identifiers; the positional rest fills the
// leading parameters. Twice(value, [out] doubled, [out, retval] tripled) shows which argument went where.
TEST_F(OskTypeInfoTest, NamedArgumentsFillTheParametersTheyName) {
    // The named arguments are listed in rgvarg order, so the argErr of a fault in one of them is
    // its position in that list; positional arguments follow after them.
    struct Row {
        const char* what;
        std::vector<std::pair<DISPID, VARIANT>> named;
        std::vector<VARIANT> positional;
        HRESULT expected;
        std::optional<UINT> argErr;
    };
    LONG doubled = 0;
    // The rows share this one reference, so doubled has to be reset before each call.
    const VARIANT out = OskByRef(VT_I4, &doubled);
    // With {1, out} and {5, 7} the unknown identifier stands second, giving index 1. When a
    // parameter is both named and filled by position, the named argument is blamed: it is at index
    // 0, the positional one at 1. The count is checked before any conversion, so a single argument
    // of the wrong type is still reported as a wrong count, with no index. The return value,
    // parameter 2, cannot be supplied by name.
    const std::vector<Row> rows = {
        {"both named in declaration order", {{0, OskI4(7)}, {1, out}}, {}, S_OK, std::nullopt},
        {"both named in reverse order", {{1, out}, {0, OskI4(7)}}, {}, S_OK, std::nullopt},
        {"first by position, second by name", {{1, out}}, {OskI4(7)}, S_OK, std::nullopt},
        {"unknown identifier", {{1, out}, {5, OskI4(7)}}, {}, DISP_E_PARAMNOTFOUND, 1u},
        {"negative identifier", {{-1, OskI4(7)}}, {OskI4(7)}, DISP_E_PARAMNOTFOUND, 0u},
        {"the retval parameter by name", {{2, out}}, {OskI4(7)}, DISP_E_PARAMNOTFOUND, 0u},
        {"named twice", {{0, OskI4(7)}, {0, OskI4(8)}}, {}, DISP_E_PARAMNOTFOUND, 1u},
        {"named and given by position", {{0, OskI4(8)}}, {OskI4(7)}, DISP_E_PARAMNOTFOUND, 0u},
        {"too few", {{1, out}}, {}, DISP_E_BADPARAMCOUNT, std::nullopt},
        {"too few, the one given of the wrong type",
         {},
         {OskBstrVariant(m_bstr(u"x"))},
         DISP_E_BADPARAMCOUNT,
         std::nullopt},
        {"too many", {{1, out}, {0, OskI4(7)}}, {OskI4(7)}, DISP_E_BADPARAMCOUNT, std::nullopt},
        {"a named argument of the wrong type", {{1, OskI4(7)}, {0, OskI4(7)}}, {}, DISP_E_TYPEMISMATCH, 0u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        doubled = 0;
        OskPoison(m_result);
        m_argErr = kOskPoisonArgErr;
        const int callsBefore = m_target.calls;
        const HRESULT hr = Call(u"Twice", OskArgs::WithNamed(row.named, row.positional));
        EXPECT_EQ(hr, row.expected);
        if (row.argErr)
            EXPECT_EQ(m_argErr, *row.argErr);
        else
            EXPECT_EQ(m_argErr, kOskPoisonArgErr);
        if (FAILED(hr)) {
            EXPECT_EQ(m_target.calls, callsBefore);
            continue;
        }
        // Each successful row passes 7 for the value, so 14 and 21 hold whatever order the
        // arguments came in. Swapped arguments would have been refused, as the [out] parameter
        // takes just a reference.
        EXPECT_EQ(doubled, 14);
        EXPECT_EQ(m_result.vt, VT_I4);
        EXPECT_EQ(m_result.lVal, 21);
    }
}

// The position of a method in the table depends on the base interface. IUnknown takes three
// entries and IDispatch seven, so an offset that suits one would reach the wrong function through
// the other.
TEST_F(OskTypeInfoTest, CallsAMethodOfAnInterfaceBasedOnIUnknown) {
    KapComPtr<ITypeInfo> sinkInfo;
    ASSERT_EQ(m_library->GetTypeInfoOfGuid(IID_IOskTargetSink, sinkInfo.Out()), S_OK);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"ping")};
    DISPID id = 0;
    ASSERT_EQ(sinkInfo->GetIDsOfNames(names, 1, &id), S_OK);
    EXPECT_EQ(id, 1) << "the first method without an id gets 1";
    OskArgs args{OskI4(5)};
    // The instance is cast to the interface that sinkInfo describes, for the same reason as in
    // Call.
    ASSERT_EQ(sinkInfo->Invoke(static_cast<IOskTargetSink*>(&m_sink), id, DISPATCH_METHOD, args.Params(), &m_result,
                               &m_exception, &m_argErr),
              S_OK);
    EXPECT_EQ(m_result.vt, VT_I4);
    EXPECT_EQ(m_result.lVal, 5);
}

TEST_F(OskTypeInfoTest, RefusesANullInstanceOrParameterBlock) {
    OskArgs args{};
    EXPECT_EQ(m_info->Invoke(nullptr, 1, DISPATCH_METHOD, args.Params(), nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(
        m_info->Invoke(static_cast<IOskTarget*>(&m_target), 1, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
        E_INVALIDARG);
    VARIANT value = OskI4(1);
    DISPID named[] = {0, 1};
    // The fields are the arguments, the named identifiers, the argument count and the named count.
    // Each entry has a count that its arrays or the other count cannot back up, and must be
    // refused before the arrays are read.
    const DISPPARAMS refused[] = {
        {nullptr, nullptr, 1, 0},  // no arguments where one is counted
        {&value, nullptr, 1, 1},   // a named argument without its identifier
        {&value, named, 1, 2},     // more named arguments than arguments
    };
    // Each block is copied because Invoke takes a pointer to a non-const one.
    for (DISPPARAMS params : refused)
        EXPECT_EQ(m_info->Invoke(static_cast<IOskTarget*>(&m_target), IdOf(u"TakeLong"), DISPATCH_METHOD, &params,
                                 nullptr, nullptr, nullptr),
                  E_INVALIDARG);
    EXPECT_EQ(m_target.calls, 0);
}

TEST_F(OskTypeInfoTest, NamesMatchWithoutRegardToCase) {
    // The first name is the method and the rest are its parameters. A parameter's identifier is
    // its zero-based position, so in Spill a1 is 0, d10 is 20 and the return value, checked, is
    // 22.
    struct Row {
        std::vector<const char16_t*> names;
        HRESULT expected;
        std::vector<DISPID> ids;
    };
    // One unknown parameter fails the lookup, but the names around it are still resolved. In the
    // last row the first 10 is Spill's own identifier and the other is the position of s2. If the
    // method is unknown, its parameters cannot be resolved either.
    const std::vector<Row> rows = {
        {{u"Spill"}, S_OK, {10}},
        {{u"sPILL", u"A1", u"d10", u"CHECKED"}, S_OK, {10, 0, 20, 22}},
        {{u"twice"}, S_OK, {11}},
        {{u"NoArguments"}, S_OK, {1}},
        {{u"TakeLong"}, S_OK, {2}},
        {{u"Spil"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"Spill1"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"Sp\u00efll"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u""}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"Nothing", u"a1"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
        {{u"Spill", u"a9", u"s2"}, DISP_E_UNKNOWNNAME, {10, DISPID_UNKNOWN, 10}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.ids));
        std::vector<LPOLESTR> names;
        for (const char16_t* name : row.names) names.push_back(const_cast<LPOLESTR>(name));
        // The filler is not an expected identifier, so a slot that GetIDsOfNames skipped would
        // show up, also when the lookup fails.
        std::vector<DISPID> ids(names.size(), 12345);
        EXPECT_EQ(m_info->GetIDsOfNames(names.data(), static_cast<UINT>(names.size()), ids.data()), row.expected);
        EXPECT_EQ(ids, row.ids);
    }
    LPOLESTR name = const_cast<LPOLESTR>(u"Spill");
    DISPID id = 0;
    EXPECT_EQ(m_info->GetIDsOfNames(&name, 0, &id), E_INVALIDARG);
    EXPECT_EQ(m_info->GetIDsOfNames(nullptr, 1, &id), E_INVALIDARG);
    EXPECT_EQ(m_info->GetIDsOfNames(&name, 1, nullptr), E_INVALIDARG);
}

TEST_F(OskTypeInfoTest, LibraryDescribesItsInterfaces) {
    EXPECT_EQ(m_library->GetTypeInfoCount(), 2u);
    GUID libraryId{};
    // The versions start at 9 so that the expected minor version 0 has to be written by the call.
    WORD major = 9;
    WORD minor = 9;
    ASSERT_EQ(m_library->GetLibAttr(&libraryId, &major, &minor), S_OK);
    EXPECT_EQ(libraryId, LIBID_OskTestTarget);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    GUID iid{};
    ASSERT_EQ(m_info->GetGuid(&iid), S_OK);
    EXPECT_EQ(iid, IID_IOskTarget);
    UINT count = 0;
    ASSERT_EQ(m_info->GetFuncCount(&count), S_OK);
    EXPECT_EQ(count, 9u);
    // Every method is reached by its index, once, and each identifier is one GetDocumentation knows.
    std::set<MEMBERID> ids;
    for (UINT index = 0; index < count; ++index) {
        MEMBERID id = DISPID_UNKNOWN;
        ASSERT_EQ(m_info->GetFuncId(index, &id), S_OK);
        KapBSTR name;
        EXPECT_EQ(m_info->GetDocumentation(id, name.Out(), nullptr, nullptr, nullptr), S_OK) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), count);
    // The first index past the end is refused, and the caller's variable keeps its value.
    MEMBERID past = 12345;
    EXPECT_EQ(m_info->GetFuncId(count, &past), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(past, 12345);
    EXPECT_EQ(m_info->GetFuncId(0, nullptr), E_POINTER);

    // In contrast to GetFuncId, the two lookups for type information must set their output to null
    // when they fail. Starting from a real pointer makes that visible; it is borrowed without a
    // reference, so overwriting it leaks nothing.
    ITypeInfo* none = m_info.Get();
    EXPECT_EQ(m_library->GetTypeInfoOfGuid(IID_IDispatch, &none), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(none, nullptr);
    none = m_info.Get();
    EXPECT_EQ(m_library->GetTypeInfo(2, &none), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(none, nullptr);
    KapComPtr<ITypeInfo> first;
    ASSERT_EQ(m_library->GetTypeInfo(0, first.Out()), S_OK);
    // Lookup by index and by GUID give the same object, not two descriptions of one interface.
    EXPECT_EQ(first.Get(), m_info.Get());
}

TEST_F(OskTypeInfoTest, TypeInformationKeepsItsLibraryAlive) {
    // This drops the fixture's reference to the library. The call after it needs both the name
    // lookup and the method's description, so the type information must hold on to what it uses.
    m_library.Reset();
    EXPECT_EQ(Call(u"TakeLong", {OskI4(5)}), S_OK);
    EXPECT_EQ(m_target.lastLong, 5);
}

}  // namespace
