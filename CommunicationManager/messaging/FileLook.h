// FileLook: one look at a message file that a reader follows, the component's incoming file or the peer's
// outgoing one. It opens the file without blocking (a FIFO or anything else that is not a regular file counts
// as no file), checks it against the reader's position and acts on the verdict, then hands out the complete
// lines behind the position. With tracing on (posix/Trace.h) it names each verdict but Same; the reader names
// the lines it skips, through TraceSkippedLine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/ReadPosition.h"
#include "posix/PosixFile.h"

class FileLook {
public:
    // Looks at the file at `path` for `position`, which both outlive the look.
    FileLook(const std::string& path, ReadPosition& position);
    FileLook(const FileLook&) = delete;
    FileLook& operator=(const FileLook&) = delete;

    // Whether a regular file was there. Without one the look hands out nothing and changes nothing.
    bool Found() const noexcept { return static_cast<bool>(m_file); }
    FileChange Change() const noexcept { return m_change; }
    // Whether this look traces what it finds: tracing was on when it began.
    bool Traced() const noexcept { return m_traced; }
    const std::string& Path() const noexcept { return m_path; }

    // The reader of the complete lines behind the position (it moves the position behind each line it hands
    // out; a line's start is where the offset stood before), or null when nothing was appended behind it.
    // Readers take it once and go through it, so that a line costs them nothing more than the reader's Next.
    LineReader* Lines() noexcept { return m_lines ? &*m_lines : nullptr; }

    // Ends the look: the position records what names the file, and the file is closed.
    void Complete();

private:
    const std::string& m_path;
    ReadPosition& m_position;
    UniqueFd m_file;
    FileChange m_change = FileChange::Same;
    bool m_traced;
    std::optional<LineReader> m_lines;  // only when something was appended behind the position
};

// Traces a line a reader passes over: "PATH: byte START: skipped: REASON".
void TraceSkippedLine(const std::string& path, std::int64_t start, std::string_view reason);
