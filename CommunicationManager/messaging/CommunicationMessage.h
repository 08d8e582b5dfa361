// CommunicationMessage: the component's record of one message, its texts as framework strings, and its line
// in the message file format (MessageFormat.h), where the component turns BSTRs into UTF-8.
#pragma once

#include <cstdint>
#include <string>

#include "CommunicationManager/messaging/MessageFormat.h"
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

// Appends the line for `message`, its line end included, to `out`, as AppendMessageLine of MessageFormat.h
// does for UTF-8 texts. Returns false, appending nothing, when the type has no keyword.
bool AppendMessageLine(std::string& out, const CommunicationMessage& message);
