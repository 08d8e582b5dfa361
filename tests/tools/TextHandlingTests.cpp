// The programs' own text handling: splitting input into bounded lines, and the plain form's escaping of texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/LineSplitter.h"
#include "tools/common/TextEscaping.h"

namespace {

// What the splitter reported, in order: "N:line@C" for a line (C: the bytes consumed through its line feed),
// "N:refused" for an over-long one; then "end@C".
std::vector<std::string> Split(const std::vector<std::string>& blocks, bool finish, std::size_t limit) {
    std::vector<std::string> events;
    // The limit applies to a line's bytes without its line feed. The splitter outlives all the
    // blocks, so a line begun in one block continues in the next.
    lxtext::LineSplitter lines(limit);
    const auto onLine = [&](std::string_view line, long long number) {
        events.push_back(std::to_string(number) + ":" + std::string(line) + "@" + std::to_string(lines.Consumed()));
    };
    for (const std::string& block : blocks)
        lines.Feed(block, onLine, [&](long long number) { events.push_back(std::to_string(number) + ":refused"); });
    // Finish reports a leftover line but does not move Consumed(): "a\nlast" gives "2:last@2",
    // where 2 still counts only "a\n".
    if (finish) lines.Finish(onLine);
    events.push_back("end@" + std::to_string(lines.Consumed()));
    return events;
}

TEST(TextHandlingLineSplitter, SplitsBlocksIntoNumberedLinesAndRefusesOverlongOnes) {
    const struct {
        const char* name;
        std::vector<std::string> blocks;
        bool finish;
        // A refused line still takes its number and its bytes: "123456789\n" is 10 bytes and
        // "ok\n" 3 more, so the second line is reported as "2:ok@13".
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
        // With a limit of 8, "12345678" just fits, while the ninth byte of "123456789" passes the
        // limit.
        EXPECT_EQ(Split(c.blocks, c.finish, 8), c.events);
    }
}

TEST(TextHandlingEscaping, PlainFormShowsControlCharactersAsEscapes) {
    const struct {
        // A std::string, because one text holds a NUL byte. Its explicit length 9 is 3 for "nul",
        // 1 for the NUL, 4 for "bell" and 1 for \a.
        std::string text;
        // A backslash is doubled, so a literal \x41 in the text cannot be taken for an escape.
        // Bytes from 0x80 up pass unchanged, even 0xFF, which is not valid UTF-8.
        std::string shown;
    } cases[] = {
        {"plain text, blanks kept", "plain text, blanks kept"},
        {"a\rb\nc\td", "a\\rb\\nc\\td"},
        {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"C:\\dir\\x41", "C:\\\\dir\\\\x41"},
        {"gr\xC3\xBC\xC3\x9F \xFF", "gr\xC3\xBC\xC3\x9F \xFF"},
    };
    for (const auto& c : cases) {
        // The text already in the string must survive, since the function appends.
        std::string out = "kept:";
        lxtext::AppendPlainText(out, c.text);
        EXPECT_EQ(out, "kept:" + c.shown);
    }
}

}  // namespace
