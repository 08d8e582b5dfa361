/*
 * Opens the incoming message file for one read and settles the channel's state when that read
 * completes. A poll works directly on the channel's position and last Id; a replay starts with its
 * own, which Complete hands over only if they got further.
 */
#include "CommunicationManager/messaging/IncomingChannel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <utility>

IncomingChannel::IncomingChannel(Locate locate, Clock clock) : m_locate(std::move(locate)), m_clock(std::move(clock)) {}

// Polls are told apart by whole seconds: 10.2 and 10.9 both give 10.
std::time_t IncomingChannel::Now() const { return static_cast<std::time_t>(std::floor(m_clock())); }

const std::string& IncomingChannel::GetReadPath() {
    if (m_readPath.empty()) m_readPath = m_locate();
    return m_readPath;
}

// The references can bind to the replay members because those are declared, and so constructed,
// before them.
IncomingChannel::Reading::Reading(IncomingChannel& channel, bool fromStart)
    : m_channel(channel),
      m_position(fromStart ? m_replayPosition.emplace() : channel.m_readPosition),
      m_lastId(fromStart ? m_replayLastId : channel.m_lastIncomingId),
      // Opened without blocking: a FIFO or device in the file's place never hangs the caller.
      m_file(OpenFile(channel.GetReadPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    // Only a regular file is read; anything else counts as missing.
    struct stat status;
    if (!m_file || ::fstat(m_file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        m_file.Close();
        return;
    }
    m_position.Adopt(m_file.Get(), status);
    const std::int64_t appended = static_cast<std::int64_t>(status.st_size) - m_position.Reached();
    if (appended > 0) m_lines.emplace(m_file.Get(), m_position);
}

void IncomingChannel::Reading::Complete() {
    if (!m_file) return;
    if (m_lines) {
        m_lines.reset();
        m_position.Record(m_file.Get());
    }
    m_file.Close();
    m_channel.m_lastPollTime = m_channel.Now();
    // With the channel at Id 5, a replay that reached 8 replaces both Id and position; one that
    // reached 5 changes neither.
    if (m_replayPosition && m_replayLastId > m_channel.m_lastIncomingId) {
        m_channel.m_lastIncomingId = m_replayLastId;
        m_channel.m_readPosition = std::move(*m_replayPosition);
    }
}
