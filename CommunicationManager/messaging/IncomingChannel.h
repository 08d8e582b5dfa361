// IncomingChannel: the component's side of the incoming message file. It owns the read position (the path is
// MessageFileLocations'), the highest Id taken in and the time of the last completed read, by the framework's clock
// (kap/KapClock.h, which tests set), and reads the file one message at a time for the caller's loop: a poll goes on
// behind the position, a replay reads the file's history from its start.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "CommunicationManager/messaging/FileLook.h"
#include "CommunicationManager/messaging/MessageFileLocations.h"
#include "CommunicationManager/messaging/ReadPosition.h"
#include "posix/PosixFile.h"

class IncomingChannel {
public:
    // One read of the file (one FileLook), from a position to the end of what it holds, handing out the
    // messages whose Id exceeds every Id taken in before, in file order. A file that cannot be opened, or is
    // not a regular file, is no error: the read hands out nothing and changes nothing, so the next poll tries
    // again at once.
    class Reading {
    public:
        // The next message: its fields, the texts UTF-8 views valid until the next call; null at the end. A
        // message counts as taken in (the position moved behind it, its Id the last) before it is handed out.
        // Inline: every message read comes through here; a traced read takes the same road out of line.
        const MessageLineFields* Next() {
            if (m_traced) return NextTraced();
            for (;;) {
                if (m_lines) {
                    while (const ReadLine* line = m_lines->Next()) {
                        // Only messages newer than everything taken in count; the type plays no part.
                        if (line->fields.Valid() && line->fields.id > m_lastId) {
                            m_lastId = line->fields.id;
                            return &line->fields;
                        }
                    }
                }
                // The rest of a file renamed away is read: the file at the path comes next.
                if (!m_look.NextFile()) return nullptr;
                m_lines = m_look.Lines();
            }
        }
        // Ends a read that went to the end: the position records the file it read, and the read counts as the
        // last completed one. A replay's read then takes in what it read beyond the channel's state.
        void Complete();

        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        friend class IncomingChannel;
        Reading(IncomingChannel& channel, bool fromStart, std::optional<std::int32_t> resumeAfter = std::nullopt);
        // Next(), naming each line passed over and why.
        const MessageLineFields* NextTraced();

        IncomingChannel& m_channel;
        // A replay's own position, last Id and descriptor, starting at the file's start (only a replay has
        // them); a poll's are the channel's.
        std::optional<::ReadPosition> m_replayPosition;
        std::int32_t m_replayLastId = 0;
        UniqueFd m_replayFile;
        LeftFile m_replayLeft;
        ::ReadPosition& m_position;
        std::int32_t& m_lastId;
        FileLook m_look;
        LineReader* m_lines = m_look.Lines();
        const bool m_traced = m_look.Traced();
    };

    // `files`: where the incoming file lies; it outlives the channel.
    explicit IncomingChannel(MessageFileLocations& files);

    // Whether a poll is due: the framework clock's whole second differs from that of the last completed read.
    bool IsPollDue() const { return Now() != m_lastPollTime; }

    // A poll's read: behind the read position, taking each message in as it is handed out.
    Reading ReadNew() { return Reading(*this, false); }
    // A replay's read: the whole file from its start with a position and last Id of its own, so it hands out
    // the messages taken in already too. The channel takes in what it read beyond its own state only when the
    // read is completed. With `resumeAfter` (a sink that resumes after that Id) it starts in the rotated files
    // that hold what lies above it, if the file does not (OpenRotatedFrom), and reads on through the newer ones.
    Reading ReadFromStart(std::optional<std::int32_t> resumeAfter = std::nullopt) {
        return Reading(*this, true, resumeAfter);
    }

    // Lets go of the descriptor of the file read (at disconnect and release): the next read opens the file at
    // the path again.
    void Release() noexcept {
        m_file.Close();
        m_left.file.Close();
    }

    // The incoming file's path as far as it is worked out: empty before.
    const std::string& ReadPath() const noexcept { return m_files.Kept(MessageFile::Incoming); }
    const ::ReadPosition& ReadPosition() const noexcept { return m_readPosition; }
    std::int32_t LastIncomingId() const noexcept { return m_lastIncomingId; }
    std::time_t LastPollTime() const noexcept { return m_lastPollTime; }

private:
    std::time_t Now() const;
    const std::string& GetReadPath();
    // The descriptor a poll reads through (see FileForPoll in the source).
    UniqueFd& FileForPoll();

    MessageFileLocations& m_files;
    ::ReadPosition m_readPosition;      // where the next poll goes on
    UniqueFd m_file;                    // the file read, kept between polls (see FileLook)
    LeftFile m_left;                    // the file read before it, for a moment
    std::int32_t m_lastIncomingId = 0;  // highest Id taken in so far
    std::time_t m_lastPollTime = -500;  // end of the last completed read; far back, so the first is due
    bool m_foundNone = false;           // a completed read found no file before any was read
};
