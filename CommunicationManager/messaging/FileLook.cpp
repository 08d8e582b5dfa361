#include "CommunicationManager/messaging/FileLook.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "posix/Trace.h"

FileLook::FileLook(const std::string& path, ReadPosition& position, UniqueFd& kept)
    : m_path(path), m_position(position), m_kept(kept), m_traced(TraceEnabled()) {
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

bool FileLook::NextFile() {
    if (!m_finishing) return false;
    m_finishing = false;
    m_lines.reset();
    m_found = false;
    m_kept.Close();
    OpenAtPath();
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
