// Message lines as the peer side of the channel writes and reads them: type names, the line writer, the
// line parser and the JSON form. Of the component, the peer takes the public header's keyword table here and
// its file reading and torn-line marking (lxcomm_files) in the program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../common/TextEscaping.h"
#include "CommunicationManager/LXCommunicationManager.h"

namespace lxpeer {

using lxtext::AppendJsonString;

// The keyword of a type value; empty for a value without one.
inline std::string_view KeywordOf(std::int32_t type) { return MessageTypeKeyword(type); }

// A type given as a keyword ("progress") or as the number of one (8); nullopt for anything else.
inline std::optional<std::int32_t> ParseType(std::string_view text) {
    for (const MessageTypeKeywordEntry& t : kMessageTypeKeywords) {
        const auto value = static_cast<std::int32_t>(t.type);
        if (t.keyword == text || std::to_string(value) == text) return value;
    }
    return std::nullopt;
}

// A text as it may stand in a field: tab, carriage return and line feed become blanks, so a text can
// neither split its line nor forge another one.
inline std::string SanitizeText(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return result;
}

// One complete message line, line end included.
inline std::string FormatLine(std::int32_t id, std::string_view keyword, std::string_view text1,
                              std::string_view text2) {
    std::string line = std::to_string(id);
    line += '\t';
    line += keyword;
    line += '\t';
    line += SanitizeText(text1);
    line += '\t';
    line += SanitizeText(text2);
    line += "\r\n";
    return line;
}

struct Message {
    std::int32_t id = 0;
    std::int32_t type = 0;
    std::string text1;
    std::string text2;
};

// Reads a line (without its line feed; a carriage return before it is dropped) by the component's rules:
// the Id and keyword fields end at their first blank, the texts only at a tab; the Id is a decimal number in
// 1..2147483647 (digits after it are ignored, as in "12abc"); the keyword is one of the five, case included.
// Fields after the fourth are ignored. nullopt when the line is not a valid message.
inline std::optional<Message> ParseLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::array<std::string_view, 4> fields;
    for (std::string_view& field : fields) {
        const std::size_t tab = line.find('\t');
        field = line.substr(0, tab);
        line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    }
    const auto upToBlank = [](std::string_view field) { return field.substr(0, field.find(' ')); };

    std::string_view idField = upToBlank(fields[0]);
    while (!idField.empty() && (idField.front() == '\v' || idField.front() == '\f' || idField.front() == '\r'))
        idField.remove_prefix(1);
    if (!idField.empty() && idField.front() == '+') idField.remove_prefix(1);
    std::int64_t id = 0;
    std::size_t digits = 0;
    for (; digits < idField.size() && idField[digits] >= '0' && idField[digits] <= '9'; ++digits) {
        id = id * 10 + (idField[digits] - '0');
        if (id > INT32_MAX) return std::nullopt;
    }
    if (id < 1) return std::nullopt;

    Message message;
    message.id = static_cast<std::int32_t>(id);
    const std::string_view keyword = upToBlank(fields[1]);
    message.type = MessageTypeFromKeyword(keyword);
    if (message.type == 0) return std::nullopt;
    message.text1 = fields[2];
    message.text2 = fields[3];
    return message;
}

// {"id":3,"type":8,"keyword":"progress","text1":"...","text2":"..."}
inline std::string ToJson(const Message& message) {
    std::string out =
        "{\"id\":" + std::to_string(message.id) + ",\"type\":" + std::to_string(message.type) + ",\"keyword\":\"";
    out += KeywordOf(message.type);
    out += "\",\"text1\":\"";
    AppendJsonString(out, message.text1);
    out += "\",\"text2\":\"";
    AppendJsonString(out, message.text2);
    out += "\"}";
    return out;
}

}  // namespace lxpeer
