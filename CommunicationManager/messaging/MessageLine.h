// CommunicationMessage and the message line format: the record, its type keywords, the writer that turns a
// record into a line and the tokeniser and parser that turn a line back into a record. No file access here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

// A position in a line with no field left.
inline constexpr std::size_t kLineExhausted = std::string_view::npos;

// How a field ends: a word (the Id and keyword fields) at its first blank, tab or line feed, with anything
// up to the next tab skipped; a text at the next tab or line feed only, so it keeps its blanks.
enum class LineField { Word, Text };

// The next field of `line` from `position`, which moves just behind the tab or line feed that ends the
// field, or becomes kLineExhausted when none follows. An exhausted position gives an empty field.
inline std::string_view NextLineField(std::string_view line, std::size_t& position, LineField kind) noexcept;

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
MessageLineFields SplitMessageLine(std::string_view line) noexcept;

// Fills `message` from one line without its line end (texts and Id also for an invalid line) and tells
// whether the line is a valid message: an Id in 1..2147483647 and a known keyword. Never fails for the
// content of a line.
bool ParseMessageLine(std::string_view line, CommunicationMessage& message);

// ---- inline definitions: the tokeniser runs for every line read.

namespace message_line_detail {
enum : unsigned char { kEndsText = 1, kEndsWord = 2 };
// What ends a field, by byte: a word ends at a blank, tab or line feed; a text at a tab or line feed.
inline constexpr auto kFieldEnds = [] {
    struct Table {
        unsigned char ends[256]{};
    } table;
    table.ends[static_cast<unsigned char>('\t')] = table.ends[static_cast<unsigned char>('\n')] = kEndsText | kEndsWord;
    table.ends[static_cast<unsigned char>(' ')] = kEndsWord;
    return table;
}();

// The first index at or after `from` whose byte has `mask` in the table, or the line's size.
inline std::size_t FindFieldEnd(std::string_view line, std::size_t from, unsigned char mask) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
    while (from < line.size() && !(kFieldEnds.ends[bytes[from]] & mask)) ++from;
    return from;
}
}  // namespace message_line_detail

inline std::string_view NextLineField(std::string_view line, std::size_t& position, LineField kind) noexcept {
    using namespace message_line_detail;
    if (position == kLineExhausted) return {};
    const std::size_t start = position < line.size() ? position : line.size();
    if (kind == LineField::Text) {
        // Texts are the long fields: found with memchr, which ends them at the first tab or line feed.
        const char* const from = line.data() + start;
        const std::size_t rest = line.size() - start;
        const void* tab = std::memchr(from, '\t', rest);
        const std::size_t untilTab = tab ? static_cast<std::size_t>(static_cast<const char*>(tab) - from) : rest;
        const void* lineFeed = std::memchr(from, '\n', untilTab);
        const std::size_t length =
            lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - from) : untilTab;
        position = start + length < line.size() ? start + length + 1 : kLineExhausted;
        return line.substr(start, length);
    }
    const std::size_t end = FindFieldEnd(line, start, kEndsWord);
    // The next field starts behind the next tab or line feed; a blank does not end the search.
    const std::size_t separator = FindFieldEnd(line, end, kEndsText);
    position = separator < line.size() ? separator + 1 : kLineExhausted;
    return line.substr(start, end - start);
}
