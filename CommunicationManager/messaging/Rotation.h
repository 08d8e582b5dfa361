// Rotation of the message files, so that they do not grow for ever without breaking the numbering, and the
// lock under which the peers number and append. What a rotation keeps of each file, and why, is stated in
// docs/message-files.md ("Rotation").
//
// A rotated file is renamed aside to NAME.1, the older ones shifted (NAME.1 to NAME.2 ...), the oldest beyond
// `keep` dropped, and a new file takes its place: a new ToOrinServer.txt with a copy of the old one's line
// with the highest valid Id, a new FromOrinServer.txt empty. The new file is put in place with one rename, after the
// old one was linked to NAME.1, so that the name always names a file (where the file system has no hard links, the old
// one is renamed first). Readers keep the descriptor of the file they read and read it to its end before they turn to
// the new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "posix/PosixFile.h"

// Opens the file at `path` for appending (creating it when `create`), without blocking, and takes the
// peers' exclusive flock on it; when the path came to name another file while it waited (a rotation), it
// opens the file there and locks again. The component takes no lock and is unaffected. Throws
// std::system_error, its what() naming the step.
UniqueFd OpenMessageFileLocked(const std::string& path, bool create);

struct RotationOptions {
    int keep = 5;                // old files kept: NAME.1 to NAME.keep
    std::int64_t ifLarger = -1;  // rotate only a file larger than this many bytes; -1: any
    bool carryHighest = false;   // the new file starts with the old one's line of the highest valid Id
};

// Rotates the message file at `path`, or where it leads when it is a symbolic link (under the peers' lock when
// it carries a line). Gives the path of the file rotated, or nullopt when there was nothing to rotate: no
// regular file there, or one not larger than `ifLarger`. Throws std::system_error.
std::optional<std::string> RotateMessageFile(const std::string& path, const RotationOptions& options);
