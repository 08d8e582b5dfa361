// The host's printing sink in its plain form: texts of printable ASCII are narrowed straight into the line
// (in steps of sixteen, eight or four units, the last overlapping), anything else goes the long way through
// UTF-8 and the escaping. Both roads must print the same line, at every length and wherever a special
// character stands; a unit above 0xFF whose low byte is printable, or a backslash, must not pass for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/PrintingSink.h"
#include "kap/KapBSTR.h"
#include "tools/common/TextEscaping.h"

namespace {

// The plain line the escaping rules give for a message with a keyword.
std::string ExpectedLine(std::string_view keyword, const std::u16string& text1, const std::u16string& text2) {
    std::string line(keyword);
    line += '\t';
    lxtext::AppendPlainText(line, Utf16ToUtf8(text1));
    line += '\t';
    lxtext::AppendPlainText(line, Utf16ToUtf8(text2));
    line += '\n';
    return line;
}

TEST(PrintingSinkPlainForm, PrintsEveryTextAsTheEscapingRulesSay) {
    std::vector<std::u16string> texts;
    for (std::size_t length = 0; length <= 40; ++length) {
        std::u16string printable;
        for (std::size_t i = 0; i < length; ++i) printable += static_cast<char16_t>(u' ' + (i * 7) % 95);
        texts.push_back(printable);
        for (std::size_t at = 0; at < length; ++at)
            for (const char16_t special :
                 {u'\\', u'\t', u'\r', u'\x7F', u'\x01', u'\u009B', u'\u00E9', u'\u20AC', u'\u0141', u'\u015C'}) {
                std::u16string text = printable;
                text[at] = special;
                texts.push_back(text);
            }
    }
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    lxtext::Output out(pipeEnds[1]);
    PrintingSink sink(out, OutputForm::Plain, -1);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::u16string& text1 = texts[i];
        const std::u16string& text2 = texts[texts.size() - 1 - i];
        SCOPED_TRACE(testing::PrintToString(Utf16ToUtf8(text1)) + " " + testing::PrintToString(Utf16ToUtf8(text2)));
        ASSERT_EQ(sink.OnMessage(8, KapBSTR(text1), KapBSTR(text2)), S_OK);
        ASSERT_TRUE(out.Flush());
        const std::string expected = ExpectedLine("progress", text1, text2);
        std::string printed(expected.size() + 1, '\0');
        ASSERT_EQ(read(pipeEnds[0], printed.data(), printed.size()), static_cast<ssize_t>(expected.size()));
        printed.resize(expected.size());
        ASSERT_EQ(printed, expected);
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

}  // namespace
