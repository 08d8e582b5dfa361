#include "CommunicationManager/messaging/Rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "CommunicationManager/messaging/FileLook.h"
#include "CommunicationManager/messaging/LineAppender.h"
#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/MessageFormat.h"
#include "CommunicationManager/messaging/Numbering.h"

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The line of the highest valid Id among the complete lines of `fd` (the first of them), or "" when there is
// none.
std::string HighestLine(int fd) {
    std::string carried;
    std::int32_t highest = 0;
    LineCursor cursor;
    LineReader lines(fd, cursor);
    while (const ReadLine* line = lines.Next()) {
        if (line->fields.Valid() && line->fields.id > highest) {
            highest = line->fields.id;
            // Its bytes as they are, line end included (which follows its text in the reader's buffer): a
            // line written anew with CR LF could pass the limit of a line.
            carried.assign(line->text.data(),
                           line->text.size() + (line->text.data()[line->text.size()] == '\r' ? 2 : 1));
        }
    }
    return carried;
}

}  // namespace

UniqueFd OpenMessageFileLocked(const std::string& path, bool create) {
    for (;;) {
        UniqueFd file = OpenForAppending(path, create);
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

std::optional<std::string> RotateMessageFile(const std::string& named, const RotationOptions& options) {
    // A link is rotated where it leads, so that it goes on naming the live file.
    char* resolved = ::realpath(named.c_str(), nullptr);
    if (!resolved) {
        if (errno == ENOENT) return std::nullopt;
        Fail("cannot resolve " + named);
    }
    const std::string path(resolved);
    std::free(resolved);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (options.ifLarger >= 0 && status.st_size <= options.ifLarger))
        return std::nullopt;
    UniqueFd locked;
    std::string carried;
    if (options.carryHighest) {
        try {
            locked = OpenMessageFileLocked(path, false);
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;  // rotated meanwhile
            throw;
        }
        const UniqueFd reader = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const struct stat first = status;
        if (!reader || ::fstat(reader.Get(), &status) != 0) Fail("cannot read " + path);
        // Another rotation came first while the lock was awaited: the file there now is its new one.
        if (!SameFile(status, first)) return std::nullopt;
        carried = HighestLine(reader.Get());
    }
    for (int n = options.keep - 1; n >= 1; --n)
        if (::rename(RotatedName(path, n).c_str(), RotatedName(path, n + 1).c_str()) != 0 && errno != ENOENT)
            Fail("cannot rename " + RotatedName(path, n));
    // The new file is made afresh, never through whatever the name held. Its numbering is recorded before it
    // gets the old one's owner and mode (which may forbid writing it), so that its writers find both.
    const std::string fresh = path + ".new";
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) Fail("cannot remove " + fresh);
    // A failure from here on takes the new file away again.
    const auto failed = [&](const std::string& what) {
        const int error = errno;
        ::unlink(fresh.c_str());
        errno = error;
        Fail(what);
    };
    {
        const UniqueFd file = OpenFile(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!file) Fail("cannot create " + fresh);
        if (!WriteAll(file.Get(), carried)) failed("cannot write " + fresh);
        if (!carried.empty()) RecordNumbering(file.Get(), ReadNumbering(file.Get()));
        struct stat made {};
        if (::fstat(file.Get(), &made) != 0 ||
            ((made.st_uid != status.st_uid || made.st_gid != status.st_gid) &&
             ::fchown(file.Get(), status.st_uid, status.st_gid) != 0) ||
            ::fchmod(file.Get(), status.st_mode & 07777) != 0)
            failed("cannot give " + fresh + " the owner and mode of " + path);
    }
    // The old file under its new name first, so that the name never goes missing; where the file system
    // has no hard links, it is renamed.
    const std::string aside = RotatedName(path, 1);
    int linked = ::link(path.c_str(), aside.c_str());
    if (linked != 0 && errno == EEXIST && ::unlink(aside.c_str()) == 0) linked = ::link(path.c_str(), aside.c_str());
    if (linked != 0) {
        if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EXDEV && errno != EMLINK)
            failed("cannot link " + path + " to " + aside);
        if (::rename(path.c_str(), aside.c_str()) != 0) failed("cannot rename " + path);
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) Fail("cannot rename " + fresh);
    return path;
}
