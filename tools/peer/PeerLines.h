// What the peer adds to the message format for people and scripts: a type named by its keyword or number,
// and a message as one JSON object. The format itself is the component's, stated in docs/message-files.md and in
// code in messaging/MessageFormat.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../common/Output.h"
#include "../common/TextEscaping.h"
#include "CommunicationManager/messaging/MessageFormat.h"

namespace lxpeer {

// A type given as a keyword ("progress") or as the number of one (8); nullopt for anything else.
inline std::optional<std::int32_t> ParseType(std::string_view text) {
    for (const MessageKeyword& entry : kMessageKeywords)
        if (entry.keyword == text || std::to_string(entry.type) == text) return entry.type;
    return std::nullopt;
}

// Appends {"id":3,"type":8,"keyword":"progress","text1":"...","text2":"..."}.
inline void AppendJson(std::string& out, const MessageLineFields& message) {
    out += "{\"id\":";
    lxtext::AppendDecimal(out, message.id);
    out += ",\"type\":";
    lxtext::AppendDecimal(out, message.type);
    out += ",\"keyword\":\"";
    out += MessageKeywordOf(message.type);
    out += "\",\"text1\":\"";
    lxtext::AppendJsonString(out, message.text1);
    out += "\",\"text2\":\"";
    lxtext::AppendJsonString(out, message.text2);
    out += "\"}";
}

}  // namespace lxpeer
