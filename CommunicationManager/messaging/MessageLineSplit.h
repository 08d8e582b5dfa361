// SplitMessageLine: takes a message line apart into its fields, fast. Every line read goes through it, so it is
// defined inline here, to stay in the reading loop, with the wide steps (SSE2 where there is SSE2) that find the
// separators, read the Id and tell the keyword. What it finds is what the format in MessageLine.h states.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CommunicationManager/messaging/MessageLine.h"

// Takes a line without its line end apart: each of the first three fields ends at the first tab or line feed
// behind its start, the fourth at the next one or the line's end; behind the last separator there are no more
// fields (they are empty). The Id and keyword fields are words: they end at their first blank.
inline MessageLineFields SplitMessageLine(std::string_view line) noexcept;

namespace message_line_detail {

// Where the first fields of a line end: the indexes of its first tabs and line feeds, in order, and the
// line's size in place of each one the line does not have.
struct FieldEnds {
    static constexpr int kWanted = 4;  // the four fields end at the first four
    std::size_t at[kWanted];
};

#if defined(__SSE2__)
// One bit per byte of the 16 at `bytes` that is a tab or a line feed.
inline std::uint32_t SeparatorMask(const char* bytes) noexcept {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i separators =
        _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(separators));
}
#endif

// Sixteen bytes at a time where the line is long enough, the last sixteen overlapping what was scanned
// already rather than reading past the line.
// Always inlined: its result then stays in registers instead of going through memory for every line.
[[gnu::always_inline]] inline FieldEnds FindFieldEnds(std::string_view line) noexcept {
    FieldEnds ends;
    for (std::size_t& end : ends.at) end = line.size();
    int found = 0;
    // Takes the separators marked in `mask`, bit i standing for index `base + i`.
    const auto take = [&](std::uint32_t mask, std::size_t base) {
        for (; mask != 0 && found < FieldEnds::kWanted; mask &= mask - 1)
            ends.at[found++] = base + static_cast<std::size_t>(std::countr_zero(mask));
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    constexpr std::size_t kChunk = 16;
    if (line.size() >= kChunk) {
        for (; i + kChunk <= line.size() && found < FieldEnds::kWanted; i += kChunk)
            take(SeparatorMask(line.data() + i), i);
        if (found < FieldEnds::kWanted && i < line.size()) {
            const std::size_t last = line.size() - kChunk;
            take(SeparatorMask(line.data() + last) >> (i - last), i);
        }
        return ends;
    }
#endif
    for (; i < line.size() && found < FieldEnds::kWanted; ++i)
        if (line[i] == '\t' || line[i] == '\n') ends.at[found++] = i;
    return ends;
}

// A word field cut at its first blank. Words are short: a plain loop beats a library call.
inline std::string_view Word(std::string_view field) noexcept {
    std::size_t length = 0;
    while (length < field.size() && field[length] != ' ') ++length;
    return field.substr(0, length);
}

// The keyword entry whose keyword starts with a byte, as its index plus one; 0 for none. The keywords differ in
// their first letter.
inline constexpr auto kKeywordByFirstLetter = [] {
    struct Table {
        unsigned char entry[256]{};
    } table;
    for (std::size_t i = 0; i < kMessageTypeKeywords.size(); ++i)
        table.entry[static_cast<unsigned char>(kMessageTypeKeywords[i].keyword[0])] = static_cast<unsigned char>(i + 1);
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
// MessageTypeFromKeyword(Word(field)), without scanning the field.
inline std::int32_t KeywordFieldType(std::string_view field) noexcept {
    if (field.empty()) return 0;
    const unsigned char entry = kKeywordByFirstLetter.entry[static_cast<unsigned char>(field[0])];
    if (entry == 0) return 0;
    const MessageTypeKeywordEntry& candidate = kMessageTypeKeywords[entry - 1];
    const std::size_t length = candidate.keyword.size();
    if (field.size() < length || (field.size() > length && field[length] != ' ')) return 0;
    return SameBytes(field.data(), candidate.keyword.data(), length) ? static_cast<std::int32_t>(candidate.type) : 0;
}
static_assert(
    [] {
        for (const MessageTypeKeywordEntry& entry : kMessageTypeKeywords)
            if (entry.keyword.size() < 4 || entry.keyword.size() > 16) return false;
        return true;
    }(),
    "SameBytes compares keywords of 4 to 16 bytes");
static_assert(
    [] {
        for (std::size_t i = 0; i < kMessageTypeKeywords.size(); ++i)
            for (std::size_t j = i + 1; j < kMessageTypeKeywords.size(); ++j)
                if (kMessageTypeKeywords[i].keyword[0] == kMessageTypeKeywords[j].keyword[0]) return false;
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

}  // namespace message_line_detail

inline MessageLineFields SplitMessageLine(std::string_view line) noexcept {
    using namespace message_line_detail;
    const FieldEnds ends = FindFieldEnds(line);
    // Field i starts behind end i-1 and runs to end i; behind the last separator there is none.
    const auto field = [&](int i) -> std::string_view {
        const std::size_t start = i == 0 ? 0 : ends.at[i - 1] + 1;
        if (start > line.size()) return {};
        return {line.data() + start, ends.at[i] - start};
    };
    MessageLineFields fields;
    fields.id = -1;
#if defined(__SSE2__)
    if (line.size() >= 8) fields.id = LeadingDigitsId(line.data());
#endif
    if (fields.id < 0) fields.id = ParseMessageId(Word(field(0)));
    fields.type = KeywordFieldType(field(1));
    fields.text1 = field(2);
    fields.text2 = field(3);
    return fields;
}
