// CommunicationMessage and the message line format: the record, its type keywords, the writer that turns a
// record into a line and the tokeniser and parser that turn a line back into a record. No file access here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The line keyword of a type ("custom", "intermediate", "stop", "progress", "message"), or an empty view for
// any value but those five exact ones.
std::string_view MessageTypeKeyword(std::int32_t type) noexcept;
// The type of a keyword, compared exactly (case included), or 0.
std::int32_t MessageTypeFromKeyword(std::string_view keyword) noexcept;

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
std::string_view NextLineField(std::string_view line, std::size_t& position, LineField kind) noexcept;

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
