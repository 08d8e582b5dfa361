#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "com/AsciiText.h"
#include "com/Utf.h"

namespace {

// ---- The plain ASCII fast path ----

enum class Where { Nowhere, First, Middle, Last };

// Sizes around the wide steps of 4, 8 and 16 units, each with one character that is not ASCII nowhere, first,
// in the middle or last.
struct AsciiCase {
    std::size_t size;
    Where where;
};
void PrintTo(const AsciiCase& c, std::ostream* os) {
    static constexpr const char* kWhere[] = {"all ASCII", "foreign first", "foreign in the middle", "foreign last"};
    *os << c.size << " units, " << kWhere[static_cast<int>(c.where)];
}

// Size 0 has no place for a foreign character and gives one case; the other 40 sizes give four
// each, 161 in total. At size 1 the three foreign positions all fall on index 0.
std::vector<AsciiCase> AsciiCases() {
    std::vector<AsciiCase> cases;
    for (std::size_t size = 0; size <= 40; ++size)
        for (Where where : {Where::Nowhere, Where::First, Where::Middle, Where::Last})
            if (size > 0 || where == Where::Nowhere) cases.push_back({size, where});
    return cases;
}

// Every ASCII value turns up somewhere, the zero and DEL included.
char16_t AsciiAt(std::size_t i) { return static_cast<char16_t>((0x7F + i * 43) % 0x80); }

// For Nowhere the answer is the size itself, an index the building loops never reach, so
// `foreignAt == c.size` means plain text. Size 7 with Middle gives 3.
std::size_t ForeignAt(const AsciiCase& c) {
    switch (c.where) {
        case Where::Nowhere: return c.size;
        case Where::First: return 0;
        case Where::Middle: return c.size / 2;
        case Where::Last: return c.size - 1;
    }
    return c.size;
}

constexpr char16_t kPoison = 0xBEEF;
constexpr std::size_t kGuard = 20;  // poisoned units before and after the output, more than one wide step

class UtfAscii : public testing::TestWithParam<AsciiCase> {};

// A lone byte from 0x80 up is no UTF-8 on its own: the conversion gives U+FFFD for it.
TEST_P(UtfAscii, WidensPlainAsciiAndRefusesAnythingElse) {
    const AsciiCase& c = GetParam();
    const std::size_t foreignAt = ForeignAt(c);
    // 0x80 is a continuation byte, 0xC3 a lead byte that needs one after it, and 0xFF occurs
    // nowhere in UTF-8. What follows here is ASCII or the end, so one U+FFFD stands for one byte.
    for (const unsigned char foreign : {0x80, 0xC3, 0xFF}) {
        std::string bytes;
        std::u16string expected;
        for (std::size_t i = 0; i < c.size; ++i) {
            bytes += i == foreignAt ? static_cast<char>(foreign) : static_cast<char>(AsciiAt(i));
            expected += i == foreignAt ? u'\uFFFD' : AsciiAt(i);
        }
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", byte 0x" << std::hex << int{foreign} << " at "
                                        << std::dec << foreignAt);
        std::u16string out(kGuard + c.size + kGuard, kPoison);
        EXPECT_EQ(WidenAscii(bytes, out.data() + kGuard), foreignAt == c.size);
        EXPECT_EQ(out.substr(0, kGuard), std::u16string(kGuard, kPoison));
        EXPECT_EQ(out.substr(kGuard + c.size), std::u16string(kGuard, kPoison));
        // After a refusal the output area is not compared: a converter may have filled part of it
        // before it met the foreign byte.
        if (foreignAt == c.size) {
            EXPECT_EQ(out.substr(kGuard, c.size), expected);
        }
        EXPECT_EQ(Utf8ToUtf16(bytes), expected);
    }
}

// Units whose low byte alone would pass as ASCII (0x100, 0xFF41) must be refused too.
TEST_P(UtfAscii, NarrowsPlainAsciiAndRefusesAnythingElse) {
    const AsciiCase& c = GetParam();
    const std::size_t foreignAt = ForeignAt(c);
    struct Foreign {
        char16_t unit;
        std::string_view utf8;
    };
    // 0x80 and 0xFF fit in one byte yet are not ASCII. 0xD800 is a high surrogate with no low one
    // after it, so its expected bytes are those of U+FFFD.
    for (const Foreign& foreign : {Foreign{0x80, "\xC2\x80"}, Foreign{0xFF, "\xC3\xBF"}, Foreign{0x100, "\xC4\x80"},
                                   Foreign{0xFF41, "\xEF\xBD\x81"}, Foreign{0xD800, "\xEF\xBF\xBD"}}) {
        std::u16string units;
        std::string expected;
        for (std::size_t i = 0; i < c.size; ++i) {
            units += i == foreignAt ? foreign.unit : AsciiAt(i);
            if (i == foreignAt)
                expected += foreign.utf8;
            else
                expected += static_cast<char>(AsciiAt(i));
        }
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", unit 0x" << std::hex << int{foreign.unit} << " at "
                                        << std::dec << foreignAt);
        const char poison = '\xA5';
        std::string out(kGuard + c.size + kGuard, poison);
        EXPECT_EQ(NarrowAscii(units, out.data() + kGuard), foreignAt == c.size);
        EXPECT_EQ(out.substr(0, kGuard), std::string(kGuard, poison));
        EXPECT_EQ(out.substr(kGuard + c.size), std::string(kGuard, poison));
        if (foreignAt == c.size) {
            EXPECT_EQ(out.substr(kGuard, c.size), expected);
        }
        EXPECT_EQ(Utf16ToUtf8(units), expected);
    }
}

// Printable ASCII is 0x20 to 0x7E; everything else, controls and DEL included, is refused.
TEST_P(UtfAscii, NarrowsPrintableAsciiAndRefusesAnythingElse) {
    const AsciiCase& c = GetParam();
    const std::size_t foreignAt = ForeignAt(c);
    // Steps through the 0x5F printable values: index 0 gives 0x20 + 0x5E = 0x7E, index 1 gives
    // 0x20 + 137 % 95 = 0x4A.
    const auto printableAt = [](std::size_t i) { return static_cast<char16_t>(0x20 + (0x5E + i * 43) % 0x5F); };
    // 0x1F and 0x7F are the values just outside the two ends of the printable range.
    for (const char16_t foreign : {0x00, 0x09, 0x1F, 0x7F, 0x80, 0x100, 0xFF41}) {
        std::u16string units;
        std::string expected;
        for (std::size_t i = 0; i < c.size; ++i) {
            units += i == foreignAt ? foreign : printableAt(i);
            expected += static_cast<char>(printableAt(i));
        }
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", unit 0x" << std::hex << int{foreign} << " at "
                                        << std::dec << foreignAt);
        const char poison = '\xA5';
        std::string out(kGuard + c.size + kGuard, poison);
        EXPECT_EQ(NarrowPrintableAscii(units, out.data() + kGuard), foreignAt == c.size);
        EXPECT_EQ(out.substr(0, kGuard), std::string(kGuard, poison));
        EXPECT_EQ(out.substr(kGuard + c.size), std::string(kGuard, poison));
        if (foreignAt == c.size) {
            EXPECT_EQ(out.substr(kGuard, c.size), expected);
        }
    }
}

std::string CaseName(const testing::TestParamInfo<AsciiCase>& info) {
    // Indexed by the enumerator's value, so the order must follow Where. Size 7 with Middle is
    // named Size7_ForeignMiddle.
    static constexpr const char* kWhere[] = {"AllAscii", "ForeignFirst", "ForeignMiddle", "ForeignLast"};
    return "Size" + std::to_string(info.param.size) + "_" + kWhere[static_cast<int>(info.param.where)];
}

INSTANTIATE_TEST_SUITE_P(SizesAroundTheWideSteps, UtfAscii, testing::ValuesIn(AsciiCases()), CaseName);

}  // namespace
