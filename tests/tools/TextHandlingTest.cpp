// The programs' own text handling: splitting input into bounded lines, the plain form's escaping of texts (by
// the shared table), and the JSON form's replacement of invalid UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SharedCases.h"
#include "tools/common/LineSplitter.h"
#include "tools/common/TextEscaping.h"

namespace {

// What the splitter reported, in order: "N:line@C" for a line (C: the bytes consumed through its line feed),
// "N:refused" for an over-long one; then "end@C".
std::vector<std::string> Split(const std::vector<std::string>& blocks, bool finish, std::size_t limit) {
    std::vector<std::string> events;
    lxtext::LineSplitter lines(limit);
    const auto onLine = [&](std::string_view line, long long number) {
        events.push_back(std::to_string(number) + ":" + std::string(line) + "@" + std::to_string(lines.Consumed()));
    };
    for (const std::string& block : blocks)
        lines.Feed(block, onLine, [&](long long number) { events.push_back(std::to_string(number) + ":refused"); });
    if (finish) lines.Finish(onLine);
    events.push_back("end@" + std::to_string(lines.Consumed()));
    return events;
}

TEST(TextHandlingLineSplitter, SplitsBlocksIntoNumberedLinesAndRefusesOverlongOnes) {
    const struct {
        const char* name;
        std::vector<std::string> blocks;
        bool finish;
        std::vector<std::string> events;
    } cases[] = {
        {"lines across blocks", {"ab", "c\nd", "e\n\nf\n"}, false, {"1:abc@4", "2:de@7", "3:@8", "4:f@10", "end@10"}},
        {"a line of exactly the limit is taken", {"12345678\n"}, false, {"1:12345678@9", "end@9"}},
        {"one byte more is refused, the next line goes on",
         {"123456789\nok\n"},
         false,
         {"1:refused", "2:ok@13", "end@13"}},
        {"refused once though it spans blocks",
         {"1234", "5678", "9abc", "def\nok\n"},
         false,
         {"1:refused", "2:ok@19", "end@19"}},
        {"a last line without a line feed counts at the end", {"a\nlast"}, true, {"1:a@2", "2:last@2", "end@2"}},
        {"without the end it waits", {"a\nlast"}, false, {"1:a@2", "end@2"}},
        {"a refused last line stays refused at the end", {"a\n123456789"}, true, {"1:a@2", "2:refused", "end@2"}},
        {"the carriage return stays for the caller", {"x\r\n"}, false, {"1:x\r@3", "end@3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Split(c.blocks, c.finish, 8), c.events);
    }
}

// The cases of tests/cases/plain-text.json, which the Python follower is held to as well.
TEST(TextHandlingEscaping, PlainFormShowsControlCharactersAsEscapes) {
    for (const testsupport::Json& c : testsupport::LoadCases("plain-text", "cases")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        std::string out = "kept:";
        lxtext::AppendPlainText(out, testsupport::Bytes(c["text"]));
        EXPECT_EQ(out, "kept:" + testsupport::Bytes(c["shown"]));
    }
}

// The texts are looked at in wide steps of 16, 8 and 4 bytes, the last one overlapping: whatever needs an
// escape is found at every length and wherever it stands, in both forms, and nothing else is touched.
TEST(TextHandlingEscaping, EscapesAreFoundAtEveryLengthAndPlace) {
    const struct {
        char special;
        std::string plain;  // as the plain form shows it
        std::string json;   // as the JSON form writes it
    } specials[] = {
        {'\\', "\\\\", "\\\\"},
        {'"', "\"", "\\\""},
        {'\t', "\\t", "\\t"},
        {'\x01', "\\x01", "\\u0001"},
        {'\x1f', "\\x1f", "\\u001f"},
        {'\x7f', "\\x7f", "\x7f"},
        {'\x9b', "\\x9b", "\xEF\xBF\xBD"},  // not part of valid UTF-8 here
        {'\xE9', "\xE9", "\xEF\xBF\xBD"},
        {' ', " ", " "},
        {'~', "~", "~"},
    };
    const auto plain = [](const std::string& text) {
        std::string out;
        lxtext::AppendPlainText(out, text);
        return out;
    };
    const auto json = [](const std::string& text) {
        std::string out;
        lxtext::AppendJsonString(out, text);
        return out;
    };
    for (std::size_t length = 0; length <= 48; ++length) {
        // Printable ASCII that either form writes as it is.
        std::string kept;
        for (std::size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(' ' + (i * 7) % 95);
            kept += c == '\\' || c == '"' ? 'a' : c;
        }
        SCOPED_TRACE(kept);
        ASSERT_TRUE(lxtext::ShownAsIs(kept));
        ASSERT_EQ(plain(kept), kept);
        ASSERT_EQ(json(kept), kept);
        for (std::size_t at = 0; at < length; ++at)
            for (const auto& s : specials) {
                SCOPED_TRACE(testing::Message() << "byte " << at << ": " << testing::PrintToString(s.special));
                std::string text = kept;
                text[at] = s.special;
                const std::string before = kept.substr(0, at), after = kept.substr(at + 1);
                EXPECT_EQ(plain(text), before + s.plain + after);
                EXPECT_EQ(json(text), before + s.json + after);
                // The quick test holds for printable ASCII alone; any other byte is looked at further.
                EXPECT_EQ(lxtext::ShownAsIs(text), s.special >= ' ' && s.special <= '~' && s.special != '\\');
            }
    }
}

// Invalid UTF-8 in a JSON string is replaced as the component replaces it in every text it takes in: one U+FFFD
// for the longest prefix of a sequence that could still have been valid, one for each byte that starts none.
// Whatever follows is read afresh.
TEST(TextHandlingEscaping, JsonReplacesEachMaximalInvalidSubpartOnce) {
    const struct {
        const char* name;
        std::string text;
        int replacements;
        std::string kept;  // the valid rest, in order
    } cases[] = {
        {"truncated 2-byte sequence", "a\xC3", 1, "a"},
        {"truncated 3-byte sequence", "\xE2\x82z", 1, "z"},
        {"3-byte sequence cut after its lead", "\xE2z", 1, "z"},
        {"truncated 4-byte sequence", "\xF0\x9F\x98z", 1, "z"},
        {"two truncated sequences in a row", "\xE2\x82\xF0\x9F", 2, ""},
        {"truncated sequence before a valid one", "\xE2\x82\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
        {"lone continuation bytes", "\x80\xBFz\x8F", 3, "z"},
        {"overlong 2-byte form", "\xC0\xAF", 2, ""},
        {"overlong 3-byte form", "\xE0\x80\xAF", 3, ""},
        {"overlong 4-byte form", "\xF0\x80\x80\xAF", 4, ""},
        {"surrogate", "\xED\xA0\x80", 3, ""},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 4, ""},
        {"bytes that start nothing", "\xF5\xFE\xFF", 3, ""},
        {"valid text untouched", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", 0, "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
    };
    const std::string replacement = "\xEF\xBF\xBD";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        lxtext::AppendJsonString(out, c.text);
        int replacements = 0;
        std::string kept = out;
        for (std::size_t at; (at = kept.find(replacement)) != std::string::npos; ++replacements)
            kept.erase(at, replacement.size());
        EXPECT_EQ(replacements, c.replacements) << out;
        EXPECT_EQ(kept, c.kept);
    }
}

}  // namespace
