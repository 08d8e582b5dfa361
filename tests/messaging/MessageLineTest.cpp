// The message line format from both sides: the writer's bytes and the parser's reading of a line.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/MessageLine.h"
#include "support/MessageRecords.h"
#include "support/ReferenceLineSplit.h"

namespace {

using namespace std::string_literals;
using testsupport::ParseMessageLine;

std::string WrittenLine(std::int32_t id, std::int32_t type, std::string_view text1, std::string_view text2) {
    std::string line;
    EXPECT_TRUE(AppendMessageLine(line, testsupport::MessageRecord(id, type, text1, text2)));
    return line;
}

TEST(MessageLine, WorkedExampleByteForByte) {
    const std::string line = WrittenLine(3, 8, "Step", "done");
    const unsigned char expected[] = {0x33, 0x09, 0x70, 0x72, 0x6F, 0x67, 0x72, 0x65, 0x73, 0x73, 0x09,
                                      0x53, 0x74, 0x65, 0x70, 0x09, 0x64, 0x6F, 0x6E, 0x65, 0x0D, 0x0A};
    EXPECT_EQ(line, std::string(reinterpret_cast<const char*>(expected), sizeof expected));

    CommunicationMessage message;
    EXPECT_TRUE(ParseMessageLine(std::string_view(line).substr(0, 20), message));
    EXPECT_EQ(message.Id, 3);
    EXPECT_EQ(message.Type, 8);
    EXPECT_EQ(message.Text1.ToString(), "Step");
    EXPECT_EQ(message.Text2.ToString(), "done");
}

TEST(MessageLine, WriterMakesOneCrLfLineOfFourFields) {
    struct Case {
        std::int32_t id, type;
        std::string text1, text2, expected;
    };
    const Case cases[] = {
        {1, 16, "hello", "world", "1\tmessage\thello\tworld\r\n"},
        {1, 4, "", "", "1\tstop\t\t\r\n"},
        {2147483647, 1, "a", "b", "2147483647\tcustom\ta\tb\r\n"},
        {7, 2, "Step one", " lead", "7\tintermediate\tStep one\t lead\r\n"},
        // Tabs and line breaks inside texts become blanks: a text cannot add fields or forge a line.
        {5, 8, "alpha\tbeta", "gamma", "5\tprogress\talpha beta\tgamma\r\n"},
        {6, 8, "x\r\n99\tstop\tforged\t", "y\n", "6\tprogress\tx  99 stop forged \ty \r\n"},
        {8, 16, "gr\xC3\xBC\xC3\x9F", "\xF0\x9F\x99\x82", "8\tmessage\tgr\xC3\xBC\xC3\x9F\t\xF0\x9F\x99\x82\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(WrittenLine(c.id, c.type, c.text1, c.text2), c.expected) << c.expected;
}

TEST(MessageLine, TypesWithoutKeywordWriteNothing) {
    for (std::int32_t type : {0, 3, 5, 6, 32, -1}) {
        std::string line = "kept";
        EXPECT_FALSE(AppendMessageLine(line, testsupport::MessageRecord(1, type, "a", "b"))) << type;
        EXPECT_EQ(line, "kept");
    }
}

TEST(MessageLine, ParserTakesWellFormedLinesAndRejectsTheRest) {
    struct Case {
        std::string line;
        bool valid;
        std::int32_t id, type;
        std::u16string text1, text2;
    };
    const Case cases[] = {
        {"3\tprogress\tStep\tdone", true, 3, 8, u"Step", u"done"},
        {"", false, 0, 0, u"", u""},
        {"\r", false, 0, 0, u"", u""},
        {"5\tstop", true, 5, 4, u"", u""},                     // two fields
        {"3\tprogress\tStep", true, 3, 8, u"Step", u""},       // three fields
        {"1\tmessage\ta\tb\textra", true, 1, 16, u"a", u"b"},  // five fields: the rest is ignored
        {"1\tstop\t\t", true, 1, 4, u"", u""},
        {"2\tcustom\tx\ty", true, 2, 1, u"x", u"y"},
        {"2\tintermediate\tx\ty", true, 2, 2, u"x", u"y"},
        {"2\tmessage\tx\ty", true, 2, 16, u"x", u"y"},
        // Texts keep their blanks; Id and keyword fields end at their first blank.
        {"7\tprogress\tStep one\tdone two", true, 7, 8, u"Step one", u"done two"},
        {"7\tprogress\t lead\ttrail ", true, 7, 8, u" lead", u"trail "},
        {"4\tstop now\ta\tb", true, 4, 4, u"a", u"b"},
        {"4 extra\tstop\ta\tb", true, 4, 4, u"a", u"b"},
        {" 4\tstop\ta\tb", false, 0, 4, u"a", u"b"},
        // Keywords are exact, case included.
        {"4\tStop\ta\tb", false, 4, 0, u"a", u"b"},
        {"4\tSTOP", false, 4, 0, u"", u""},
        {"4\tstops", false, 4, 0, u"", u""},
        {"4\t\ta\tb", false, 4, 0, u"a", u"b"},
        // Id read like atol, within 1..2147483647.
        {"12abc\tstop\tx\ty", true, 12, 4, u"x", u"y"},
        {"+7\tstop", true, 7, 4, u"", u""},
        {"\v7\tstop", true, 7, 4, u"", u""},
        {"0000000000000000000012\tstop", true, 12, 4, u"", u""},
        {"2147483647\tstop", true, 2147483647, 4, u"", u""},
        {"0\tstop\ta\tb", false, 0, 4, u"a", u"b"},
        {"-4\tstop\ta\tb", false, -4, 4, u"a", u"b"},
        {"abc\tstop", false, 0, 4, u"", u""},
        {"+\tstop", false, 0, 4, u"", u""},
        {"2147483648\tstop", false, 0, 4, u"", u""},
        {"4294967297\tstop", false, 0, 4, u"", u""},  // narrowed to 32 bits this would be 1
        {"99999999999999999999999999\tstop", false, 0, 4, u"", u""},
        {"-2147483649\tstop", false, 0, 4, u"", u""},
        // Content is never a failure: NUL bytes stay, invalid UTF-8 becomes U+FFFD.
        {"9\tstop\ta\0b\tc"s, true, 9, 4, u"a\0b"s, u"c"},
        {"9\tstop\t\xFF\xC3\tok", true, 9, 4, u"\uFFFD\uFFFD", u"ok"},
        {"\0\tstop"s, false, 0, 4, u"", u""},
        {"9\tstop\tinner\rcr\tx", true, 9, 4, u"inner\rcr", u"x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        CommunicationMessage message;
        EXPECT_EQ(ParseMessageLine(c.line, message), c.valid);
        EXPECT_EQ(message.Id, c.id);
        EXPECT_EQ(message.Type, c.type);
        EXPECT_EQ(message.Text1.View(), c.text1);
        EXPECT_EQ(message.Text2.View(), c.text2);
    }
}

TEST(MessageLine, FieldsEndAtTabsOrLineFeedsAndWordsAtBlanks) {
    struct Case {
        std::string_view line, text1, text2;
        std::int32_t id, type;
    };
    const Case cases[] = {
        {"4 now\tstop\tone two", "one two", "", 4, 4},  // a word ends at its blank, a text keeps it
        {"4\tstop\ta b\nc", "a b", "c", 4, 4},          // a line feed ends a field like a tab does
        {"4\tstop\t", "", "", 4, 4},                    // a trailing tab leaves one empty field
        {"4\tstop\t\t", "", "", 4, 4},
        {"4\tst op\ta\tb", "a", "b", 4, 0},  // a blank inside the keyword cuts it
        {" 4\tstop\ta\tb", "a", "b", 0, 4},  // a blank before the Id leaves an empty word
        {"\v4 9\tstop", "", "", 4, 4},       // other white space is skipped like atol does
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
        const MessageLineFields fields = SplitMessageLine(c.line);
        EXPECT_EQ(fields.id, c.id);
        EXPECT_EQ(fields.type, c.type);
        EXPECT_EQ(fields.text1, c.text1);
        EXPECT_EQ(fields.text2, c.text2);
    }
}

// The splitter reads sixteen bytes at a time and the last sixteen overlapping: lines of every length around
// those steps, with separators anywhere, split as the plain field-by-field reading does.
TEST(MessageLine, SplitMatchesThePlainReadingAtEveryLength) {
    std::mt19937 random(7);
    const std::string_view alphabet = "\t\t\n 1p";
    for (std::size_t length = 0; length <= 70; ++length) {
        for (int round = 0; round < 200; ++round) {
            std::string line(length, 'x');
            for (char& c : line)
                if (random() % 3 == 0) c = alphabet[random() % alphabet.size()];
            SCOPED_TRACE(testing::PrintToString(line));
            const MessageLineFields fields = SplitMessageLine(line);
            const MessageLineFields expected = testsupport::ReferenceMessageLineFields(line);
            ASSERT_EQ(fields.id, expected.id);
            ASSERT_EQ(fields.type, expected.type);
            // Pieces of the line itself, not copies.
            ASSERT_EQ(fields.text1.data(), expected.text1.data());
            ASSERT_EQ(fields.text1, expected.text1);
            ASSERT_EQ(fields.text2.data(), expected.text2.data());
            ASSERT_EQ(fields.text2, expected.text2);
        }
    }
}

TEST(MessageLine, WrittenLinesReadBack) {
    const CommunicationMessage written(42, 2, KapBSTR(u"Stra\u00DFe \U0001F600 x"), KapBSTR(u"tab\there"));
    std::string line;
    ASSERT_TRUE(AppendMessageLine(line, written));
    ASSERT_TRUE(line.ends_with("\r\n"));
    CommunicationMessage read;
    ASSERT_TRUE(ParseMessageLine(std::string_view(line).substr(0, line.size() - 2), read));
    EXPECT_EQ(read.Id, 42);
    EXPECT_EQ(read.Type, 2);
    EXPECT_EQ(read.Text1, written.Text1);
    EXPECT_EQ(read.Text2.View(), u"tab here");
}

}  // namespace
