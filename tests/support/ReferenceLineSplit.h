// The message line split written the plain way, one field after another and byte by byte, for checking the
// component's one-pass splitter against. Header only and without gtest, so the fuzz targets use it too.
#pragma once

#include <cstddef>
#include <string_view>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/MessageFormat.h"

namespace testsupport {

struct ReferenceFields {
    std::string_view id, keyword, text1, text2;  // the Id and keyword words already cut at their blank
};

inline ReferenceFields ReferenceLineSplit(std::string_view line) {
    std::string_view fields[4];
    std::size_t position = 0;
    bool exhausted = false;
    for (std::string_view& field : fields) {
        if (exhausted) break;
        std::size_t end = position;
        while (end < line.size() && line[end] != '\t' && line[end] != '\n') ++end;
        field = line.substr(position, end - position);
        exhausted = end == line.size();
        position = end + 1;
    }
    const auto word = [](std::string_view field) { return field.substr(0, field.find(' ')); };
    return {word(fields[0]), word(fields[1]), fields[2], fields[3]};
}

// What SplitMessageLine must give for `line`.
inline MessageLineFields ReferenceMessageLineFields(std::string_view line) {
    const ReferenceFields split = ReferenceLineSplit(line);
    MessageLineFields fields;
    fields.id = ParseMessageId(split.id);
    fields.type = MessageTypeOf(split.keyword);
    fields.text1 = split.text1;
    fields.text2 = split.text2;
    return fields;
}

}  // namespace testsupport
