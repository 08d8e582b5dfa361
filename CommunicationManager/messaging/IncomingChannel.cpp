/*
 * Runs polls and replays through one reading loop, bound either to the channel's own position,
 * last Id and descriptors or to a replay's separate set. A poll thus moves the channel's state
 * message by message, while a replay leaves that state alone until Complete hands its own over.
 */
#include "CommunicationManager/messaging/IncomingChannel.h"

#include <cmath>
#include <string>
#include <utility>

#include "kap/KapClock.h"

IncomingChannel::IncomingChannel(MessageFileLocations& files) : m_files(files) {}

// Floor rounds down below zero too: -0.5 gives -1, where the cast alone would give 0.
std::time_t IncomingChannel::Now() const { return static_cast<std::time_t>(std::floor(KapClockNow())); }

const std::string& IncomingChannel::GetReadPath() { return m_files.Path(MessageFile::Incoming); }

// The replay members are declared ahead of the references and the look, so they exist before those
// bind to them.
IncomingChannel::Reading::Reading(IncomingChannel& channel, bool fromStart, std::optional<std::int32_t> resumeAfter)
    : m_channel(channel),
      m_replayFile(resumeAfter ? OpenRotatedFrom(channel.GetReadPath(), *resumeAfter) : UniqueFd()),
      m_position(fromStart ? m_replayPosition.emplace() : channel.m_readPosition),
      m_lastId(fromStart ? m_replayLastId : channel.m_lastIncomingId),
      m_look(channel.GetReadPath(), m_position, fromStart ? m_replayFile : channel.FileForPoll(),
             fromStart ? m_replayLeft : channel.m_left) {}

UniqueFd& IncomingChannel::FileForPoll() {
    // A file that came while nothing was there was written in this object's life, and so was what rotations
    // moved aside before the first poll found it: the read starts in the oldest of them that holds what lies
    // above the last Id taken in.
    if (m_foundNone && !m_file && !m_readPosition.Named()) m_file = OpenRotatedFrom(GetReadPath(), m_lastIncomingId);
    return m_file;
}

const MessageLineFields* IncomingChannel::Reading::NextTraced() {
    for (;;) {
        // Taken before Next, which moves the offset behind the line it returns.
        const std::int64_t start = m_position.offset;
        const ReadLine* line = m_lines ? m_lines->Next() : nullptr;
        if (!line) {
            if (!m_look.NextFile()) return nullptr;
            m_lines = m_look.Lines();
            continue;
        }
        if (const LineFault fault = FaultOf(line->text, line->fields); fault != LineFault::None) {
            TraceSkippedLine(m_look.Path(), start, Describe(fault));
        } else if (line->fields.id <= m_lastId) {
            TraceSkippedLine(
                m_look.Path(), start,
                "Id " + std::to_string(line->fields.id) + " not above the last, " + std::to_string(m_lastId));
        } else {
            m_lastId = line->fields.id;
            return &line->fields;
        }
    }
}

void IncomingChannel::Reading::Complete() {
    if (!m_look.Found()) {
        if (!m_channel.m_readPosition.Named()) m_channel.m_foundNone = true;
        // Leaves the last poll time as it was, so a missing file does not use up the current
        // second's poll.
        return;
    }
    // Must precede the moves below, as it still writes to the replay's position.
    m_look.Complete();
    m_channel.m_lastPollTime = m_channel.Now();
    // With the channel at 7, a replay that reached 9 is taken over; one that ended at 7 is
    // dropped. Position, descriptor and left file move together because they describe the same
    // reading state.
    if (m_replayPosition && m_replayLastId > m_channel.m_lastIncomingId) {
        m_channel.m_lastIncomingId = m_replayLastId;
        m_channel.m_readPosition = std::move(*m_replayPosition);
        m_channel.m_file = std::move(m_replayFile);
        m_channel.m_left = std::move(m_replayLeft);
    }
}
