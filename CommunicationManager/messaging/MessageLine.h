// CommunicationMessage and the message line format: the record, its type keywords, the writer that turns a
// record into a line and the tokeniser and parser that turn a line back into a record. No file access here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CommunicationManager/LXCommunicationManager.h"
#include "kap/KapBSTR.h"

// One message. Copies share their texts; a record without texts holds the shared empty string.
struct CommunicationMessage {
    CommunicationMessage() = default;
    CommunicationMessage(std::int32_t id, std::int32_t type, KapBSTR text1, KapBSTR text2)
        : Id(id), Type(type), Text1(std::move(text1)), Text2(std::move(text2)) {}
    // Texts straight from UTF-8 fields, without a temporary KapBSTR each.
    CommunicationMessage(std::int32_t id, std::int32_t type, std::string_view text1, std::string_view text2)
        : Id(id), Type(type), Text1(text1), Text2(text2) {}

    std::int32_t Id = 0;    // sequence number; a message is valid only above 0
    std::int32_t Type = 0;  // a MessageType value; 0 after a line with an unknown keyword
    KapBSTR Text1;
    KapBSTR Text2;
};

// The line end written after every line; on reading, a carriage return just before the line feed is dropped.
inline constexpr std::string_view kMessageLineEnd = "\r\n";

// Appends the line for `message`, its line end included, to `out`. A tab, carriage return or line feed inside
// a text is written as a blank, so that no text can add fields or lines. Returns false, appending nothing,
// when the type has no keyword.
bool AppendMessageLine(std::string& out, const CommunicationMessage& message);

// How a line splits into fields: each of the first three fields ends at the first tab or line feed behind
// its start, the fourth at the next one or the line's end; behind the last separator there are no more
// fields (they are empty). The Id and keyword fields are words: they end at their first blank.
// An Id field read like atol (leading white space, one sign, digits up to the first other character), but
// only within 1..2147483647: anything else, a field without digits included, gives 0 or a negative number.
std::int32_t ParseMessageId(std::string_view field) noexcept;

// A line taken apart into its four fields, the texts as views into the line.
struct MessageLineFields {
    std::int32_t id = 0;
    std::int32_t type = 0;
    std::string_view text1;
    std::string_view text2;
    bool Valid() const noexcept { return id > 0 && type != 0; }
};
inline MessageLineFields SplitMessageLine(std::string_view line) noexcept;

// Fills `message` from one line without its line end (texts and Id also for an invalid line) and tells
// whether the line is a valid message: an Id in 1..2147483647 and a known keyword. Never fails for the
// content of a line.
bool ParseMessageLine(std::string_view line, CommunicationMessage& message);

// ---- inline definitions: every line read is split here, so it stays in the caller's loop.

namespace message_line_detail {

// Where the first fields of a line end: the indexes of its first tabs and line feeds, in order.
struct FieldEnds {
    static constexpr int kWanted = 4;  // the four fields end at the first four
    std::size_t at[kWanted];
    int found = 0;

    // Takes the separators marked in `mask`, bit i standing for index `base + i`.
    void Take(std::uint32_t mask, std::size_t base) noexcept {
        for (; mask != 0 && found < kWanted; mask &= mask - 1)
            at[found++] = base + static_cast<std::size_t>(std::countr_zero(mask));
    }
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
inline FieldEnds FindFieldEnds(std::string_view line) noexcept {
    FieldEnds ends;
    std::size_t i = 0;
#if defined(__SSE2__)
    constexpr std::size_t kChunk = 16;
    if (line.size() >= kChunk) {
        for (; i + kChunk <= line.size() && ends.found < FieldEnds::kWanted; i += kChunk)
            ends.Take(SeparatorMask(line.data() + i), i);
        if (ends.found < FieldEnds::kWanted && i < line.size()) {
            const std::size_t last = line.size() - kChunk;
            ends.Take(SeparatorMask(line.data() + last) >> (i - last), i);
        }
        return ends;
    }
#endif
    for (; i < line.size() && ends.found < FieldEnds::kWanted; ++i)
        if (line[i] == '\t' || line[i] == '\n') ends.at[ends.found++] = i;
    return ends;
}

// A word field cut at its first blank. Words are short: a plain loop beats a library call.
inline std::string_view Word(std::string_view field) noexcept {
    std::size_t length = 0;
    while (length < field.size() && field[length] != ' ') ++length;
    return field.substr(0, length);
}

}  // namespace message_line_detail

inline MessageLineFields SplitMessageLine(std::string_view line) noexcept {
    using namespace message_line_detail;
    const FieldEnds ends = FindFieldEnds(line);
    // Field i starts behind end i-1 and runs to end i or the line's end.
    const auto field = [&](int i) -> std::string_view {
        if (i > ends.found) return {};
        const std::size_t start = i == 0 ? 0 : ends.at[i - 1] + 1;
        const std::size_t end = i < ends.found ? ends.at[i] : line.size();
        return line.substr(start, end - start);
    };
    MessageLineFields fields;
    fields.id = ParseMessageId(Word(field(0)));
    fields.type = MessageTypeFromKeyword(Word(field(1)));
    fields.text1 = field(2);
    fields.text2 = field(3);
    return fields;
}
