// The peer's own line writer, parser and JSON form, which must agree with the component's line format.
#include <gtest/gtest.h>

#include "tools/peer/PeerLines.h"

namespace {

using namespace lxpeer;

TEST(PeerLines, FormatLineEndsInCrLfAndBlanksLineBreakingCharacters) {
    EXPECT_EQ(FormatLine(3, "progress", "Step", "done"), "3\tprogress\tStep\tdone\r\n");
    EXPECT_EQ(FormatLine(1, "stop", "", ""), "1\tstop\t\t\r\n");
    // Each tab, carriage return or line feed becomes one blank, so "\r\n" leaves two. Unchanged,
    // this text would end the line early and start another that reads as a stop message for Id 2.
    EXPECT_EQ(FormatLine(2, "message", "a\tb", "c\r\n2\tstop"), "2\tmessage\ta b\tc  2 stop\r\n");
}

// The Id is read up to its first non-digit, so "12abc" gives 12, but it must start with a digit
// and lie between 1 and 2147483647. 4294967297 is 2^32 + 1 and would pass as 1 if it were cut to
// 32 bits. Keywords must match in case and in full up to a blank; fields after the fourth are
// dropped, as is a carriage return at the end.
TEST(PeerLines, ParseLineFollowsTheComponentsFieldRules) {
    const struct {
        std::string_view line;
        std::optional<Message> expected;
    } cases[] = {
        {"3\tprogress\tStep\tdone", Message{3, 8, "Step", "done"}},
        {"3\tprogress\tStep one\t two \r", Message{3, 8, "Step one", " two "}},
        {"5\tstop", Message{5, 4, "", ""}},
        {"3\tprogress\tStep", Message{3, 8, "Step", ""}},
        {"12abc\tmessage\ta\tb\textra\tfields", Message{12, 16, "a", "b"}},
        {"4 x\tstop now\ta\tb", Message{4, 4, "a", "b"}},
        {"2147483647\tcustom\t\t", Message{2147483647, 1, "", ""}},
        {"", std::nullopt},
        {"\r", std::nullopt},
        {"0\tstop\ta\tb", std::nullopt},
        {"-4\tstop\ta\tb", std::nullopt},
        {"2147483648\tstop\ta\tb", std::nullopt},
        {"4294967297\tstop\ta\tb", std::nullopt},
        {"x\tstop\ta\tb", std::nullopt},
        {" 4\tstop\ta\tb", std::nullopt},
        {"4\tStop\ta\tb", std::nullopt},
        {"4\tstops\ta\tb", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        const std::optional<Message> parsed = ParseLine(c.line);
        // An ASSERT, because the comparisons below read both optionals; with only one of them
        // filled the test must stop here.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->id, c.expected->id);
        EXPECT_EQ(parsed->type, c.expected->type);
        EXPECT_EQ(parsed->text1, c.expected->text1);
        EXPECT_EQ(parsed->text2, c.expected->text2);
    }
}

TEST(PeerLines, ParseTypeTakesKeywordsAndTheirNumbersOnly) {
    EXPECT_EQ(ParseType("intermediate"), 2);
    EXPECT_EQ(ParseType("16"), 16);
    // 8 is a valid type, yet "08" and " 8" are refused: a number counts only in its exact
    // spelling. "3" and "0" belong to no keyword.
    for (std::string_view bad : {"Stop", "3", "0", "", "08", " 8"}) EXPECT_EQ(ParseType(bad), std::nullopt) << bad;
}

// Control characters below 0x20 are escaped, by a short form where JSON has one, while 0x7F and
// "/" stay as they are. In an invalid sequence each byte that cannot start or continue a character
// gives its own U+FFFD, so the overlong C0 AF gives two.
TEST(PeerLines, JsonStringsAreEscapedAndAlwaysValidUtf8) {
    const struct {
        std::string_view text;
        std::string_view json;
    } cases[] = {
        {"plain text", "plain text"},
        {"\"q\" \\ /", "\\\"q\\\" \\\\ /"},
        {"\b\f\n\r\t\x01\x1f\x7f", "\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"},
        {"\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\x80x", "\xEF\xBF\xBDx"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82x", "\xEF\xBF\xBDx"},                                            // a truncated sequence is one U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        std::string out;
        AppendJsonString(out, c.text);
        EXPECT_EQ(out, c.json) << c.text;
    }
    // The keyword is worked out from the type: the message holds only 16, and the output names it
    // "message".
    EXPECT_EQ(ToJson(Message{7, 16, "a", "b"}),
              "{\"id\":7,\"type\":16,\"keyword\":\"message\",\"text1\":\"a\",\"text2\":\"b\"}");
}

}  // namespace
