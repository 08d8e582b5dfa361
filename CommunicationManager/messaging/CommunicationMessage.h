// CommunicationMessage and the message line format: the record, the writer that turns a record into a line and
// the parser that turns a line back into a record. No file access here; the fast reading that every line read
// goes through, which cuts lines and fields in one pass, is in LineReader.h.
//
// The format: one message a line, four fields separated by tabs, the line ended by CR LF (a CR before the LF
// is not part of the line when read):
//     Id<TAB>keyword<TAB>text1<TAB>text2<CR><LF>
// - Id: the field up to its first blank, read like atol (one sign, digits up to the first other byte); the line
//   is valid only with an Id in 1..2147483647.
// - keyword: the field up to its first blank, one of the five of kMessageTypeKeywords exactly, case included;
//   anything else makes the line invalid.
// - text1, text2: UTF-8, each ending only at a tab or the line's end; missing ones are empty, fields behind the
//   fourth are ignored. A writer turns tabs, CRs and LFs inside a text into blanks.
// - A line longer than kMaxMessageLineBytes (LineReader.h), line end included, is skipped by every reader.
// - A line whose first byte is kTornLineMark (TornLine.h) is a torn one made unreadable: never a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "CommunicationManager/LXCommunicationManager.h"
#include "kap/KapBSTR.h"

// One message. Copies share their texts; a record without texts holds the shared empty string.
struct CommunicationMessage {
    CommunicationMessage() = default;
    CommunicationMessage(std::int32_t id, std::int32_t type, KapBSTR text1, KapBSTR text2)
        : Id(id), Type(type), Text1(std::move(text1)), Text2(std::move(text2)) {}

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
