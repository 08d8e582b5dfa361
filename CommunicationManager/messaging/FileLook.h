// FileLook: one look at a message file that a reader follows, the component's incoming file or the peer's
// outgoing one, by the rules of docs/message-files.md ("What a reader must do", "Rotation"). The reader keeps the
// descriptor of the file it reads between looks (read-only and never locked, so it stands in nobody's way): a look goes
// on through it while the path still names that file, so an unchanged file costs a stat, an fstat and one read of its
// first bytes. When the path has come to name another file, or none (the file renamed away by a rotation, or deleted),
// the look first reads the old file to its end through the descriptor, so that nothing written to it before it went is
// lost, then lets it go and turns to the file that came after it: where rotations left it under a rotated name (NAME.k,
// see RotatedName) with newer ones between it and the path (it was rotated more than once since the last look), those
// in turn, oldest first, and then the file at the path. A file is opened without blocking, and anything that is not a
// regular file counts as no file.
//
// The look checks the file against the reader's position and acts on the verdict, then hands out the
// complete lines behind the position. With tracing on (posix/Trace.h) it names each verdict but Same; the
// reader names the lines it skips, through TraceSkippedLine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/ReadPosition.h"
#include "posix/PosixFile.h"

// The file a reader turned away from last, once it had read it to its end, kept for a moment: a writer that
// opened it before it was renamed away may still append to it, and may still finish a line it left
// unfinished there. Each look first hands out what came to it since, and lets it go once it has been quiet
// for kLeftFileQuietSeconds (by its modification time).
struct LeftFile {
    UniqueFd file;
    LineCursor cursor;  // behind the last complete line read from it
};
inline constexpr int kLeftFileQuietSeconds = 2;

class FileLook {
public:
    // Looks at the file at `path` for `position`; `kept` is the reader's descriptor of the file it read last
    // (empty at first, or let go), which the look goes on with, or replaces; `left` the file it turned away
    // from before (see LeftFile). All four outlive the look.
    FileLook(const std::string& path, ReadPosition& position, UniqueFd& kept, LeftFile& left);
    FileLook(const FileLook&) = delete;
    FileLook& operator=(const FileLook&) = delete;

    // Whether a regular file is being read. Without one the look hands out nothing and changes nothing.
    bool Found() const noexcept { return m_found; }
    FileChange Change() const noexcept { return m_change; }
    // Whether this look traces what it finds: tracing was on when it began.
    bool Traced() const noexcept { return m_traced; }
    const std::string& Path() const noexcept { return m_path; }
    // Whether Lines() hands out what came to the left file (see LeftFile), before the file read.
    bool ReadingLeft() const noexcept { return m_inLeft; }

    // The reader of the complete lines behind the position (it moves the position behind each line it hands
    // out; a line's start is where the offset stood before), or null when nothing was appended behind it.
    // Readers take it once and go through it, so that a line costs them nothing more than the reader's Next.
    LineReader* Lines() noexcept {
        std::optional<LineReader>& lines = m_inLeft ? m_leftLines : m_lines;
        return lines ? &*lines : nullptr;
    }

    // Once the lines of Lines() are all taken: when they were what came to the left file, turns to the file
    // read; when they were the rest of a file the path no longer names, leaves that file (it becomes the left
    // one) and turns to the one that came after it. True when there is one, whose lines Lines() then hands
    // out.
    bool NextFile();

    // Ends the look: the position records what names the file read.
    void Complete();

private:
    // Begins reading what came to the left file since, when something may have; lets it go once quiet.
    void LookAtLeft();
    // Opens the file at the path into `kept`, and begins reading it.
    void OpenAtPath();
    // Opens the file that came after `done` into `kept` (a newer rotated one, or the one at the path), and
    // begins reading it.
    void OpenSuccessor(const struct stat& done);
    // Checks the file `kept` reads (whose status is `status`) against the position, acts on the verdict and
    // makes the reader of what lies behind it.
    void Begin(const struct stat& status);
    // By fingerprints: where a rotated name holds the file read, reads it to its end first (the file at the path,
    // in `kept`, waits in m_successor). False when none does.
    bool FinishRotatedByFingerprints();
    // Records what names the file read in the position, once lines were taken or marks found.
    void Record();

    const std::string& m_path;
    ReadPosition& m_position;
    UniqueFd& m_kept;
    LeftFile& m_left;
    std::optional<LineReader> m_leftLines;  // only while what came to the left file is handed out
    bool m_inLeft = false;                  // Lines() hands out what came to the left file
    bool m_leftQuiet = false;               // the left file is let go once what came to it is read
    FileChange m_change = FileChange::Same;
    bool m_traced;
    bool m_found = false;
    bool m_finishing = false;           // reading the rest of a file the path no longer names
    std::optional<LineReader> m_lines;  // only when something was appended behind the position
    UniqueFd m_successor;               // by fingerprints, while a rotated file is finished: the path's file
    bool m_searchedRotated = false;     // by fingerprints, the rotated names were looked through for the file
    std::string m_rotationBase;         // by fingerprints, where the file read was found: RotatedName(base, at)
    int m_rotatedAt = 0;
};

// Where rotations put the message file at `path`, or where it leads: PATH.n, n from 1 (the newest).
std::string RotatedName(const std::string& path, int n);
// How many rotated names readers look through for a file they read.
inline constexpr int kRotatedNamesLooked = 1000;

// Opens the file that the rotations of `path` left under a rotated name, found by its device and inode
// (recorded by a reader that stopped); an empty descriptor when no rotated name holds it.
UniqueFd OpenRotated(const std::string& path, std::uint64_t device, std::uint64_t inode);

// For a reader that resumes after the message `afterId` without a position (a new component object): the
// oldest of the rotated files of `path` (PATH.1, PATH.2 ...) it must read from, as rotations that keep the
// numbering left them. It goes back while the file it stands at has no valid line or its first valid one is
// above afterId + 1. An empty descriptor when the file at the path suffices.
UniqueFd OpenRotatedFrom(const std::string& path, std::int32_t afterId);

// Traces a line a reader passes over: "PATH: byte START: skipped: REASON".
void TraceSkippedLine(const std::string& path, std::int64_t start, std::string_view reason);
