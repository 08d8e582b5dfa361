// Fuzzes the block reader with arbitrary bytes as a file's content, and checks that the lines and fields it
// cuts from its marks are those of the plain reading: every complete line, in order, without its line feed
// and one carriage return before it, split as the plain field-by-field reading splits it, with the cursor
// behind each line as it is handed out, and nothing of an unfinished last line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CommunicationManager/messaging/LineReader.h"
#include "tests/support/ReferenceLineSplit.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    if (size >= kMaxMessageLineBytes) return 0;  // the plain reading below does not skip over-long lines
    const int fd = memfd_create("lines", MFD_CLOEXEC);
    Require(fd >= 0);
    Require(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    LineCursor cursor;
    {
        LineReader reader(fd, cursor);
        std::size_t start = 0;
        for (std::size_t lineFeed; (lineFeed = content.find('\n', start)) != std::string_view::npos;
             start = lineFeed + 1) {
            std::string_view plain = content.substr(start, lineFeed - start);
            if (plain.ends_with('\r')) plain.remove_suffix(1);
            const ReadLine* line = reader.Next();
            Require(line != nullptr && line->text == plain);
            Require(cursor.offset == static_cast<std::int64_t>(lineFeed + 1));
            const MessageLineFields expected = testsupport::ReferenceMessageLineFields(plain);
            Require(line->fields.id == expected.id && line->fields.type == expected.type);
            Require(line->fields.text1 == expected.text1 && line->fields.text2 == expected.text2);
        }
        Require(reader.Next() == nullptr);
        Require(cursor.offset == static_cast<std::int64_t>(start));
    }
    ::close(fd);
    return 0;
}
