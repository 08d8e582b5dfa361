#include "CommunicationManager/messaging/FileLook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "posix/Trace.h"

namespace {

bool SameFile(const struct stat& a, std::uint64_t device, std::uint64_t inode) {
    return a.st_dev == device && a.st_ino == inode;
}

// Where rotations put the file at `path`: beside the file that links there lead to, named through the folder's
// real path, as rotate names it. A link whose file is gone for a moment (renamed aside, the new one not yet
// made) still leads there.
std::string RotationBase(const std::string& path) {
    std::string name = path;
    for (int depth = 0; depth < 40; ++depth) {
        char target[4096];
        const ssize_t length = ::readlink(name.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) break;
        const std::string_view leads(target, static_cast<std::size_t>(length));
        const std::size_t slash = name.rfind('/');
        name = leads.front() == '/' || slash == std::string::npos ? std::string(leads)
                                                                  : name.substr(0, slash + 1) + std::string(leads);
    }
    const std::size_t slash = name.rfind('/');
    char* folder = ::realpath(slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : name.substr(0, slash).c_str(),
                              nullptr);
    if (!folder) return name;
    std::string base(folder);
    std::free(folder);
    if (base.back() != '/') base += '/';
    return base + name.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The n of the rotated name that holds the file (device, inode), or 0. The names end where two in a row are
// missing: a rotation under way shifts them one at a time, from the oldest, which leaves one gap.
int RotatedIndex(const std::string& base, std::uint64_t device, std::uint64_t inode) {
    int missing = 0;
    for (int n = 1; n <= kRotatedNamesLooked && missing < 2; ++n) {
        struct stat aside {};
        if (::stat(RotatedName(base, n).c_str(), &aside) != 0) {
            ++missing;
            continue;
        }
        missing = 0;
        if (SameFile(aside, device, inode)) return n;
    }
    return 0;
}

// Whether a reader resuming after `afterId` needs what lies before the file `fd`: it has no valid line, or
// its first valid one is above afterId + 1.
bool NeedsOlder(int fd, std::int32_t afterId) {
    LineCursor cursor;
    LineReader lines(fd, cursor);
    while (const ReadLine* line = lines.Next())
        if (line->fields.Valid()) return line->fields.id > afterId + std::int64_t{1};
    return true;
}

UniqueFd OpenReadable(const std::string& path) {
    UniqueFd file = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (file && (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))) file.Close();
    return file;
}

}  // namespace

std::string RotatedName(const std::string& path, int n) { return path + "." + std::to_string(n); }

UniqueFd OpenRotated(const std::string& path, std::uint64_t device, std::uint64_t inode) {
    const std::string base = RotationBase(path);
    const int n = RotatedIndex(base, device, inode);
    if (n == 0) return UniqueFd();
    UniqueFd file = OpenFile(RotatedName(base, n).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (!file || ::fstat(file.Get(), &status) != 0 || !SameFile(status, device, inode)) return UniqueFd();
    return file;
}

FileLook::FileLook(const std::string& path, ReadPosition& position, UniqueFd& kept, LeftFile& left)
    : m_path(path), m_position(position), m_kept(kept), m_left(left), m_traced(TraceEnabled()) {
    if (m_left.file) LookAtLeft();
    struct stat held {
    }, named{};
    if (m_kept && ::fstat(m_kept.Get(), &held) != 0) m_kept.Close();
    if (!m_kept) {
        OpenAtPath();
        return;
    }
    const bool namesIt = ::stat(m_path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                         named.st_ino == held.st_ino && S_ISREG(named.st_mode);
    if (!namesIt) {
        m_finishing = true;
        if (m_traced) TraceLine(m_path + ": names another file now, or none; the one read is read to its end first");
    }
    Begin(held);
}

void FileLook::LookAtLeft() {
    struct stat status {};
    if (::fstat(m_left.file.Get(), &status) != 0) {
        m_left.file.Close();
        return;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    m_leftQuiet =
        now.tv_sec - status.st_mtim.tv_sec > kLeftFileQuietSeconds ||
        (now.tv_sec - status.st_mtim.tv_sec == kLeftFileQuietSeconds && now.tv_nsec >= status.st_mtim.tv_nsec);
    const std::int64_t reached = std::max(m_left.cursor.offset, m_left.cursor.skippedTo);
    if (static_cast<std::int64_t>(status.st_size) > reached) {
        if (m_traced) TraceLine(m_path + ": the file read before it has grown since it was left: read first");
        m_leftLines.emplace(m_left.file.Get(), m_left.cursor, m_traced ? m_path.c_str() : nullptr);
        m_inLeft = true;
    } else if (m_leftQuiet) {
        m_left.file.Close();
    }
}

void FileLook::OpenAtPath() {
    m_kept = OpenFile(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (!m_kept || ::fstat(m_kept.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        m_kept.Close();
        return;
    }
    Begin(status);
}

void FileLook::Begin(const struct stat& status) {
    m_found = true;
    m_change = m_position.Check(m_kept.Get(), status);
    m_position.Follow(m_change, status);
    if (m_traced && m_change != FileChange::Same) TraceLine(m_path + ": " + std::string(Describe(m_change)));
    if (static_cast<std::int64_t>(status.st_size) > m_position.Reached())
        m_lines.emplace(m_kept.Get(), m_position, m_traced ? m_path.c_str() : nullptr);
}

UniqueFd OpenRotatedFrom(const std::string& path, std::int32_t afterId) {
    UniqueFd at = OpenReadable(path);
    bool rotated = false;
    const std::string base = RotationBase(path);
    int missing = 0;  // the names end where two in a row are missing (see RotatedIndex)
    for (int n = 1; n <= kRotatedNamesLooked && missing < 2 && (!at || NeedsOlder(at.Get(), afterId)); ++n) {
        UniqueFd older = OpenReadable(RotatedName(base, n));
        if (!older) {
            ++missing;
            continue;
        }
        missing = 0;
        at = std::move(older);
        rotated = true;
    }
    return rotated ? std::move(at) : UniqueFd();
}

void FileLook::OpenSuccessor(const struct stat& done) {
    // A file rotated more than once since the last look lies at NAME.n with the newer ones below it, down to
    // NAME.1: the next of them comes first. A rotation under way may have moved it on meanwhile: the newer one
    // is taken once the finished file is seen still at NAME.n after it was opened. Only a turn pays for this.
    const std::string base = done.st_nlink > 0 ? RotationBase(m_path) : std::string();
    for (int attempt = 0; !base.empty() && attempt < 3; ++attempt) {
        const int n = RotatedIndex(base, done.st_dev, done.st_ino);
        if (n <= 1) break;
        for (int newer = n - 1; newer >= 1; --newer) {
            UniqueFd file = OpenFile(RotatedName(base, newer).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (!file) continue;
            struct stat status {
            }, still{};
            if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) break;
            if (::stat(RotatedName(base, n).c_str(), &still) != 0 || !SameFile(still, done.st_dev, done.st_ino))
                break;  // moved on: look again
            if (m_traced)
                TraceLine(m_path + ": rotated more than once: " + RotatedName(base, newer) + " is read first");
            m_kept = std::move(file);
            m_finishing = true;
            Begin(status);
            return;
        }
    }
    OpenAtPath();
}

bool FileLook::NextFile() {
    if (m_inLeft) {
        m_inLeft = false;
        m_leftLines.reset();
        if (m_leftQuiet) m_left.file.Close();
        return true;
    }
    if (!m_finishing) return false;
    m_finishing = false;
    // What names the finished file is recorded: where nothing comes after it, the position stays with it.
    Complete();
    m_found = false;
    UniqueFd finished = std::move(m_kept);
    const LineCursor reached = m_position;
    struct stat done {};
    if (::fstat(finished.Get(), &done) != 0) {
        OpenAtPath();
        return m_found;
    }
    OpenSuccessor(done);
    // A file renamed away with nothing yet after it (its successor renamed on, or not yet made) is kept, so
    // that the next look looks for what came after it again, rather than meet a later file first. One with a
    // successor is left, for a moment.
    if (m_found) {
        m_left.file = std::move(finished);
        m_left.cursor = reached;
    } else if (done.st_nlink > 0) {
        m_kept = std::move(finished);
    }
    return m_found;
}

void FileLook::Complete() {
    if (!m_found) return;
    if (m_lines || m_change == FileChange::Marked) {
        m_lines.reset();
        m_position.Record(m_kept.Get(), m_change);
    }
}

void TraceSkippedLine(const std::string& path, std::int64_t start, std::string_view reason) {
    TraceLine(path + ": byte " + std::to_string(start) + ": skipped: " + std::string(reason));
}
