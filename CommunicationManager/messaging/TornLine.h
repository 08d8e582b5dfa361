// Torn lines: a line whose writing stopped part-way (a full disk, a size limit, a writer killed mid-line) is
// made unreadable in place, its first byte overwritten with kTornLineMark (MessageFormat.h), so that nothing
// appended to it later can read as a message (docs/message-files.md states the rule). The appender
// (LineAppender.h) marks through these.
#pragma once

#include <cstdint>
#include <optional>

// Where the line that ends at `end` (its last byte at end - 1) starts: just behind the line feed before it,
// or 0. Scans back through `fd`, which must be readable, no farther than the longest line readers take in:
// nullopt when the line starts farther back (readers skip it whole then) or the file cannot be read.
std::optional<std::int64_t> FindLineStart(int fd, std::int64_t end);

// Overwrites the byte at `at` with kTornLineMark through `fd`, which must not have been opened for appending
// (an appending descriptor writes at the end whatever offset it is given), and reads it back when `fd` reads
// too. False when that fails or the mark is not found at `at`.
bool MarkLineUnreadable(int fd, std::int64_t at);
