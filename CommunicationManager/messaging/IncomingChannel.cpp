#include "CommunicationManager/messaging/IncomingChannel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <exception>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/MessageLine.h"
#include "CommunicationManager/messaging/MessageLineSplit.h"
#include "posix/PosixFile.h"

IncomingChannel::IncomingChannel(Locate locate, Clock clock) : m_locate(std::move(locate)), m_clock(std::move(clock)) {}

std::time_t IncomingChannel::Now() const { return static_cast<std::time_t>(std::floor(m_clock())); }

const std::string& IncomingChannel::GetReadPath() {
    if (m_readPath.empty()) m_readPath = m_locate();
    return m_readPath;
}

template <class OnMessageRead>
bool IncomingChannel::Read(::ReadPosition& position, std::int32_t& lastId, OnMessageRead&& onMessage) {
    const std::string& path = GetReadPath();
    // Opened without blocking: a FIFO or device in the file's place never hangs the caller. Only a regular
    // file is read; anything else counts as missing.
    UniqueFd file = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (!file || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    position.Adopt(file.Get(), status);
    const std::int64_t appended = static_cast<std::int64_t>(status.st_size) - position.Reached();
    if (appended > 0) {
        // The position is the reader's cursor: it moves behind each line before the line is handed on.
        ReadCompleteLines(file.Get(), position, appended, [&](std::string_view line) {
            const MessageLineFields fields = SplitMessageLine(line);
            // Only messages newer than everything taken in count; the type plays no part.
            if (!fields.Valid() || fields.id <= lastId) return true;
            lastId = fields.id;
            return onMessage(fields);
        });
        position.Record(file.Get());
    }
    file.Close();
    return true;
}

void IncomingChannel::Poll(OnMessage deliver) {
    if (!IsPollDue()) return;
    std::exception_ptr failure;
    const bool completed = Read(m_readPosition, m_lastIncomingId, [&](const IncomingMessage& message) {
        // After a failed delivery the read goes on to the end, taking in without delivering.
        if (!failure) {
            try {
                deliver(message);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        return true;
    });
    if (!completed) return;
    m_lastPollTime = Now();
    if (failure) std::rethrow_exception(failure);
}

void IncomingChannel::Replay(OnMessage history, OnMessage fresh) {
    ::ReadPosition position;
    std::int32_t lastId = 0;
    const std::int32_t takenIn = m_lastIncomingId;
    const bool completed = Read(position, lastId, [&](const IncomingMessage& message) {
        if (message.id <= takenIn)
            history(message);
        else
            fresh(message);
        return true;
    });
    if (!completed) return;
    m_lastPollTime = Now();
    if (lastId > m_lastIncomingId) {
        m_lastIncomingId = lastId;
        m_readPosition = position;
    }
}

void IncomingChannel::ReplayTakenIn(std::int32_t limit, OnMessage history) {
    ::ReadPosition position;
    std::int32_t lastId = 0;
    Read(position, lastId, [&](const IncomingMessage& message) {
        if (message.id > limit) return false;
        history(message);
        return true;
    });
}
