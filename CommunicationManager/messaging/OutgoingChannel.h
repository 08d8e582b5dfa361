// OutgoingChannel: the component's side of the outgoing message file. It owns the count of messages posted,
// which numbers them, and appends each message as one line through a LineAppender to the path that
// MessageFileLocations names.
#pragma once

#include <cstdint>
#include <string>

#include "CommunicationManager/messaging/LineAppender.h"
#include "CommunicationManager/messaging/MessageFileLocations.h"
#include "com/Com.h"

class OutgoingChannel {
public:
    // `files`: where the outgoing file lies; it outlives the channel.
    // `now`: the calendar clock (LineAppender.h). `postedBefore`: the count to go on from; a new component
    // object starts at 0. Another start is how the refusal after the last Id is reached without posting two
    // thousand million messages.
    OutgoingChannel(MessageFileLocations& files, LineAppender::Clock now, std::int32_t postedBefore = 0);

    // Numbers the message with the next Id, used up before anything can fail, and appends its line to the
    // outgoing file, opened and closed for this one message. A type without a keyword writes nothing (the
    // file is still created). A message whose line would be longer than readers take is refused with
    // E_INVALIDARG, and nothing is written. Throws a KapResult when the file cannot be opened or written.
    void Post(LONG type, BSTR text1, BSTR text2);

    // The outgoing file's path as far as it is worked out: empty before.
    const std::string& WritePath() const noexcept { return m_files.Kept(MessageFile::Outgoing); }
    std::int32_t OutgoingCount() const noexcept { return m_outgoingCount; }

private:
    const std::string& GetWritePath();

    static constexpr std::size_t kKeptLineCapacity = 4096;

    MessageFileLocations& m_files;
    LineAppender m_appender;
    std::string m_line;                // the line being written
    std::int32_t m_outgoingCount = 0;  // messages posted; also the Id of the last one
};
