// What the peer adds to the message format: types by keyword or number, and the JSON form of a message.
#include <gtest/gtest.h>

#include "tools/peer/PeerLines.h"

namespace {

using namespace lxpeer;

TEST(PeerLines, ParseTypeTakesKeywordsAndTheirNumbersOnly) {
    EXPECT_EQ(ParseType("intermediate"), 2);
    EXPECT_EQ(ParseType("16"), 16);
    // 8 is a valid type, yet "08" and " 8" are refused: a number counts only in its exact
    // spelling. "3" and "0" belong to no keyword.
    for (std::string_view bad : {"Stop", "3", "0", "", "08", " 8"}) EXPECT_EQ(ParseType(bad), std::nullopt) << bad;
}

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
        lxtext::AppendJsonString(out, c.text);
        EXPECT_EQ(out, c.json) << c.text;
    }
    std::string json;
    AppendJson(json, MessageLineFields{7, 16, "a", "b"});
    EXPECT_EQ(json, "{\"id\":7,\"type\":16,\"keyword\":\"message\",\"text1\":\"a\",\"text2\":\"b\"}");
}

}  // namespace
