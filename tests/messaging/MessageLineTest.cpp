// The message line format from both sides: the writer's bytes and the parser's reading of a line.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "CommunicationManager/messaging/CommunicationMessage.h"
#include "CommunicationManager/messaging/LineReader.h"
#include "posix/PosixFile.h"
#include "support/CapturedStderr.h"
#include "support/MessageRecords.h"
#include "support/ReferenceLineSplit.h"
#include "support/SharedCases.h"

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

// The writers' lines of the shared table, from UTF-8 texts and from the component's records.
TEST(MessageLine, WritersMakeTheSharedTablesLines) {
    for (const testsupport::Json& c : testsupport::LoadCases("message-lines", "written")) {
        const testsupport::Json& m = c["message"];
        const std::string text1 = testsupport::Bytes(m[2]), text2 = testsupport::Bytes(m[3]);
        const std::string expected = testsupport::Bytes(c["line"]);
        std::string line;
        EXPECT_TRUE(AppendMessageLine(line, m[0], m[1], text1, text2));
        EXPECT_EQ(line, expected);
        EXPECT_EQ(WrittenLine(m[0], m[1], text1, text2), expected);
    }
}

TEST(MessageLine, TypesWithoutKeywordWriteNothing) {
    for (std::int32_t type : {0, 3, 5, 6, 32, -1}) {
        std::string line = "kept";
        EXPECT_FALSE(AppendMessageLine(line, testsupport::MessageRecord(1, type, "a", "b"))) << type;
        EXPECT_EQ(line, "kept");
    }
}

// The shared table's lines, one after another in one file, read by the block reader: each a message with its
// fields or a line passed over for its reason; over-long ones are passed over without being handed out, and
// named when tracing.
TEST(MessageLine, TheReaderTakesTheSharedTablesLines) {
    testsupport::TempFolder folder;
    const testsupport::Json cases = testsupport::LoadCases("message-lines", "read");
    std::string content;
    for (const testsupport::Json& c : cases) content += testsupport::LineBytes(c["line"]);
    const std::string path = folder.Write("ToOrinServer.txt", content);
    const UniqueFd fd = OpenFile(path.c_str(), O_RDONLY);
    LineCursor cursor;
    std::string expectedTrace;
    testsupport::CapturedStderr trace;
    {
        LineReader reader(fd.Get(), cursor, path.c_str());
        std::int64_t start = 0;
        for (const testsupport::Json& c : cases) {
            const std::string bytes = testsupport::LineBytes(c["line"]);
            SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 60)));
            if (c.value("skipped", "") == "over-long") {
                expectedTrace += "lx-trace: " + path + ": byte " + std::to_string(start) + ": skipped: over-long\n";
            } else {
                const ReadLine* line = reader.Next();
                ASSERT_NE(line, nullptr);
                EXPECT_EQ(cursor.offset, start + static_cast<std::int64_t>(bytes.size()));
                const LineFault fault = FaultOf(line->text, line->fields);
                if (c.contains("message")) {
                    const testsupport::Json& m = c["message"];
                    EXPECT_EQ(fault, LineFault::None) << Describe(fault);
                    EXPECT_EQ(line->fields.id, m[0].get<int>());
                    EXPECT_EQ(line->fields.type, m[1].get<int>());
                    if (!m[2].is_null()) {
                        EXPECT_EQ(line->fields.text1, testsupport::Bytes(m[2]));
                    }
                    if (!m[3].is_null()) {
                        EXPECT_EQ(line->fields.text2, testsupport::Bytes(m[3]));
                    }
                } else {
                    EXPECT_EQ(Describe(fault), c["skipped"].get<std::string>());
                }
            }
            start += static_cast<std::int64_t>(bytes.size());
        }
        EXPECT_EQ(reader.Next(), nullptr);
    }
    EXPECT_EQ(trace.Text(), expectedTrace);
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
