// The programs' own text handling: the host's splitting of its standard input into bounded lines, and the
// plain form's escaping of texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/TextEscaping.h"
#include "tools/host/InputLines.h"

namespace {

// What the splitter reported, in order: "N:line" for a line, "N:refused" for an over-long one.
std::vector<std::string> Split(const std::vector<std::string>& blocks, bool finish, std::size_t limit) {
    std::vector<std::string> events;
    InputLines lines(limit);
    const auto onLine = [&](std::string_view line, long long number) {
        // The event gets its own copy of the line, so it does not depend on how long the view
        // stays valid.
        events.push_back(std::to_string(number) + ":" + std::string(line));
    };
    // One splitter takes all blocks, so a line begun in one block can end in a later one. Finish
    // gets no handler for refusals: an over-long line is reported while it is being fed.
    for (const std::string& block : blocks)
        lines.Feed(block, onLine, [&](long long number) { events.push_back(std::to_string(number) + ":refused"); });
    if (finish) lines.Finish(onLine);
    return events;
}

TEST(InputLines, SplitsBlocksIntoNumberedLinesAndRefusesOverlongOnes) {
    const struct {
        const char* name;
        std::vector<std::string> blocks;
        bool finish;
        std::vector<std::string> events;
    } cases[] = {
        {"lines across blocks", {"ab", "c\nd", "e\n\nf\n"}, false, {"1:abc", "2:de", "3:", "4:f"}},
        {"a line of exactly the limit is taken", {"12345678\n"}, false, {"1:12345678"}},
        {"one byte more is refused, the next line goes on", {"123456789\nok\n"}, false, {"1:refused", "2:ok"}},
        {"refused once though it spans blocks", {"1234", "5678", "9abc", "def\nok\n"}, false, {"1:refused", "2:ok"}},
        {"a last line without a line feed counts at the end", {"a\nlast"}, true, {"1:a", "2:last"}},
        {"without the end it waits", {"a\nlast"}, false, {"1:a"}},
        {"a refused last line stays refused at the end", {"a\n123456789"}, true, {"1:a", "2:refused"}},
        {"the carriage return stays for the caller", {"x\r\n"}, false, {"1:x\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Split(c.blocks, c.finish, 8), c.events);
    }
}

// A backslash is doubled, so a text that literally contains \x41 cannot be mistaken for an escape.
// Bytes from 0x80 up pass unchanged, even the lone 0xFF, which is not valid UTF-8.
TEST(TextEscaping, PlainFormShowsControlCharactersAsEscapes) {
    const struct {
        std::string text;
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
        // The prefix shows that the function appends to the text it is given and does not replace
        // it.
        std::string out = "kept:";
        lxtext::AppendPlainText(out, c.text);
        EXPECT_EQ(out, "kept:" + c.shown);
    }
}

}  // namespace
