#include "CommunicationManager/messaging/FileLook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "posix/FileWatch.h"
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

constexpr std::uint32_t kFuseFileSystem = 0x65735546;

// How the file `fd` is named (see FileIdentity), and whether it lies on a network file system: by its file
// system, unless LX_FILE_IDENTITY says "inodes" or "fingerprints".
void Locate(int fd, ReadPosition& position) {
    struct statfs info {};
    const bool known = ::fstatfs(fd, &info) == 0;
    const auto type = static_cast<std::uint32_t>(info.f_type);
    const auto remote = FileWatch::RemoteFileSystems();
    const bool onNetwork = known && std::find(remote.begin(), remote.end(), type) != remote.end();
    const char* chosen = std::getenv("LX_FILE_IDENTITY");
    const std::string_view identity = chosen ? chosen : "";
    const bool byFingerprints =
        identity == "fingerprints" || (identity != "inodes" && known && type == kFuseFileSystem);
    position.Locate(byFingerprints ? FileIdentity::Fingerprints : FileIdentity::Inodes, onNetwork);
}

// The status of the open file `fd`; on a network file system asked of the server, not of the attribute cache,
// which would hide another machine's append for a while (a second, or far longer behind a FUSE daemon's own
// cache, which only an open renews).
bool StatusOf(int fd, bool remote, struct stat& status) {
    if (!remote) return ::fstat(fd, &status) == 0;
    struct statx now {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &now) != 0)
        return (errno == ENOSYS || errno == EINVAL) && ::fstat(fd, &status) == 0;
    status = {};
    status.st_dev = makedev(now.stx_dev_major, now.stx_dev_minor);
    status.st_ino = now.stx_ino;
    status.st_mode = now.stx_mode;
    status.st_nlink = now.stx_nlink;
    status.st_size = static_cast<off_t>(now.stx_size);
    status.st_mtim = {now.stx_mtime.tv_sec, now.stx_mtime.tv_nsec};
    status.st_ctim = {now.stx_ctime.tv_sec, now.stx_ctime.tv_nsec};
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
    if (m_kept && !StatusOf(m_kept.Get(), m_position.Remote(), held)) m_kept.Close();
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
    if (m_kept) Locate(m_kept.Get(), m_position);
    struct stat status {};
    if (!m_kept || !StatusOf(m_kept.Get(), m_position.Remote(), status) || !S_ISREG(status.st_mode)) {
        m_kept.Close();
        return;
    }
    Begin(status);
}

bool FileLook::FinishRotatedByFingerprints() {
    const std::string base = RotationBase(m_path);
    int missing = 0;  // the names end where two in a row are missing (see RotatedIndex)
    for (int n = 1; n <= kRotatedNamesLooked && missing < 2; ++n) {
        UniqueFd aside = OpenReadable(RotatedName(base, n));
        struct stat status {};
        if (!aside || !StatusOf(aside.Get(), m_position.Remote(), status)) {
            ++missing;
            continue;
        }
        missing = 0;
        if (StartsOver(m_position.Check(aside.Get(), status))) continue;
        if (m_traced) TraceLine(m_path + ": the file read is " + RotatedName(base, n) + " now: read to its end first");
        m_rotationBase = base;
        m_rotatedAt = n;
        m_successor = std::move(m_kept);
        m_kept = std::move(aside);
        m_finishing = true;
        Begin(status);
        return true;
    }
    return false;
}

void FileLook::Begin(const struct stat& status) {
    m_found = true;
    // A grown file is read on by the reader that the check reads the bytes before the position through.
    m_lines.reset();
    if (static_cast<std::int64_t>(status.st_size) > m_position.Reached())
        m_lines.emplace(m_kept.Get(), m_position, m_traced ? m_path.c_str() : nullptr);
    m_change = m_position.Check(m_kept.Get(), status, m_lines ? &*m_lines : nullptr);
    // By fingerprints the path's file is another one than the file read: that one may lie under a rotated
    // name, where its last lines are read first.
    if (StartsOver(m_change) && m_position.Identity() == FileIdentity::Fingerprints && m_position.Named() &&
        !std::exchange(m_searchedRotated, true) && FinishRotatedByFingerprints())
        return;
    m_position.Follow(m_change, status);
    if (m_traced && m_change != FileChange::Same) TraceLine(m_path + ": " + std::string(Describe(m_change)));
    if (StartsOver(m_change)) m_lines.reset();
    if (!m_lines && static_cast<std::int64_t>(status.st_size) > m_position.Reached())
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
    Record();
    m_found = false;
    if (m_position.Identity() == FileIdentity::Fingerprints) {
        // No descriptor names a file there for long: the files rotated after the finished one follow, oldest
        // first (it was rotated more than once since the last look), then the file at the path; nothing is kept
        // of the finished one.
        while (--m_rotatedAt >= 1) {
            m_kept = OpenReadable(RotatedName(m_rotationBase, m_rotatedAt));
            struct stat status {};
            if (!m_kept || !StatusOf(m_kept.Get(), m_position.Remote(), status)) continue;
            m_finishing = true;
            Begin(status);
            return true;
        }
        m_kept = std::move(m_successor);
        struct stat status {};
        if (!m_kept)
            OpenAtPath();
        else if (StatusOf(m_kept.Get(), m_position.Remote(), status))
            Begin(status);
        return m_found;
    }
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

void FileLook::Record() {
    if (!m_found) return;
    if (m_lines || m_change == FileChange::Marked) {
        m_position.Record(m_kept.Get(), m_change, m_lines ? &*m_lines : nullptr);
        m_lines.reset();
    }
}

void FileLook::Complete() {
    Record();
    // By fingerprints the file is opened anew at each look (see FileIdentity).
    if (m_position.Identity() == FileIdentity::Fingerprints) m_kept.Close();
}

void TraceSkippedLine(const std::string& path, std::int64_t start, std::string_view reason) {
    TraceLine(path + ": byte " + std::to_string(start) + ": skipped: " + std::string(reason));
}
