#include "CommunicationManager/messaging/Rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/MessageFormat.h"
#include "CommunicationManager/messaging/Numbering.h"

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The line of the highest valid Id among the complete lines of `fd` (the first of them, with its line end
// written anew), or "" when there is none.
std::string HighestLine(int fd) {
    std::string carried;
    std::int32_t highest = 0;
    LineCursor cursor;
    LineReader lines(fd, cursor);
    while (const ReadLine* line = lines.Next()) {
        if (line->fields.Valid() && line->fields.id > highest) {
            highest = line->fields.id;
            carried.assign(line->text);
            carried += kMessageLineEnd;
        }
    }
    return carried;
}

// NAME.n
std::string Aside(const std::string& path, int n) { return path + "." + std::to_string(n); }

}  // namespace

UniqueFd OpenMessageFileLocked(const std::string& path, bool create) {
    for (;;) {
        UniqueFd file = OpenFile(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0));
        if (!file) Fail("cannot open " + path);
        while (::flock(file.Get(), LOCK_EX) != 0)
            if (errno != EINTR) Fail("cannot lock " + path);
        struct stat locked {
        }, named{};
        if (::fstat(file.Get(), &locked) != 0) Fail("cannot stat " + path);
        if (::stat(path.c_str(), &named) == 0 && SameFile(locked, named)) return file;
        if (!create && errno == ENOENT) Fail("cannot open " + path);
    }
}

bool RotateMessageFile(const std::string& named, const RotationOptions& options) {
    // A link is rotated where it leads, so that it goes on naming the live file.
    char* resolved = ::realpath(named.c_str(), nullptr);
    if (!resolved) {
        if (errno == ENOENT) return false;
        Fail("cannot resolve " + named);
    }
    const std::string path(resolved);
    std::free(resolved);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (options.ifLarger >= 0 && status.st_size <= options.ifLarger))
        return false;
    UniqueFd locked;
    std::string carried;
    if (options.carryHighest) {
        locked = OpenMessageFileLocked(path, false);
        const UniqueFd reader = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (!reader || ::fstat(reader.Get(), &status) != 0) Fail("cannot read " + path);
        carried = HighestLine(reader.Get());
    }
    for (int n = options.keep - 1; n >= 1; --n)
        if (::rename(Aside(path, n).c_str(), Aside(path, n + 1).c_str()) != 0 && errno != ENOENT)
            Fail("cannot rename " + Aside(path, n));
    // The new file is made afresh, never through whatever the name held, with the old one's owner and mode, so
    // that its writers can go on writing it.
    const std::string fresh = path + ".new";
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) Fail("cannot remove " + fresh);
    {
        const UniqueFd file = OpenFile(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!file) Fail("cannot create " + fresh);
        struct stat made {};
        if (::fstat(file.Get(), &made) != 0 ||
            ((made.st_uid != status.st_uid || made.st_gid != status.st_gid) &&
             ::fchown(file.Get(), status.st_uid, status.st_gid) != 0) ||
            ::fchmod(file.Get(), status.st_mode & 07777) != 0) {
            const int error = errno;
            ::unlink(fresh.c_str());
            errno = error;
            Fail("cannot give " + fresh + " the owner and mode of " + path);
        }
        if (!WriteAll(file.Get(), carried)) {
            const int error = errno;
            ::unlink(fresh.c_str());
            errno = error;
            Fail("cannot write " + fresh);
        }
        if (!carried.empty()) {
            const UniqueFd reader = OpenFile(fresh.c_str(), O_RDONLY | O_CLOEXEC);
            if (reader) RecordNumbering(reader.Get(), ReadNumbering(reader.Get()));
        }
    }
    // The old file under its new name first, so that the name never goes missing.
    if (::link(path.c_str(), Aside(path, 1).c_str()) != 0) {
        if (errno == EEXIST) ::unlink(Aside(path, 1).c_str());
        if (::link(path.c_str(), Aside(path, 1).c_str()) != 0 && ::rename(path.c_str(), Aside(path, 1).c_str()) != 0)
            Fail("cannot rename " + path);
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) Fail("cannot rename " + fresh);
    return true;
}
