#include "CommunicationManager/messaging/LineReader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "posix/PosixFile.h"

void ReadCompleteLines(int fd, LineCursor& cursor, std::int64_t expectedBytes,
                       FunctionRef<bool(std::string_view)> onLine) {
    std::int64_t& offset = cursor.offset;
    std::size_t capacity = kMaxMessageLineBytes;
    if (expectedBytes < static_cast<std::int64_t>(capacity))
        capacity = std::max(kMinReadBlockBytes, static_cast<std::size_t>(expectedBytes > 0 ? expectedBytes : 0));
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    // Inside an over-long line, whose bytes are not kept, a read goes on where the last one stopped.
    bool skipping = cursor.skippedTo > offset;
    std::int64_t bufferOffset = skipping ? cursor.skippedTo : offset;  // file offset of buffer[0]
    std::size_t filled = 0;
    for (;;) {
        const ssize_t got = ReadFileAt(fd, buffer.get() + filled, capacity - filled, bufferOffset + filled);
        if (got <= 0) return;
        const char* scan = buffer.get() + filled;
        filled += static_cast<std::size_t>(got);
        const char* const end = buffer.get() + filled;
        const char* lineStart = buffer.get();
        if (skipping) {
            const auto* lineFeed = static_cast<const char*>(std::memchr(scan, '\n', end - scan));
            if (!lineFeed) {
                bufferOffset += static_cast<std::int64_t>(filled);
                filled = 0;
                cursor.skippedTo = bufferOffset;
                continue;
            }
            skipping = false;
            cursor.skippedTo = 0;
            lineStart = scan = lineFeed + 1;
            offset = bufferOffset + (lineStart - buffer.get());
        }
        while (const auto* lineFeed = static_cast<const char*>(std::memchr(scan, '\n', end - scan))) {
            const char* lineEnd = lineFeed;
            if (lineEnd > lineStart && lineEnd[-1] == '\r') --lineEnd;
            const std::string_view line(lineStart, static_cast<std::size_t>(lineEnd - lineStart));
            lineStart = scan = lineFeed + 1;
            offset = bufferOffset + (lineStart - buffer.get());
            if (!onLine(line)) return;
        }
        // Keep the unfinished line at the front of the buffer for the next block.
        const std::size_t pending = static_cast<std::size_t>(end - lineStart);
        if (pending == capacity) {
            if (capacity < kMaxMessageLineBytes) {
                auto larger = std::make_unique_for_overwrite<char[]>(kMaxMessageLineBytes);
                std::memcpy(larger.get(), buffer.get(), pending);
                buffer = std::move(larger);
                capacity = kMaxMessageLineBytes;
            } else {
                skipping = true;
                bufferOffset += static_cast<std::int64_t>(filled);
                filled = 0;
                cursor.skippedTo = bufferOffset;
            }
            continue;
        }
        if (lineStart != buffer.get()) std::memmove(buffer.get(), lineStart, pending);
        bufferOffset += static_cast<std::int64_t>(lineStart - buffer.get());
        filled = pending;
    }
}
