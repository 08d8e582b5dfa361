/*
 * Keeps one process-wide switch, first set from the environment, and writes diagnostic lines to
 * standard error without consulting that switch itself.
 */
#include "posix/Trace.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool FromEnvironment() noexcept {
    const char* setting = std::getenv("LX_TRACE");
    return setting && *setting != '\0' && std::strcmp(setting, "0") != 0;
}

std::atomic<bool>& Enabled() noexcept {
    // Initialised once, at the first call that reads or sets the switch; later changes to the
    // environment have no effect.
    static std::atomic<bool> enabled{FromEnvironment()};
    return enabled;
}

}  // namespace

// Relaxed order is enough because the flag guards no other data.
bool TraceEnabled() noexcept { return Enabled().load(std::memory_order_relaxed); }

void SetTraceEnabled(bool on) noexcept { Enabled().store(on, std::memory_order_relaxed); }

void TraceLine(std::string_view text) noexcept {
    try {
        std::string line = "lx-trace: ";
        line += text;
        line += '\n';
        for (std::string_view rest = line; !rest.empty();) {
            const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            // Zero ends the loop too, since retrying without progress could spin forever.
            if (n <= 0) return;  // nowhere to say it
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    } catch (...) {
        // No memory for the line: a diagnostic is not worth a failure.
    }
}
