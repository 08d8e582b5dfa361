// Message records for tests, benchmarks and fuzz targets: a record made from UTF-8 texts, and a line read
// into a record the plain way (the component itself reads lines into views, never into records). Header
// only and without gtest, so that bench/ and fuzz/ use it too.
#pragma once

#include <cstdint>
#include <string_view>

#include "CommunicationManager/messaging/CommunicationMessage.h"
#include "CommunicationManager/messaging/LineReader.h"
#include "kap/KapBSTR.h"

namespace testsupport {

// A record whose texts come from UTF-8.
inline CommunicationMessage MessageRecord(std::int32_t id, std::int32_t type, std::string_view text1,
                                          std::string_view text2) {
    return CommunicationMessage(id, type, KapBSTR(text1), KapBSTR(text2));
}

// Fills `message` from one line without its line end (texts and Id also for an invalid line) and tells
// whether the line is a valid message: an Id in 1..2147483647 and a known keyword. Never fails for the
// content of a line.
inline bool ParseMessageLine(std::string_view line, CommunicationMessage& message) {
    const MessageLineFields fields = SplitMessageLine(line);
    message.Text1 = KapBSTR(fields.text1);
    message.Text2 = KapBSTR(fields.text2);
    message.Id = fields.id;
    message.Type = fields.type;
    return fields.Valid();
}

}  // namespace testsupport
