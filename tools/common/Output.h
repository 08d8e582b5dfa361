// Output: a program's standard output, buffered and written with write(2). The owner flushes at the points
// where a reader should see what came so far (after a batch, before a wait); it also flushes by itself once a
// block has gathered, so memory stays bounded. A write blocked when a stop request or the deadline comes gives
// up, and so does every later one (the rest is dropped: the program is ending); any other failure is kept with
// its errno.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "StopSignals.h"

namespace lxtext {

class Output {
public:
    static constexpr std::size_t kBlockBytes = 64 * 1024;

    explicit Output(int fd) : m_fd(fd) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Adds text; false once the output has failed.
    bool Append(std::string_view text) {
        if (m_error != 0) return false;
        m_buffer += text;
        return m_buffer.size() < kBlockBytes || Flush();
    }

    // Writes what is buffered; false on a failure or when a stop request cut it short.
    bool Flush() {
        std::size_t done = 0;
        while (m_error == 0 && !m_cutShort && done < m_buffer.size()) {
            if (stopsignals::Interrupted()) break;
            const ssize_t n = write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR) {
                // Blocked when the deadline came: nothing more goes out, and a first look under way ends, so
                // that the program stops now rather than after reading everything without printing it.
                m_cutShort = stopsignals::DeadlineCame();
                if (m_cutShort) stopsignals::EndFirstLook();
            } else if (n < 0)
                m_error = errno;
            else
                m_error = EIO;
        }
        const bool complete = done == m_buffer.size();
        m_buffer.clear();
        return complete;
    }

    bool Failed() const { return m_error != 0; }
    // The system's reason for the failure.
    std::string Reason() const { return std::strerror(m_error); }

private:
    int m_fd;
    std::string m_buffer;
    int m_error = 0;
    bool m_cutShort = false;
};

}  // namespace lxtext
