// The block reader on its own: lines and fields cut from one pass of marks agree with the plain field-by-field
// reading wherever lines fall against the 64-byte stretches and the blocks, and the cursor moves line by line.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CommunicationManager/messaging/LineReader.h"
#include "support/MessagingTestSupport.h"
#include "support/ReferenceLineSplit.h"

namespace {

// Random lines of 0 to 300 bytes, with separators, carriage returns and keywords anywhere, ended by CR LF or
// a lone LF, in a file of about `bytes`; among them, every `longEvery` lines, one longer than a block read.
// Then a last line without its line feed. `lineEnds` gets the offset just behind each line feed.
std::string RandomFile(std::mt19937& random, std::size_t bytes, std::size_t longEvery,
                       std::vector<std::size_t>& lineEnds) {
    const std::string_view pieces[] = {"\t", "\t", "\r", " ", "7", "42", "stop", "progress", "x", "yz", "\xC3\xA9"};
    std::string file;
    while (file.size() < bytes) {
        const bool longLine = lineEnds.size() % longEvery == longEvery / 2;
        const std::size_t length =
            file.size() + (longLine ? kReadBlockBytes + random() % kReadBlockBytes : random() % 300);
        while (file.size() < length) file += pieces[random() % std::size(pieces)];
        file += random() % 2 ? "\r\n" : "\n";
        lineEnds.push_back(file.size());
    }
    file += "9\tstop\tunfinished";
    return file;
}

TEST(LineReader, CutsEveryLineAndFieldAsThePlainReadingDoes) {
    std::mt19937 random(11);
    // Short lines alone, and with lines that make the buffer grow beyond a block now and then.
    for (const std::size_t longEvery : {std::size_t{1} << 30, std::size_t{1500}}) {
        SCOPED_TRACE(longEvery);
        std::vector<std::size_t> lineEnds;
        const std::string file = RandomFile(random, 600 << 10, longEvery, lineEnds);
        testsupport::TempFolder folder;
        const std::string path = folder / "lines.txt";
        testsupport::OverwriteFile(path, file);
        const UniqueFd fd = OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(fd);
        LineCursor cursor;
        LineReader reader(fd.Get(), cursor);
        std::size_t index = 0;
        while (const ReadLine* line = reader.Next()) {
            ASSERT_LT(index, lineEnds.size());
            // The plain reading: the bytes before the line feed, less one carriage return just before it.
            const std::size_t start = index == 0 ? 0 : lineEnds[index - 1];
            std::string_view plain(file.data() + start, lineEnds[index] - 1 - start);
            if (plain.ends_with('\r')) plain.remove_suffix(1);
            SCOPED_TRACE(testing::PrintToString(std::string(plain)));
            ASSERT_EQ(line->text, plain);
            const MessageLineFields reference = testsupport::ReferenceMessageLineFields(plain);
            ASSERT_EQ(line->fields.id, reference.id);
            ASSERT_EQ(line->fields.type, reference.type);
            ASSERT_EQ(line->fields.text1, reference.text1);
            ASSERT_EQ(line->fields.text2, reference.text2);
            ASSERT_EQ(cursor.offset, static_cast<std::int64_t>(lineEnds[index]));
            ++index;
        }
        EXPECT_EQ(index, lineEnds.size());
        EXPECT_EQ(cursor.offset, static_cast<std::int64_t>(lineEnds.back()));  // the unfinished last line waits
        EXPECT_EQ(reader.Next(), nullptr);
    }
}

}  // namespace
