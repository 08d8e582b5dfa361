#include "CommunicationManager/messaging/OutgoingChannel.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "CommunicationManager/messaging/CommunicationMessage.h"
#include "kap/KapFormat.h"
#include "kap/KapResult.h"
#include "posix/PosixFile.h"

namespace {

// Whether the file system `fd` lies on is a local one, on which a write reports its failure itself and close
// reports nothing more: only there may the descriptor stay open between messages.
bool IsLocalFileSystem(int fd) noexcept {
    constexpr long kXfs = 0x58465342, kZfs = 0x2fc12fc1;
    struct statfs status {};
    if (::fstatfs(fd, &status) != 0) return false;
    switch (static_cast<long>(status.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case kXfs:
        case kZfs: return true;
        default: return false;
    }
}

}  // namespace

OutgoingChannel::OutgoingChannel(MessageFileLocations& files, LineAppender::Clock now, std::int32_t postedBefore)
    : m_files(files), m_appender(std::move(now)), m_outgoingCount(postedBefore) {}

const std::string& OutgoingChannel::GetWritePath() { return m_files.Path(MessageFile::Outgoing); }

void OutgoingChannel::Post(LONG type, BSTR text1, BSTR text2) {
    if (m_outgoingCount == std::numeric_limits<std::int32_t>::max())
        throw KapResult(E_UNEXPECTED, "No message number left: this object has already numbered 2147483647 messages.");
    // The number is used up first, whatever fails afterwards (copying the texts included).
    const std::int32_t id = ++m_outgoingCount;
    const CommunicationMessage message(id, type, KapBSTR::FromBStr(text1), KapBSTR::FromBStr(text2));
    // Made in a buffer kept for its capacity: one for ordinary lines, never the 1 MiB of the longest.
    std::string& line = m_line;
    line.clear();
    if (line.capacity() > kKeptLineCapacity) line.shrink_to_fit();
    const bool hasKeyword = AppendMessageLine(line, message);
    // Readers skip longer lines: such a message would never arrive.
    if (line.size() > kMaxMessageLineBytes)
        throw KapResult(E_INVALIDARG, KapFormat("The message is too long: a message line holds at most %1 bytes.")
                                          << std::to_string(kMaxMessageLineBytes));
    const std::string& path = GetWritePath();
    struct stat status {};
    UniqueFd opened;
    const int fd = FileForLine(path, status, opened);
    if (!hasKeyword) return;  // no keyword for this type: nothing to write
    const int error = m_appender.Append(fd, path, line, S_ISREG(status.st_mode) ? &status : nullptr);
    bool closed = true;
    if (opened)
        closed = opened.Close();
    else if (error != 0)
        Release();  // the file is opened afresh after a failure
    if (!closed || error != 0) {
        KapResult failure(E_UNEXPECTED, KapFormat("Unable to write message file\n %1.") << path);
        if (error != 0) errno = error;  // for a host that reports the reason
        throw failure;
    }
}

int OutgoingChannel::FileForLine(const std::string& path, struct stat& status, UniqueFd& opened) {
    if (m_kept) {
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_dev == m_device &&
            status.st_ino == m_inode)
            return m_kept.Get();
        Release();  // renamed away, deleted or replaced: the file at the path is the one to write
    }
    opened = OpenForAppending(path, true, &status);
    if (!opened) throw KapResult(E_UNEXPECTED, KapFormat("Unable to open message file\n %1.") << path);
    const bool regular = S_ISREG(status.st_mode);
    if (!regular || !m_known || status.st_dev != m_device || status.st_ino != m_inode) m_appender.Forget();
    m_known = regular;
    m_device = status.st_dev;
    m_inode = status.st_ino;
    // A device once found not local is not asked again: at worst a file is opened for each message.
    if (!regular || m_notLocal == status.st_dev) return opened.Get();
    if (!IsLocalFileSystem(opened.Get())) {
        m_notLocal = status.st_dev;
        return opened.Get();
    }
    // This process's own looks behind its lines need not touch the file's access time (only its owner may
    // ask so; others go without).
    if (const int flags = ::fcntl(opened.Get(), F_GETFL); flags >= 0) ::fcntl(opened.Get(), F_SETFL, flags | O_NOATIME);
    m_kept = std::move(opened);
    return m_kept.Get();
}

void OutgoingChannel::Release() noexcept {
    m_kept.Close();  // what went in was reported by its write; a local close reports nothing more
    m_known = false;
    m_appender.Forget();
}
