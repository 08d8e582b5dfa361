#include "CommunicationManager/messaging/FileLook.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "posix/Trace.h"

FileLook::FileLook(const std::string& path, ReadPosition& position)
    : m_path(path),
      m_position(position),
      m_file(OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
      m_traced(TraceEnabled()) {
    struct stat status;
    if (!m_file || ::fstat(m_file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        m_file.Close();
        return;
    }
    m_change = m_position.Check(m_file.Get(), status);
    m_position.Follow(m_change, status);
    if (m_traced && m_change != FileChange::Same) TraceLine(m_path + ": " + std::string(Describe(m_change)));
    if (static_cast<std::int64_t>(status.st_size) > m_position.Reached())
        m_lines.emplace(m_file.Get(), m_position, m_traced ? m_path.c_str() : nullptr);
}

void FileLook::Complete() {
    if (!m_file) return;
    if (m_lines || m_change == FileChange::Marked) {
        m_lines.reset();
        m_position.Record(m_file.Get(), m_change);
    }
    m_file.Close();
}

void TraceSkippedLine(const std::string& path, std::int64_t start, std::string_view reason) {
    TraceLine(path + ": byte " + std::to_string(start) + ": skipped: " + std::string(reason));
}
