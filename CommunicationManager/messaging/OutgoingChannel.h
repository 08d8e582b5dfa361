// OutgoingChannel: the component's side of the outgoing message file. It owns the file's path and the count
// of messages posted, which numbers them, and appends each message as one line through a LineAppender.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "CommunicationManager/messaging/LineAppender.h"
#include "com/Com.h"

class OutgoingChannel {
public:
    // Works out the path of the outgoing file; may throw. An empty path is asked for again at the next use.
    using Locate = std::function<std::string()>;

    // `now`: the calendar clock (LineAppender.h). `postedBefore`: the count to go on from; a new component
    // object starts at 0. Another start is how the refusal after the last Id is reached without posting two
    // thousand million messages.
    OutgoingChannel(Locate locate, LineAppender::Clock now, std::int32_t postedBefore = 0);

    // Numbers the message with the next Id, used up before anything can fail, and appends its line to the
    // outgoing file, opened and closed for this one message. A type without a keyword writes nothing (the
    // file is still created). A message whose line would be longer than readers take is refused with
    // E_INVALIDARG, and nothing is written. Throws a KapResult when the file cannot be opened or written.
    void Post(LONG type, BSTR text1, BSTR text2);

    const std::string& WritePath() const noexcept { return m_writePath; }
    std::int32_t OutgoingCount() const noexcept { return m_outgoingCount; }

private:
    const std::string& GetWritePath();

    static constexpr std::size_t kKeptLineCapacity = 4096;

    Locate m_locate;
    LineAppender m_appender;
    std::string m_line;                // the line being written
    std::string m_writePath;           // empty until worked out, then fixed
    std::int32_t m_outgoingCount = 0;  // messages posted; also the Id of the last one
};
