// Reading the incoming message file: the read position, which belongs to one file, and the block reader
// that hands out the complete lines behind it. Files are read with pread in large blocks, never per line.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

// Where the next read of the incoming file goes on: the offset just behind the last line consumed, and the
// file (device, inode) that offset was taken in. Offset 0 fits any file.
struct IncomingReadPosition {
    std::int64_t offset = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The longest line taken in, its line end included; a longer one is dropped unread.
inline constexpr std::size_t kMaxMessageLineBytes = std::size_t{1} << 20;
// The smallest block read; a small append is read with one block of about its size.
inline constexpr std::size_t kMinReadBlockBytes = std::size_t{64} << 10;

// Makes `position` a position in the open file `fd` whose status is `status`. It is kept when it is the same
// file, the file is not shorter, and the byte before it is a line feed; otherwise it moves to the start of
// the file. Either way it then names this file.
void AdoptReadPosition(int fd, const struct stat& status, IncomingReadPosition& position);

// pread that goes on after a signal; 0 at the end of the file, -1 on an error.
inline ssize_t ReadFileAt(int fd, char* into, std::size_t bytes, std::int64_t at) {
    for (;;) {
        const ssize_t got = ::pread(fd, into, bytes, static_cast<off_t>(at));
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Calls onLine(line) for every complete line of `fd` from `offset` to the end of the file as it is met, the
// line without its line feed and without a carriage return just before it, and moves `offset` behind each
// line once onLine has returned. A last line without its line feed is left where it is, for a later read.
// A line longer than kMaxMessageLineBytes is skipped without being buffered whole: `offset` moves behind it
// once its line feed is there. A read error ends the reading like the end of the file. `expectedBytes` sizes
// the first block. The buffer never holds more than kMaxMessageLineBytes.
template <class OnLine>
void ReadCompleteLines(int fd, std::int64_t& offset, std::int64_t expectedBytes, OnLine&& onLine) {
    std::size_t capacity = kMaxMessageLineBytes;
    if (expectedBytes < static_cast<std::int64_t>(capacity))
        capacity = std::max(kMinReadBlockBytes, static_cast<std::size_t>(expectedBytes > 0 ? expectedBytes : 0));
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::int64_t bufferOffset = offset;  // file offset of buffer[0]
    std::size_t filled = 0;
    bool skipping = false;  // inside an over-long line, whose bytes are not kept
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
                continue;
            }
            skipping = false;
            lineStart = scan = lineFeed + 1;
            offset = bufferOffset + (lineStart - buffer.get());
        }
        while (const auto* lineFeed = static_cast<const char*>(std::memchr(scan, '\n', end - scan))) {
            const char* lineEnd = lineFeed;
            if (lineEnd > lineStart && lineEnd[-1] == '\r') --lineEnd;
            onLine(std::string_view(lineStart, static_cast<std::size_t>(lineEnd - lineStart)));
            lineStart = scan = lineFeed + 1;
            offset = bufferOffset + (lineStart - buffer.get());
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
            }
            continue;
        }
        if (lineStart != buffer.get()) std::memmove(buffer.get(), lineStart, pending);
        bufferOffset += static_cast<std::int64_t>(lineStart - buffer.get());
        filled = pending;
    }
}
