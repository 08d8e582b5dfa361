#include "CommunicationManager/messaging/LineReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "posix/PosixFile.h"
#include "posix/Trace.h"

namespace {

// ---- Finding separators, sixteen or sixty-four bytes at a time (SSE2 where there is SSE2) ----

#if defined(__SSE2__)
// One bit per byte of the 16 at `bytes` that is a tab or a line feed.
inline std::uint32_t SeparatorMask16(const char* bytes) noexcept {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i separators =
        _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(separators));
}
#endif

// The marks of a stretch of a block: one bit per byte of the 64 at `bytes` that is a tab or a line feed.
inline std::uint64_t MarkSeparators(const char* bytes) noexcept {
    std::uint64_t marks = 0;
#if defined(__SSE2__)
    marks = SeparatorMask16(bytes) | std::uint64_t{SeparatorMask16(bytes + 16)} << 16 |
            std::uint64_t{SeparatorMask16(bytes + 32)} << 32 | std::uint64_t{SeparatorMask16(bytes + 48)} << 48;
#else
    for (int i = 0; i < 64; ++i) marks |= std::uint64_t{bytes[i] == '\t' || bytes[i] == '\n'} << i;
#endif
    return marks;
}

// The same for the last `count` (fewer than 64) bytes that a block holds, without reading past them.
std::uint64_t MarkSeparators(const char* bytes, std::size_t count) noexcept {
    char padded[64] = {};  // zero bytes are no separators
    std::memcpy(padded, bytes, count);
    return MarkSeparators(padded);
}

// Where the first fields of a lone line end: the indexes of its first tabs and line feeds, in order, and the
// line's size in place of each one the line does not have. Sixteen bytes at a time where the line is long
// enough, the last sixteen overlapping what was scanned already rather than reading past the line.
constexpr int kFieldCount = 4;
using FieldEnds = std::size_t[kFieldCount];

[[gnu::always_inline]] inline void FindFieldEnds(std::string_view line, FieldEnds& ends) noexcept {
    for (std::size_t& end : ends) end = line.size();
    int found = 0;
    // Takes the separators marked in `mask`, bit i standing for index `base + i`.
    const auto take = [&](std::uint32_t mask, std::size_t base) {
        for (; mask != 0 && found < kFieldCount; mask &= mask - 1)
            ends[found++] = base + static_cast<std::size_t>(std::countr_zero(mask));
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    constexpr std::size_t kChunk = 16;
    if (line.size() >= kChunk) {
        for (; i + kChunk <= line.size() && found < kFieldCount; i += kChunk) take(SeparatorMask16(line.data() + i), i);
        if (found < kFieldCount && i < line.size()) {
            const std::size_t last = line.size() - kChunk;
            take(SeparatorMask16(line.data() + last) >> (i - last), i);
        }
        return;
    }
#endif
    for (; i < line.size() && found < kFieldCount; ++i)
        if (line[i] == '\t' || line[i] == '\n') ends[found++] = i;
}

// ---- Reading the Id and the keyword ----

// A word field cut at its first blank. Words are short: a plain loop beats a library call.
inline std::string_view Word(std::string_view field) noexcept {
    std::size_t length = 0;
    while (length < field.size() && field[length] != ' ') ++length;
    return field.substr(0, length);
}

// The keyword entry whose keyword starts with a byte, as its index plus one; 0 for none. The keywords differ in
// their first letter.
constexpr auto kKeywordByFirstLetter = [] {
    struct Table {
        unsigned char entry[256]{};
    } table;
    for (std::size_t i = 0; i < kMessageKeywords.size(); ++i)
        table.entry[static_cast<unsigned char>(kMessageKeywords[i].keyword[0])] = static_cast<unsigned char>(i + 1);
    return table;
}();

// Whether `n` bytes (4 to 16) at `a` and `b` are the same, read as two overlapping words.
inline bool SameBytes(const char* a, const char* b, std::size_t n) noexcept {
    const auto same = [&]<class Word>(Word) {
        Word x, y, xEnd, yEnd;
        std::memcpy(&x, a, sizeof x), std::memcpy(&y, b, sizeof y);
        std::memcpy(&xEnd, a + n - sizeof xEnd, sizeof xEnd), std::memcpy(&yEnd, b + n - sizeof yEnd, sizeof yEnd);
        return x == y && xEnd == yEnd;
    };
    return n >= 8 ? same(std::uint64_t{}) : same(std::uint32_t{});
}

// The type named by a keyword field, whose word ends at its first blank: the same as
// MessageTypeOf(Word(field)), without scanning the field.
inline std::int32_t KeywordFieldType(std::string_view field) noexcept {
    if (field.empty()) return 0;
    const unsigned char entry = kKeywordByFirstLetter.entry[static_cast<unsigned char>(field[0])];
    if (entry == 0) return 0;
    const MessageKeyword& candidate = kMessageKeywords[entry - 1];
    const std::size_t length = candidate.keyword.size();
    if (field.size() < length || (field.size() > length && field[length] != ' ')) return 0;
    return SameBytes(field.data(), candidate.keyword.data(), length) ? candidate.type : 0;
}
static_assert(
    [] {
        for (const MessageKeyword& entry : kMessageKeywords)
            if (entry.keyword.size() < 4 || entry.keyword.size() > 16) return false;
        return true;
    }(),
    "SameBytes compares keywords of 4 to 16 bytes");
static_assert(
    [] {
        for (std::size_t i = 0; i < kMessageKeywords.size(); ++i)
            for (std::size_t j = i + 1; j < kMessageKeywords.size(); ++j)
                if (kMessageKeywords[i].keyword[0] == kMessageKeywords[j].keyword[0]) return false;
        return true;
    }(),
    "kKeywordByFirstLetter tells the keywords apart by their first letter");

#if defined(__SSE2__)
// The Id of a line that starts with one to seven digits followed by anything else, read from its first eight
// bytes at once; -1 for any other start, which takes the general reading. The line must hold eight bytes.
inline std::int32_t LeadingDigitsId(const char* line) noexcept {
    const __m128i digits = _mm_sub_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line)), _mm_set1_epi8('0'));
    // A byte is a digit when, as an unsigned value after the subtraction, it is at most 9.
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digits, _mm_set1_epi8(9)), digits);
    const int count = std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(isDigit)) & 0xFFu);
    if (count == 0 || count == 8) return -1;
    // The digits moved to the top bytes, zeros below: leading zeros that change nothing. Then pairs, fours
    // and eights of digits are combined with multiplications, the first digit in the lowest byte.
    std::uint64_t value = static_cast<std::uint64_t>(_mm_cvtsi128_si64(digits)) << (8 * (8 - count));
    value = (value * 10) + (value >> 8);
    value = (((value & 0x000000FF000000FFull) * 0x000F424000000064ull) +
             (((value >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
            32;
    return static_cast<std::int32_t>(value);
}
#endif

// The fields of the line from `start` to `end` of `base`, whose first fields end at `ends` (indexes into
// `base` as well, `end` for each separator the line does not have).
[[gnu::always_inline]] inline MessageLineFields FieldsAt(const char* base, std::size_t start, std::size_t end,
                                                         const std::size_t* ends) noexcept {
    // Field i starts behind end i-1 and runs to end i; behind the last separator there is none.
    const auto field = [&](int i) -> std::string_view {
        const std::size_t from = i == 0 ? start : ends[i - 1] + 1;
        if (from > end) return {};
        return {base + from, ends[i] - from};
    };
    MessageLineFields fields;
    fields.id = -1;
#if defined(__SSE2__)
    if (end - start >= 8) fields.id = LeadingDigitsId(base + start);
#endif
    if (fields.id < 0) fields.id = ParseMessageId(Word(field(0)));
    fields.type = KeywordFieldType(field(1));
    fields.text1 = field(2);
    fields.text2 = field(3);
    return fields;
}

}  // namespace

MessageLineFields SplitMessageLine(std::string_view line) noexcept {
    FieldEnds ends;
    FindFieldEnds(line, ends);
    return FieldsAt(line.data(), 0, line.size(), ends);
}

LineReader::LineReader(int fd, LineCursor& cursor, const char* tracedPath)
    : m_fd(fd),
      m_cursor(cursor),
      m_tracedPath(tracedPath),
      m_buffer(std::make_unique_for_overwrite<char[]>(kReadBlockBytes)),
      m_capacity(kReadBlockBytes),
      m_bufferOffset(cursor.skippedTo > cursor.offset ? cursor.skippedTo : cursor.offset),
      m_skipping(cursor.skippedTo > cursor.offset) {}

LineReader::~LineReader() = default;

std::optional<std::string_view> LineReader::Preread(std::size_t before) {
    if (m_skipping || m_filled != 0 || before > kReadBlockBytes / 2 ||
        static_cast<std::int64_t>(before) > m_bufferOffset)
        return std::nullopt;
    const std::int64_t from = m_bufferOffset - static_cast<std::int64_t>(before);
    const ssize_t got = ReadFileAt(m_fd, m_buffer.get(), m_capacity, from);
    if (got < static_cast<ssize_t>(before)) return std::string_view(m_buffer.get(), got > 0 ? std::size_t(got) : 0);
    m_bufferOffset = from;
    m_filled = static_cast<std::size_t>(got);
    m_lineStart = m_chunk = m_chunkEnd = before;
    m_reachedEnd = m_filled < m_capacity;
    return std::string_view(m_buffer.get(), before);
}

std::string_view LineReader::Behind(std::size_t length) const noexcept {
    const std::int64_t end = m_cursor.offset - m_bufferOffset;
    if (m_skipping || end < static_cast<std::int64_t>(length) || end > static_cast<std::int64_t>(m_filled)) return {};
    return {m_buffer.get() + end - static_cast<std::int64_t>(length), length};
}

bool LineReader::CutLines() {
    m_next = m_cut = 0;
    // The walk's state in locals, so that it stays in registers while the marks are taken.
    const char* buffer = m_buffer.get();
    std::uint64_t marks = m_marks;
    std::size_t chunk = m_chunk;
    std::size_t lineStart = m_lineStart;
    std::size_t tabs[kFieldEnds + 1];
    int tabCount = m_tabCount;
    std::copy_n(m_tabs, tabCount, tabs);
    int cut = 0;
    const auto keep = [&] {
        m_marks = marks;
        m_chunk = chunk;
        m_lineStart = lineStart;
        m_tabCount = tabCount;
        std::copy_n(tabs, tabCount, m_tabs);
        m_cut = cut;
    };
    for (;;) {
        // Cut at the marks: a tab ends a field, a line feed the line.
        while (marks != 0) {
            const std::size_t at = chunk + static_cast<std::size_t>(std::countr_zero(marks));
            marks &= marks - 1;
            if (buffer[at] == '\t') {
                // Only the first four count; the spare slot behind them takes the rest.
                tabs[tabCount] = at;
                tabCount += tabCount < kFieldEnds;
                continue;
            }
            std::size_t end = at;
            if (end > lineStart && buffer[end - 1] == '\r') --end;
            for (; tabCount < kFieldEnds; ++tabCount) tabs[tabCount] = end;
            CutLine& line = m_lines[cut++];
            line.read.text = std::string_view(buffer + lineStart, end - lineStart);
            line.read.fields = FieldsAt(buffer, lineStart, end, tabs);
            line.end = m_bufferOffset + static_cast<std::int64_t>(at + 1);
            tabCount = 0;
            lineStart = at + 1;
            if (cut == kBatchLines) {
                keep();
                return true;
            }
        }
        // Mark the next stretch of what the buffer holds; once it is all cut, read the next block.
        if (m_chunkEnd < m_filled) {
            chunk = m_chunkEnd;
            const std::size_t count = std::min<std::size_t>(64, m_filled - chunk);
            marks = count == 64 ? MarkSeparators(buffer + chunk) : MarkSeparators(buffer + chunk, count);
            m_chunkEnd = chunk + count;
            continue;
        }
        keep();
        if (cut > 0) return true;
        if (m_ended || !Fill()) {
            m_ended = true;
            return false;
        }
        buffer = m_buffer.get();
        chunk = m_chunk;
        lineStart = m_lineStart;
        tabCount = m_tabCount;
        std::copy_n(m_tabs, tabCount, tabs);
    }
}

bool LineReader::Fill() {
    // A read that gave less than it asked for met the end of the file: asking again would only confirm it.
    if (m_reachedEnd) return false;
    if (m_skipping) return SkipOverlongLine();
    // Everything the buffer holds is marked; the unfinished line moves to its front, its tabs with it.
    const std::size_t pending = m_filled - m_lineStart;
    if (pending == m_capacity) {
        if (m_capacity < kMaxMessageLineBytes) {
            auto larger = std::make_unique_for_overwrite<char[]>(kMaxMessageLineBytes);
            std::memcpy(larger.get(), m_buffer.get(), pending);
            m_buffer = std::move(larger);
            m_capacity = kMaxMessageLineBytes;
        } else {
            // Longer than any line taken in: scanned on for its end, its bytes not kept.
            m_skipping = true;
            m_bufferOffset += static_cast<std::int64_t>(m_filled);
            m_cursor.skippedTo = m_bufferOffset;
            m_filled = m_lineStart = m_chunk = m_chunkEnd = 0;
            m_tabCount = 0;
            return SkipOverlongLine();
        }
    } else if (m_lineStart != 0) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_lineStart, pending);
        for (int i = 0; i < m_tabCount; ++i) m_tabs[i] -= m_lineStart;
        m_bufferOffset += static_cast<std::int64_t>(m_lineStart);
        m_filled = m_chunk = m_chunkEnd = pending;
        m_lineStart = 0;
    }
    const std::size_t wanted = std::min(m_capacity - m_filled, kReadBlockBytes);
    const ssize_t got =
        ReadFileAt(m_fd, m_buffer.get() + m_filled, wanted, m_bufferOffset + static_cast<std::int64_t>(m_filled));
    if (got <= 0) return false;
    m_reachedEnd = static_cast<std::size_t>(got) < wanted;
    m_filled += static_cast<std::size_t>(got);
    return true;
}

bool LineReader::SkipOverlongLine() {
    for (;;) {
        const ssize_t got = ReadFileAt(m_fd, m_buffer.get(), m_capacity, m_bufferOffset);
        if (got <= 0) return false;
        m_reachedEnd = static_cast<std::size_t>(got) < m_capacity;
        const auto* lineFeed =
            static_cast<const char*>(std::memchr(m_buffer.get(), '\n', static_cast<std::size_t>(got)));
        if (!lineFeed) {
            m_bufferOffset += got;
            m_cursor.skippedTo = m_bufferOffset;
            if (m_reachedEnd) return false;
            continue;
        }
        if (m_tracedPath)
            TraceLine(std::string(m_tracedPath) + ": byte " + std::to_string(m_cursor.offset) + ": skipped: over-long");
        // Behind its line feed the lines are cut as usual.
        m_skipping = false;
        m_cursor.skippedTo = 0;
        m_filled = static_cast<std::size_t>(got);
        m_lineStart = m_chunk = m_chunkEnd = static_cast<std::size_t>(lineFeed - m_buffer.get()) + 1;
        m_cursor.offset = m_bufferOffset + static_cast<std::int64_t>(m_lineStart);
        return true;
    }
}
