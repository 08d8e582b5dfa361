// The fast reading of message files: a pull reader that hands out the complete lines of a file behind an
// offset, already split into their fields, reading with pread in blocks (never per line) into one buffer that
// holds a block, or the longest line taken in if that is longer. Each block is scanned once: one wide pass
// marks every tab and line feed, and lines and fields are cut from those marks. The format itself is stated
// in docs/message-files.md, and in code in MessageFormat.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "CommunicationManager/messaging/MessageFormat.h"

// The most read at once: blocks small enough to be still in the cache when they are scanned. The buffer
// grows beyond it only for a longer line.
inline constexpr std::size_t kReadBlockBytes = std::size_t{64} << 10;

// Where a read of complete lines stands in a file.
struct LineCursor {
    // Just behind the last line consumed.
    std::int64_t offset = 0;
    // When above `offset`: the line at `offset` is longer than kMaxMessageLineBytes and holds no line feed
    // up to here, so a later read goes on scanning from here.
    std::int64_t skippedTo = 0;
};

// One complete line as the reader hands it out: its text without the line feed and without a carriage return
// just before it, and its fields. Views into the reader's buffer, valid until the reader's next call; the line
// end follows the text there.
struct ReadLine {
    std::string_view text;
    MessageLineFields fields;
};

class LineReader {
public:
    // Reads `fd` behind `cursor` to the end of the file. With `tracedPath`, each over-long line skipped is
    // traced (posix/Trace.h) under that name.
    explicit LineReader(int fd, LineCursor& cursor, const char* tracedPath = nullptr);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next complete line, or null at the end of the file. The cursor moves behind the line before it is
    // handed out, so a line counts as consumed once it is. A last line without its line feed is left where it
    // is, for a later read. A line longer than kMaxMessageLineBytes is skipped without being buffered whole:
    // the cursor moves behind it once its line feed is there, and remembers meanwhile how far it was scanned.
    // A read error ends the reading like the end of the file.
    // Inline: lines are cut a batch at a time, and handing out one of them is all that most calls do.
    //
    // Preread, before the first Next: reads the `before` bytes in front of the cursor together with the first
    // block behind it, in one read, and gives them, so that a check of the bytes that name the file costs no
    // read of its own; fewer when the file holds fewer. Nothing (and no read) inside an over-long line, or
    // when the bytes do not fit in a block.
    std::optional<std::string_view> Preread(std::size_t before);
    // The `length` bytes just before the cursor, while the buffer still holds them; empty otherwise.
    std::string_view Behind(std::size_t length) const noexcept;
    const ReadLine* Next() {
        if (m_next == m_cut && !CutLines()) return nullptr;
        const CutLine& line = m_lines[m_next++];
        m_cursor.offset = line.end;
        return &line.read;
    }

private:
    static constexpr int kFieldEnds = 4;    // the four fields end at the first four tabs
    static constexpr int kBatchLines = 64;  // lines cut at a time

    struct CutLine {
        ReadLine read;
        std::int64_t end;  // the file offset just behind its line feed
    };

    // Cuts the next lines into m_lines, reading on as needed; false at the end of the file.
    bool CutLines();
    // Reads the next block behind what the buffer holds, keeping the unfinished line; false at the end.
    bool Fill();
    // Reads on through an over-long line until its line feed; false at the end.
    bool SkipOverlongLine();

    int m_fd;
    LineCursor& m_cursor;
    const char* m_tracedPath;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_capacity;
    std::int64_t m_bufferOffset;     // file offset of m_buffer[0]
    std::size_t m_filled = 0;        // bytes of the buffer read from the file
    std::size_t m_lineStart = 0;     // where the first line not yet cut starts
    std::size_t m_chunk = 0;         // where the marked stretch starts
    std::size_t m_chunkEnd = 0;      // and ends: everything before it has been marked
    std::uint64_t m_marks = 0;       // the tabs and line feeds of the stretch not yet taken, bit i for m_chunk + i
    std::size_t m_tabs[kFieldEnds];  // the first tabs of the line not yet cut, as buffer indexes
    int m_tabCount = 0;
    bool m_skipping;            // inside an over-long line, whose bytes are not kept
    bool m_reachedEnd = false;  // the last read met the end of the file
    bool m_ended = false;
    CutLine m_lines[kBatchLines];  // lines cut, valid until the next cut
    int m_next = 0;                // the next of them to hand out
    int m_cut = 0;                 // how many there are
};
