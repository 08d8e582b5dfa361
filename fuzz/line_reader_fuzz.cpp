// Fuzzes the block reader with arbitrary bytes as a file's content, and checks that the lines and fields it
// cuts from its marks are those of the plain reading: every complete line no longer than the limit, in order,
// without its line feed and one carriage return before it, split as the plain field-by-field reading splits
// it, with the cursor behind each line as it is handed out, and nothing of an unfinished last line.
//
// An input that starts with 0xFF is run-length coded, so that short inputs make files that cross the 64 KiB
// blocks, grow the buffer for a long line and pass the 1 MiB limit: each triple behind it repeats its first
// byte 64 times its next two bytes (big-endian).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CommunicationManager/messaging/LineReader.h"
#include "tests/support/ReferenceLineSplit.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

std::string Content(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || data[0] != 0xFF) return std::string(reinterpret_cast<const char*>(data), size);
    std::string content;
    for (std::size_t i = 1; i + 2 < size && content.size() < kMaxMessageLineBytes + (kMaxMessageLineBytes >> 2); i += 3)
        content.append(64 * (std::size_t{data[i + 1]} << 8 | data[i + 2]), static_cast<char>(data[i]));
    return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content = Content(data, size);
    const int fd = memfd_create("lines", MFD_CLOEXEC);
    Require(fd >= 0);
    Require(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    LineCursor cursor;
    {
        LineReader reader(fd, cursor);
        std::size_t start = 0;
        for (std::size_t lineFeed; (lineFeed = content.find('\n', start)) != std::string::npos; start = lineFeed + 1) {
            if (lineFeed + 1 - start > kMaxMessageLineBytes) continue;  // over-long: skipped unread
            std::string_view plain = std::string_view(content).substr(start, lineFeed - start);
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
