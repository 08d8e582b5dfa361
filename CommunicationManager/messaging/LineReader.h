// The block reader: hands out the complete lines of a file behind an offset, reading with pread in large
// blocks (never per line) into one buffer that never holds more than the longest line taken in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CommunicationManager/messaging/FunctionRef.h"

// The longest line taken in, its line end included; a longer one is dropped unread.
inline constexpr std::size_t kMaxMessageLineBytes = std::size_t{1} << 20;
// The smallest block read; a small append is read with one block of about its size.
inline constexpr std::size_t kMinReadBlockBytes = std::size_t{64} << 10;

// Where a read of complete lines stands in a file.
struct LineCursor {
    // Just behind the last line consumed.
    std::int64_t offset = 0;
    // When above `offset`: the line at `offset` is longer than kMaxMessageLineBytes and holds no line feed
    // up to here, so a later read goes on scanning from here.
    std::int64_t skippedTo = 0;
};

// Calls onLine(line) for every complete line of `fd` behind the cursor to the end of the file as it is met,
// the line without its line feed and without a carriage return just before it. The cursor moves behind
// each line before onLine is called for it, so a line counts as consumed once it is handed out; onLine
// returns false to end the reading there. A last line without its line feed is left where it is, for a
// later read. A line longer than kMaxMessageLineBytes is skipped without being buffered whole: the cursor
// moves behind it once its line feed is there, and remembers meanwhile how far it was scanned. A read error
// ends the reading like the end of the file. `expectedBytes` sizes the first block. What onLine throws
// leaves the cursor behind the line it was given.
void ReadCompleteLines(int fd, LineCursor& cursor, std::int64_t expectedBytes,
                       FunctionRef<bool(std::string_view)> onLine);
