// The texts handed to sinks: the same BSTR as the framework's own conversion gives, whatever the length
// (the ASCII path goes in steps of 16, 8 and 4 bytes, the last overlapping) and wherever a character
// outside ASCII stands; one buffer serves one text after another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommunicationManager/events/DeliveryText.h"
#include "kap/KapBSTR.h"

namespace {

TEST(DeliveryText, MatchesTheFrameworkConversionAtEveryLength) {
    DeliveryText text;
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string ascii;
        for (std::size_t i = 0; i < length; ++i) ascii += static_cast<char>('a' + i % 26);
        std::vector<std::string> variants{ascii};
        // A two-byte character at each position, and an invalid byte at the end.
        for (std::size_t at = 0; at < length; ++at)
            variants.push_back(ascii.substr(0, at) + "\xC3\xA9" + ascii.substr(at + 1));
        if (length > 0) variants.push_back(ascii.substr(0, length - 1) + "\xFF");
        for (const std::string& utf8 : variants) {
            SCOPED_TRACE(testing::PrintToString(utf8));
            EXPECT_EQ(KapBSTR::FromBStr(text.Load(utf8)), KapBSTR(utf8));
        }
    }
    // A short text after a long one: only its own units count.
    text.Load(std::string(100, 'x'));
    const BSTR shortText = text.Load("ab");
    EXPECT_EQ(SysStringLen(shortText), 2u);
    EXPECT_EQ(std::u16string_view(shortText, 3), std::u16string_view(u"ab\0", 3));
}

}  // namespace
