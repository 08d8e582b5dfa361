/*
 * Checks the COM value types as a caller meets them: BSTR allocation and length, what VariantClear
 * owns and frees, the text form of a GUID, and the error info kept for a thread. There is no
 * fixture, so the tests free their own strings and take back the error info they leave, which
 * would otherwise still be there for a later test on the same thread. References are counted by an
 * object on the stack, while a string that is not freed shows only under a leak checker.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "com/Com.h"
#include "support/FoundationTestSupport.h"

namespace {

using testsupport::CountedUnknown;

// ---- BSTR allocation ----

TEST(ComTypesBstr, CarriesItsByteLengthBeforeTheUnitsAndAZeroAfter) {
    // The zero in the middle shows that the length comes from the argument and not from a search
    // for a terminator.
    const char16_t units[] = {u'a', 0, u'\u00E9'};
    const BSTR text = SysAllocStringLen(units, 3);
    ASSERT_NE(text, nullptr);
    std::uint32_t prefix = 0;
    // The prefix is the four bytes just below the pointer. It counts bytes without the terminator,
    // so 3 units of 2 bytes give 6.
    std::memcpy(&prefix, reinterpret_cast<const char*>(text) - sizeof prefix, sizeof prefix);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(SysStringByteLen(text), 6u);
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(std::memcmp(text, units, sizeof units), 0);
    EXPECT_EQ(text[3], 0);
    SysFreeString(text);
}

TEST(ComTypesBstr, NullIsTheEmptyString) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);

    const BSTR zeroed = SysAllocStringLen(nullptr, 2);  // room for a callee to fill
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(SysStringLen(zeroed), 2u);
    EXPECT_EQ(zeroed[0], 0);
    EXPECT_EQ(zeroed[1], 0);
    EXPECT_EQ(zeroed[2], 0);
    SysFreeString(zeroed);

    const BSTR empty = SysAllocString(u"");  // an empty string that is not null
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

TEST(ComTypesBstr, AllocStringStopsAtTheFirstZero) {
    // The literal has five units, but without a length argument the copy ends at the embedded zero
    // and leaves 2.
    const BSTR text = SysAllocString(u"ab\0cd");
    EXPECT_EQ(SysStringLen(text), 2u);
    SysFreeString(text);
}

TEST(ComTypesBstr, RefusesLengthsTheByteLengthPrefixCannotHold) {
    // 0x80000000 units need 0x100000000 bytes, which would wrap to 0 in a 32-bit prefix;
    // 0xFFFFFFFF units would wrap to 0xFFFFFFFE.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
}

// ---- VARIANT ----

TEST(ComTypesVariantClear, FreesWhatTheVariantOwns) {
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"owned");  // a leak checker sees it if it is not freed
    EXPECT_EQ(VariantClear(&text), S_OK);
    EXPECT_EQ(text.vt, VT_EMPTY);

    CountedUnknown object;
    for (const VARTYPE type : {VT_UNKNOWN, VT_DISPATCH}) {
        // Stands for the reference the variant owns: the count goes from 1 to 2 here, and
        // VariantClear must bring it back to 1.
        object.AddRef();
        VARIANT value;
        VariantInit(&value);
        value.vt = type;
        value.punkVal = &object;
        EXPECT_EQ(VariantClear(&value), S_OK);
        EXPECT_EQ(value.vt, VT_EMPTY);
        EXPECT_EQ(object.Refs(), 1u) << "type " << type;
    }

    VARIANT none;
    VariantInit(&none);
    none.vt = VT_UNKNOWN;
    // A null interface pointer is a valid content, so clearing has to skip the release.
    none.punkVal = nullptr;
    EXPECT_EQ(VariantClear(&none), S_OK);
}

TEST(ComTypesVariantClear, ByReferenceOwnsNothing) {
    BSTR target = SysAllocString(u"caller's");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BYREF | VT_BSTR;
    value.pbstrVal = &target;
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    // The length can still be read after the clear because the string was left alone; freeing it
    // remains the caller's job.
    EXPECT_EQ(SysStringLen(target), 8u);
    SysFreeString(target);
}

TEST(ComTypesVariantClear, RefusesUnknownTypesAndNull) {
    VARIANT value;
    VariantInit(&value);
    value.vt = 0x0FFE;
    value.lVal = 7;
    EXPECT_EQ(VariantClear(&value), DISP_E_BADVARTYPE);
    // A refused variant keeps its type instead of becoming VT_EMPTY, so the result must be checked
    // before the variant is taken as empty.
    EXPECT_EQ(value.vt, 0x0FFE);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

// ---- GUID text ----

constexpr GUID kSample{0x62E407D1, 0x8A50, 0x49E3, {0xB2, 0x4D, 0x65, 0x74, 0xEF, 0xB9, 0xFC, 0x8A}};

TEST(ComTypesGuid, TextRoundTrip) {
    EXPECT_EQ(GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
    EXPECT_EQ(GuidToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
    for (const GUID& g : {kSample, GUID_NULL, IID_IErrorInfo,
                          GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}) {
        const auto back = GuidFromString(GuidToString(g));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, g);
    }
    EXPECT_EQ(GuidFromString("62e407d1-8a50-49e3-b24d-6574efb9fc8a"), kSample);  // braces optional, any case
}

TEST(ComTypesGuid, FromStringRejectsMalformedText) {
    // Braces come as a pair or not at all, and dashes have fixed places. A general number parser
    // such as strtoul would let the sign through.
    for (const char* text : {
             "", "{}",
             "{62E407D1-8A50-49E3-B24D-6574EFB9FC8A",    // no closing brace
             "62E407D1-8A50-49E3-B24D-6574EFB9FC8A}",    // no opening brace
             "{62E407D1-8A50-49E3-B24D-6574EFB9FC8A}}",  // extra character
             "{62E407D18A50-49E3-B24D-6574EFB9FC8A0}",   // dash missing
             "{62E407D-18A50-49E3-B24D-6574EFB9FC8A}",   // dash misplaced
             "{62E407D1-8A50-49E3-B24D-6574EFB9FC8G}",   // not hex
             "{62E407D1-8A50-49E3-B24D-6574EFB9FC8 }",   // space
             "{+2E407D1-8A50-49E3-B24D-6574EFB9FC8A}",   // sign
             "(62E407D1-8A50-49E3-B24D-6574EFB9FC8A)",   // other brackets
         })
        EXPECT_FALSE(GuidFromString(text).has_value()) << text;
}

TEST(ComTypesGuid, ComparesAllSixteenBytes) {
    GUID other = kSample;
    // Changes the last byte, which a comparison that stopped early would miss.
    other.Data4[7] ^= 1;
    EXPECT_NE(other, kSample);
    EXPECT_EQ(GUID(kSample), kSample);
}

// ---- the thread's error info ----

TEST(ComTypesErrorInfo, GetHandsTheInfoOverAndClearsIt) {
    testsupport::LeaveErrorInfo("described", kSample);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    GUID guid{};
    EXPECT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_EQ(guid, kSample);
    BSTR source = nullptr;
    // A missing source is reported as success with a null string, not as an error.
    EXPECT_EQ(info->GetSource(&source), S_OK);
    EXPECT_EQ(source, nullptr);
    info->Release();

    // The junk pointer shows that the output is set to null even when there is nothing to hand
    // over.
    IErrorInfo* again = reinterpret_cast<IErrorInfo*>(0x1);
    EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_POINTER);
}

TEST(ComTypesErrorInfo, EachThreadHasItsOwn) {
    testsupport::LeaveErrorInfo("main thread");
    std::string seen = "unset";
    std::thread([&] {
        // The main thread's info is still pending at this point, so a slot shared by the process
        // would give "some".
        seen = testsupport::TakeErrorInfo().present ? "some" : "none";
        testsupport::LeaveErrorInfo("left by a thread that ends");  // released when the thread ends
    }).join();
    EXPECT_EQ(seen, "none");
    EXPECT_EQ(testsupport::TakeErrorInfo().description, "main thread");
}

}  // namespace
