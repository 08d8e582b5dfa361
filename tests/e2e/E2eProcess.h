// Helpers for end-to-end tests: a temporary folder, and a child process whose standard input and output are
// pipes and whose standard error goes to a file. Every wait has a deadline and reports a timeout instead of
// hanging.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TempFolder.h"

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;

inline Clock::time_point After(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds left until `deadline`, at least 0, for poll().
inline int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
}

using TempFolder = testsupport::TempFolder;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void AppendFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << data;
}

// Splits on line feeds; a last piece without one is kept.
inline std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        lines.emplace_back(text.substr(0, lf));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// Waits for a file in one folder to be read or written (DN_ACCESS, DN_MODIFY) by dnotify, which takes no
// inotify instance, so that a test that waits for a program this way runs where the per-user limit on those is
// used up, as the programs then do. Each Arm() asks for one notification: a real-time signal aimed at this
// thread, whose handler writes to a pipe that Wait() polls. No signal is blocked, so the children started
// meanwhile inherit none.
class FolderActivity {
public:
    FolderActivity(const std::string& folder, unsigned long events) : m_events(events) {
        if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
        s_pipe = m_pipe[1];
        struct sigaction action {};
        action.sa_handler = [](int) {
            const char byte = 0;
            if (write(s_pipe, &byte, 1) < 0) return;  // the pipe is full: a notification is there already
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(Signal(), &action, &m_saved);
        m_folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const f_owner_ex owner{F_OWNER_TID, static_cast<pid_t>(syscall(SYS_gettid))};
        if (m_folder < 0 || fcntl(m_folder, F_SETSIG, Signal()) != 0 || fcntl(m_folder, F_SETOWN_EX, &owner) != 0)
            throw std::runtime_error("cannot watch " + folder + ": " + std::strerror(errno));
        Arm();
    }
    FolderActivity(const FolderActivity&) = delete;
    FolderActivity& operator=(const FolderActivity&) = delete;
    ~FolderActivity() {
        // The signal is not blocked: one sent before the notification is gone has been handled once this returns.
        fcntl(m_folder, F_NOTIFY, 0);
        close(m_folder);
        sigaction(Signal(), &m_saved, nullptr);
        close(m_pipe[0]);
        close(m_pipe[1]);
    }

    // The next read or write is reported; arm before looking at what it may change, so that none is missed.
    void Arm() {
        if (fcntl(m_folder, F_NOTIFY, m_events) != 0)
            throw std::runtime_error(std::string("F_NOTIFY: ") + std::strerror(errno));
    }

    // Whether what was asked for came before `deadline`.
    bool Wait(Clock::time_point deadline) {
        struct pollfd pfd {
            m_pipe[0], POLLIN, 0
        };
        for (;;) {
            const int ready = poll(&pfd, 1, MillisecondsUntil(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char bytes[16];
            while (read(m_pipe[0], bytes, sizeof bytes) > 0) {
            }
            return true;
        }
    }

private:
    static int Signal() { return SIGRTMIN + 4; }

    static inline int s_pipe = -1;  // where the handler writes
    unsigned long m_events;
    int m_pipe[2] = {-1, -1};
    int m_folder = -1;
    struct sigaction m_saved {};
};

struct ChildOptions {
    bool pipeInput = true;                           // else standard input is /dev/null
    std::string outputPath;                          // standard output goes to this file instead of a pipe
    std::map<std::string, std::string> environment;  // added to (or replacing in) this process's environment
};

inline ChildOptions NoInput() {
    ChildOptions options;
    options.pipeInput = false;
    return options;
}

class Child {
public:
    // Starts `argv` with its standard error in `stderrPath`.
    Child(std::vector<std::string> argv, std::string stderrPath, ChildOptions options = {})
        : m_stderrPath(std::move(stderrPath)) {
        int input[2] = {-1, -1}, output[2] = {-1, -1};
        const bool pipeOutput = options.outputPath.empty();
        if (options.pipeInput && pipe2(input, O_CLOEXEC) != 0) Fail("pipe");
        if (pipeOutput && pipe2(output, O_CLOEXEC) != 0) Fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.pipeInput)
            posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (pipeOutput)
            posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputPath.c_str(), O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);

        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            const std::size_t eq = text.find('=');
            if (eq != std::string_view::npos) environment[std::string(text.substr(0, eq))] = text.substr(eq + 1);
        }
        for (const auto& [name, value] : options.environment) environment[name] = value;
        std::vector<std::string> envText;
        for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
        std::vector<char*> envp, args;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        const int error = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (options.pipeInput) close(input[0]);
        if (pipeOutput) close(output[1]);
        m_input = input[1];
        m_output = output[0];
        m_outputEnded = !pipeOutput;
        if (error != 0) {
            errno = error;
            Fail("posix_spawn " + argv[0]);
        }
        m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
        if (m_pidfd < 0) Fail("pidfd_open");
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_input, m_output, m_pidfd})
            if (fd >= 0) close(fd);
    }

    pid_t Pid() const { return m_pid; }

    void Write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = write(m_input, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Fail("write to child");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void CloseInput() {
        if (m_input >= 0) close(std::exchange(m_input, -1));
    }
    // Closes the reading end of standard output, as a reader that goes away does.
    void CloseOutput() {
        if (m_output >= 0) close(std::exchange(m_output, -1));
        m_outputEnded = true;
    }

    // The next line of standard output without its line feed; nullopt at the end of output or at the deadline.
    std::optional<std::string> ReadLine(Clock::time_point deadline) {
        for (;;) {
            const std::size_t lf = m_buffer.find('\n', m_scanned);
            if (lf != std::string::npos) {
                std::string line = m_buffer.substr(0, lf);
                m_buffer.erase(0, lf + 1);
                m_scanned = 0;
                return line;
            }
            m_scanned = m_buffer.size();
            if (!Fill(deadline)) return std::nullopt;
        }
    }

    // Up to `count` lines; fewer when the output ends or the deadline passes first.
    std::vector<std::string> ReadLines(std::size_t count, Clock::time_point deadline) {
        std::vector<std::string> lines;
        while (lines.size() < count) {
            std::optional<std::string> line = ReadLine(deadline);
            if (!line) break;
            lines.push_back(std::move(*line));
        }
        return lines;
    }

    // Everything left on standard output until it ends; nullopt at the deadline.
    std::optional<std::string> ReadRest(Clock::time_point deadline) {
        while (!m_outputEnded)
            if (!Fill(deadline) && !m_outputEnded) return std::nullopt;
        return std::exchange(m_buffer, {});
    }

    // The wait status once the child has ended; nullopt at the deadline.
    std::optional<int> Wait(Clock::time_point deadline) {
        if (m_status) return m_status;
        struct pollfd pfd {
            m_pidfd, POLLIN, 0
        };
        for (;;) {
            const int ready = poll(&pfd, 1, MillisecondsUntil(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            int status = 0;
            if (waitpid(m_pid, &status, 0) == m_pid) m_status = status;
            return m_status;
        }
    }

    // The exit code, or -signal when a signal ended the child, or nullopt at the deadline.
    std::optional<int> ExitCode(Clock::time_point deadline) {
        const std::optional<int> status = Wait(deadline);
        if (!status) return std::nullopt;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
    }

    void Signal(int signal) { kill(m_pid, signal); }

    std::string Stderr() const { return ReadFile(m_stderrPath); }

private:
    [[noreturn]] static void Fail(const std::string& what) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }

    // Reads what is available into the buffer; false at the deadline or at the end of output.
    bool Fill(Clock::time_point deadline) {
        if (m_outputEnded) return false;
        struct pollfd pfd {
            m_output, POLLIN, 0
        };
        int ready;
        do ready = poll(&pfd, 1, MillisecondsUntil(deadline));
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        char block[65536];
        ssize_t n;
        do n = read(m_output, block, sizeof block);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            m_outputEnded = true;
            return false;
        }
        m_buffer.append(block, static_cast<std::size_t>(n));
        return true;
    }

    std::string m_stderrPath;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_pidfd = -1;
    std::string m_buffer;
    std::size_t m_scanned = 0;
    bool m_outputEnded = false;
    std::optional<int> m_status;
};

// Runs the peer (LX_PEER_PATH) to its end and gives its standard output; fails the test when it does not
// succeed within `patience` seconds.
inline std::string Peer(const TempFolder& folder, std::vector<std::string> args, double patience = 60) {
    args.insert(args.begin(), LX_PEER_PATH);
    Child peer(args, folder / "peer.err", NoInput());
    std::optional<std::string> out = peer.ReadRest(After(patience));
    EXPECT_EQ(peer.ExitCode(After(patience)), 0) << peer.Stderr();
    return out.value_or("");
}

}  // namespace e2e
