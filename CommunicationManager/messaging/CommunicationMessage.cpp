/*
 * Checks at compile time that the public keyword table matches the message format's, and turns a
 * message record into a line by passing its fields to the format's own writer.
 */
#include "CommunicationManager/messaging/CommunicationMessage.h"

#include "CommunicationManager/LXCommunicationManager.h"

// The public header names the keywords for hosts; it must name the format's.
static_assert(
    [] {
        // Compared first because the loop indexes both tables by the format's size; entries are
        // then matched by position, so both tables must keep the same order.
        if (kMessageTypeKeywords.size() != kMessageKeywords.size()) return false;
        for (std::size_t i = 0; i < kMessageKeywords.size(); ++i)
            if (static_cast<std::int32_t>(kMessageTypeKeywords[i].type) != kMessageKeywords[i].type ||
                kMessageTypeKeywords[i].keyword != kMessageKeywords[i].keyword)
                return false;
        return true;
    }(),
    "LXCommunicationManager.h's keyword table differs from the message format's");

bool AppendMessageLine(std::string& out, const CommunicationMessage& message) {
    // Five arguments select the overload for UTF-8 texts, so this does not call itself; its result
    // is passed on unchanged.
    return AppendMessageLine(out, message.Id, message.Type, message.Text1.ToString(), message.Text2.ToString());
}
