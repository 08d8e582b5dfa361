/*
 * Checks how KapBSTR shares, takes over and hands out strings, and how text converts between UTF-8
 * and UTF-16. Copies hold one string between them, so comparing pointers tells sharing from
 * copying. Attach takes over a caller's string, FromBStr and Copy make new ones, and Out offers an
 * empty slot for a callee to fill. The second half runs one table of conversions through both the
 * free functions and the class, with malformed input included.
 */
#include <gtest/gtest.h>

#include <string>

#include "kap/KapBSTR.h"
#include "support/FoundationTestSupport.h"

namespace {

// ---- sharing and ownership ----

TEST(KapBSTR, CopiesShareOneString) {
    const KapBSTR a("shared text");
    KapBSTR b = a;
    KapBSTR c;
    c = b;
    EXPECT_TRUE(a.SharesWith(b));
    EXPECT_TRUE(a.SharesWith(c));
    EXPECT_EQ(static_cast<BSTR>(a), static_cast<BSTR>(c));
    // Assigning through a reference keeps compilers from warning about a plain self-assignment.
    const KapBSTR& self = c;
    c = self;  // self-assignment keeps the string alive
    EXPECT_EQ(c.ToString(), "shared text");
}

TEST(KapBSTR, EmptyStringsShareTheNullInstanceAndGiveNull) {
    const KapBSTR a, b(""), c{std::string()};
    EXPECT_TRUE(a.SharesWith(b));
    EXPECT_TRUE(a.SharesWith(c));
    // By the BSTR convention a null pointer and an empty string mean the same, so the empty value
    // needs no allocation.
    EXPECT_EQ(static_cast<BSTR>(a), nullptr);
    EXPECT_TRUE(a.Empty());
    EXPECT_EQ(a.Copy(), nullptr);
    EXPECT_EQ(KapBSTR(static_cast<const char*>(nullptr)).Length(), 0u);
}

TEST(KapBSTR, MoveLeavesTheSourceEmpty) {
    KapBSTR a("moved");
    // Noted before the move, so the checks below can show that the same string changed hands
    // without being copied.
    const BSTR held = a;
    KapBSTR b = std::move(a);
    EXPECT_EQ(static_cast<BSTR>(b), held);
    EXPECT_TRUE(a.Empty());  // a moved-from KapBSTR is the empty string
    KapBSTR c("other");
    c = std::move(b);
    EXPECT_EQ(static_cast<BSTR>(c), held);
}

TEST(KapBSTR, OutGivesAFreshSlotWithoutTouchingCopies) {
    KapBSTR a("before");
    const KapBSTR copy = a;
    // From here a no longer refers to the shared text. If Out exposed the shared string's own
    // slot, the callee's write would change copy as well.
    BSTR* slot = a.Out();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, nullptr);
    EXPECT_TRUE(a.Empty());
    *slot = SysAllocString(u"filled by callee");  // the KapBSTR now owns it and frees it
    EXPECT_EQ(a.ToString(), "filled by callee");
    EXPECT_EQ(copy.ToString(), "before");
    EXPECT_FALSE(a.SharesWith(copy));
}

TEST(KapBSTR, OutOnTheEmptyStringLeavesOtherEmptiesAlone) {
    KapBSTR a;
    // Before the call to Out this shares the null instance with a. A write into that instance
    // would fill every empty string at once, including the new one made in the last check.
    const KapBSTR other;
    *a.Out() = SysAllocString(u"x");
    EXPECT_EQ(a.ToString(), "x");
    EXPECT_TRUE(other.Empty());
    EXPECT_EQ(KapBSTR().Get(), nullptr);
}

TEST(KapBSTR, FromBStrCopiesEveryUnitIncludingZeros) {
    // Zeros stand in the middle and at the end, so a copy that stopped at a terminator would hold
    // one unit instead of four.
    const char16_t units[] = {u'a', 0, u'b', 0};
    const BSTR original = SysAllocStringLen(units, 4);
    const KapBSTR copy = KapBSTR::FromBStr(original);
    EXPECT_NE(copy.Get(), original);
    EXPECT_EQ(copy.Length(), 4u);
    EXPECT_EQ(copy.View(), std::u16string_view(units, 4));
    // The length is given because constructing from the literal alone would stop at the first
    // zero.
    EXPECT_EQ(copy.ToString(), std::string("a\0b\0", 4));
    SysFreeString(original);
    EXPECT_EQ(copy.View(), std::u16string_view(units, 4));  // independent of the original

    EXPECT_EQ(KapBSTR::FromBStr(nullptr).Get(), nullptr);
}

TEST(KapBSTR, AttachTakesOwnershipOfTheCalleesString) {
    const char16_t units[] = {u'x', 0, u'y'};
    const BSTR owned = SysAllocStringLen(units, 3);
    const KapBSTR a = KapBSTR::Attach(owned);
    // The same pointer, so the string was taken over and not copied; the test must not free it
    // itself.
    EXPECT_EQ(a.Get(), owned);
    EXPECT_EQ(a.View(), std::u16string_view(units, 3));
    const KapBSTR b = a;  // the last of them frees it (a leak checker sees the rest)
    EXPECT_TRUE(b.SharesWith(a));
    EXPECT_TRUE(KapBSTR::Attach(nullptr).Empty());
}

TEST(KapBSTR, CopyGivesAnIndependentCallerOwnedString) {
    const KapBSTR a("copy me");
    const BSTR copy = a.Copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, a.Get());
    EXPECT_EQ(SysStringLen(copy), 7u);
    // Compares the text, as the two pointers were just shown to differ.
    EXPECT_EQ(KapBSTR::FromBStr(copy), a);
    SysFreeString(copy);
}

TEST(KapBSTR, HeldStringIsARealBstr) {
    const KapBSTR a("\xC3\xA9t\xC3\xA9");  // "été"
    // Five UTF-8 bytes become three UTF-16 units, which is six bytes in the length prefix. The
    // terminating zero at index 3 is present but not counted.
    EXPECT_EQ(SysStringLen(a), 3u);
    EXPECT_EQ(SysStringByteLen(a), 6u);
    EXPECT_EQ(a.Get()[3], 0);
    EXPECT_EQ(a.ToString(), "\xC3\xA9t\xC3\xA9");
}

// ---- UTF-8 and UTF-16 ----

// Valid text converts both ways. Invalid input converts one way only: each maximal invalid subpart of
// UTF-8, and each lone surrogate of UTF-16, becomes one U+FFFD, and what follows it is read again.
enum class Way { Both, FromUtf8, FromUtf16 };

// Both texts are length-counted strings, so a row can hold zeros. In a one-way row the other text
// is the expected output and is not converted back.
struct Conversion {
    const char* name;
    Way way;
    std::string utf8;
    std::u16string utf16;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

// A sequence cut short counts once: E2 82 before "z" is the start of a valid character and gives
// one U+FFFD. E0 80 AF gives three, because 80 may not follow E0, so each byte fails alone. In
// UTF-16, D800 D800 DC00 gives one U+FFFD for the first unit, and the other two pair up as
// U+10000.
const Conversion kConversions[] = {
    {"empty", Way::Both, "", u""},
    {"ASCII", Way::Both, "Id\t7", u"Id\t7"},
    {"embedded zero", Way::Both, std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"two bytes", Way::Both, "\xC3\xA9", u"\u00E9"},
    {"largest two bytes", Way::Both, "\xDF\xBF", u"\u07FF"},
    {"smallest three bytes", Way::Both, "\xE0\xA0\x80", u"\u0800"},
    {"three bytes", Way::Both, "\xE2\x82\xAC", u"\u20AC"},
    {"just below surrogates", Way::Both, "\xED\x9F\xBF", u"\uD7FF"},
    {"just above surrogates", Way::Both, "\xEE\x80\x80", u"\uE000"},
    {"largest BMP", Way::Both, "\xEF\xBF\xBF", u"\uFFFF"},
    {"surrogate pair", Way::Both, "\xF0\x9D\x84\x9E", u"\U0001D11E"},
    {"smallest four bytes", Way::Both, "\xF0\x90\x80\x80", u"\U00010000"},
    {"largest code point", Way::Both, "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"mixed", Way::Both, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x81z", u"a\u00E9\u20AC\U0001F4C1z"},

    {"lone continuation", Way::FromUtf8, "a\x80z", u"a\uFFFDz"},
    {"two continuations", Way::FromUtf8, "\x80\xBF", u"\uFFFD\uFFFD"},
    {"overlong two bytes", Way::FromUtf8, "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong C1", Way::FromUtf8, "\xC1\xBF", u"\uFFFD\uFFFD"},
    {"overlong three bytes", Way::FromUtf8, "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four bytes", Way::FromUtf8, "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"truncated two bytes at end", Way::FromUtf8, "a\xC3", u"a\uFFFD"},
    {"truncated three bytes at end", Way::FromUtf8, "\xE2\x82", u"\uFFFD"},
    {"truncated four bytes at end", Way::FromUtf8, "\xF0\x9F\x93", u"\uFFFD"},
    {"truncated then ASCII", Way::FromUtf8, "\xE2\x82z", u"\uFFFDz"},
    {"truncated then another lead", Way::FromUtf8, "\xE2\xC3\xA9", u"\uFFFD\u00E9"},
    {"high surrogate in UTF-8", Way::FromUtf8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"low surrogate in UTF-8", Way::FromUtf8, "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
    {"paired surrogates in UTF-8", Way::FromUtf8, "\xED\xA0\xBD\xED\xB2\xA9", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", Way::FromUtf8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"F5 lead", Way::FromUtf8, "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"FF byte", Way::FromUtf8, "\xFF", u"\uFFFD"},
    {"FE byte", Way::FromUtf8, "x\xFEy", u"x\uFFFDy"},

    {"lone high surrogate", Way::FromUtf16, "a\xEF\xBF\xBDz", u"a\xD800z"},
    {"lone low surrogate", Way::FromUtf16, "a\xEF\xBF\xBDz", u"a\xDC00z"},
    {"high surrogate at end", Way::FromUtf16, "a\xEF\xBF\xBD", u"a\xDBFF"},
    {"reversed pair", Way::FromUtf16, "\xEF\xBF\xBD\xEF\xBF\xBD", u"\xDC00\xD800"},
    {"two highs then a low", Way::FromUtf16, "\xEF\xBF\xBD\xF0\x90\x80\x80", u"\xD800\xD800\xDC00"},
};

class KapBSTRConversions : public testing::TestWithParam<Conversion> {};

// Through the free functions and through KapBSTR, whose ASCII-only text takes a shorter road.
TEST_P(KapBSTRConversions, GiveTheExpectedText) {
    const Conversion& c = GetParam();
    // Rows marked Both pass this test and the next, so valid text is checked in each direction.
    if (c.way != Way::FromUtf16) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(KapBSTR(c.utf8).View(), c.utf16);
    }
    if (c.way != Way::FromUtf8) {
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(KapBSTR(std::u16string_view(c.utf16)).ToString(), c.utf8);
    }
}

INSTANTIATE_TEST_SUITE_P(Utf8Utf16Pairs, KapBSTRConversions, testing::ValuesIn(kConversions),
                         [](const testing::TestParamInfo<Conversion>& p) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // while the table's names contain spaces and signs such as
                             // "U+10FFFF". The results must also be unique, so new rows need names
                             // that stay distinct after this step.
                             return testsupport::Identifier(p.param.name);
                         });

}  // namespace
