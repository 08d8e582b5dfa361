// IncomingChannel: the component's side of the incoming message file. It owns the file's path, the read
// position, the highest Id taken in, the time of the last completed read and the clock it is given. It polls
// (hands each new message to a callback while it reads) and replays the file's history.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "CommunicationManager/messaging/FunctionRef.h"
#include "CommunicationManager/messaging/MessageLine.h"
#include "CommunicationManager/messaging/ReadPosition.h"

// One message as it is read: its fields as the line was split, the texts UTF-8 views into the read buffer,
// valid during the callback only.
using IncomingMessage = MessageLineFields;

class IncomingChannel {
public:
    // Seconds since the epoch, with fraction.
    using Clock = std::function<double()>;
    // Works out the path of the incoming file; may throw. An empty path is asked for again at the next use.
    using Locate = std::function<std::string()>;
    using OnMessage = FunctionRef<void(const IncomingMessage&)>;

    IncomingChannel(Locate locate, Clock clock);

    // When due (the clock's whole second differs from that of the last completed read), reads what was
    // appended behind the read position and hands each message whose Id exceeds every Id taken in to
    // `deliver`, in file order, as it reads. A message counts as taken in before it is delivered. When
    // `deliver` throws, the rest of the file is still taken in, without delivering, and the failure is
    // thrown once the read has completed. A file that cannot be opened, or is not a regular file, is no
    // error: nothing changes, so the next call tries again at once.
    void Poll(OnMessage deliver);

    // Reads the whole file from its start with a position and last Id of its own: messages already taken in
    // go to `history`, newer ones to `fresh`, as they are read. Only when every delivery has succeeded does
    // the channel take in what the replay read beyond its own state.
    void Replay(OnMessage history, OnMessage fresh);

    // Reads the file from its start and hands the messages up to Id `limit` to `history`; takes nothing in
    // and reads no further. For a sink that joins while a delivery is under way.
    void ReplayTakenIn(std::int32_t limit, OnMessage history);

    const std::string& ReadPath() const noexcept { return m_readPath; }
    const ::ReadPosition& ReadPosition() const noexcept { return m_readPosition; }
    std::int32_t LastIncomingId() const noexcept { return m_lastIncomingId; }
    std::time_t LastPollTime() const noexcept { return m_lastPollTime; }

private:
    std::time_t Now() const;
    bool IsPollDue() const { return Now() != m_lastPollTime; }
    const std::string& GetReadPath();
    // Reads behind `position`, keeping messages whose Id exceeds `lastId` (both advanced as lines are
    // consumed) and handing each to `onMessage`, which returns false to end the read. False when the file
    // could not be read at all.
    // (A template defined beside its three callers, so that each one's callback is called directly.)
    template <class OnMessageRead>
    bool Read(::ReadPosition& position, std::int32_t& lastId, OnMessageRead&& onMessage);

    Locate m_locate;
    Clock m_clock;
    std::string m_readPath;             // empty until worked out, then fixed
    ::ReadPosition m_readPosition;      // where the next poll goes on
    std::int32_t m_lastIncomingId = 0;  // highest Id taken in so far
    std::time_t m_lastPollTime = -500;  // end of the last completed read; far back, so the first is due
};
