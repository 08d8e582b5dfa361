// The message file format in code: every constant of it, and a line taken apart into its fields and put
// together, which the component and the peer read and write by. The format and its rules are stated in
// docs/message-files.md ("A message line"); this header follows it. Narrow strings only, in UTF-8; nothing
// here knows BSTRs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view kIncomingFileName = "ToOrinServer";    // the component reads it
inline constexpr std::string_view kOutgoingFileName = "FromOrinServer";  // the component appends to it
inline constexpr std::string_view kMessageFileExtension = "txt";         // without its dot

// The line end written after every line.
inline constexpr std::string_view kMessageLineEnd = "\r\n";
// The longest line readers take in, its line end included; a longer one is skipped unread.
inline constexpr std::size_t kMaxMessageLineBytes = std::size_t{1} << 20;
// The byte a torn line's first byte is overwritten with. No Id starts with it, so every reader takes the
// line, and whatever is glued to it, for one invalid line; it is not a line feed, so no line is added.
inline constexpr char kTornLineMark = '#';

// The keyword of each message type on a line; only these five type values have one.
struct MessageKeyword {
    std::int32_t type;
    std::string_view keyword;
};
inline constexpr std::array<MessageKeyword, 5> kMessageKeywords{{
    {1, "custom"},
    {2, "intermediate"},
    {4, "stop"},
    {8, "progress"},
    {16, "message"},
}};

// The keyword of a type value, or an empty view for any value but the five exact ones.
constexpr std::string_view MessageKeywordOf(std::int32_t type) noexcept {
    for (const MessageKeyword& entry : kMessageKeywords)
        if (entry.type == type) return entry.keyword;
    return {};
}

// The type value of a keyword, compared exactly (case included), or 0.
constexpr std::int32_t MessageTypeOf(std::string_view keyword) noexcept {
    for (const MessageKeyword& entry : kMessageKeywords)
        if (entry.keyword == keyword) return entry.type;
    return 0;
}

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

// Takes a line without its line end apart: each of the first three fields ends at the first tab or line feed
// behind its start, the fourth at the next one or the line's end; behind the last separator there are no more
// fields (they are empty). The Id and keyword fields are words: they end at their first blank.
MessageLineFields SplitMessageLine(std::string_view line) noexcept;

// Why a complete line is not a message, for whoever reports what it skipped.
enum class LineFault {
    None,            // a message
    Marked,          // a torn line made unreadable
    NoValidId,       // no Id in 1..2147483647
    UnknownKeyword,  // not one of the five keywords
};
LineFault FaultOf(std::string_view line, const MessageLineFields& fields) noexcept;
// "marked", "no valid Id", "unknown keyword"; "" for None.
std::string_view Describe(LineFault fault) noexcept;

// Appends the line of one message, its line end included, to `out`: the texts in UTF-8, each tab, carriage
// return or line feed in them written as a blank, so that no text can add fields or lines. Returns false,
// appending nothing, when the type has no keyword.
bool AppendMessageLine(std::string& out, std::int32_t id, std::int32_t type, std::string_view text1,
                       std::string_view text2);
