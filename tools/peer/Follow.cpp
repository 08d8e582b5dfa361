// lxcomm-peer follow: prints the messages appended to the outgoing file as they come, read by the component's
// own rules (messaging/FileLook.h) and waited for on the platform's file watch, until a count, a deadline, a
// stop signal or the output's reader ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "CommunicationManager/messaging/FileLook.h"
#include "CommunicationManager/messaging/MessageFormat.h"
#include "common/Output.h"
#include "common/StopSignals.h"
#include "common/TextEscaping.h"
#include "peer/PeerCommand.h"
#include "peer/PeerLines.h"
#include "posix/FileWatch.h"

namespace lxpeer {

namespace {

// What follow was asked to do.
struct FollowOptions {
    std::string dir;
    bool fromStart = false;
    bool json = false;
    long long count = -1;         // stop after this many messages; -1: no limit
    double timeout = -1;          // stop after this many seconds; -1: never
    std::string position;         // the file that keeps the read position, or ""
    std::optional<int> answered;  // help or version was asked for and printed: the exit status
};

FollowOptions ParseFollowOptions(const std::vector<std::string>& command) {
    FollowOptions options;
    enum OptionIndex { kFromStart, kJson, kCount, kTimeout, kPosition };  // the rows below, in order
    const CommandArguments read = ReadCommand(
        command, OptionsOf({{"from-start"}, {"json"}, {"count", true}, {"timeout", true}, {"position", true}}),
        [&](std::size_t option, const char* value) {
            if (option == kFromStart) options.fromStart = true;
            if (option == kJson) options.json = true;
            if (option == kCount) options.count = ParseNumber(value, "count", 0, INT64_MAX);
            if (option == kTimeout) {
                const std::string text = value;
                char* end = nullptr;
                options.timeout = std::strtod(text.c_str(), &end);
                if (text.empty() || *end != '\0' || !(options.timeout >= 0))
                    throw UsageError("invalid timeout: " + text);
                // Beyond about 30 years the deadline would not fit the clock's nanoseconds: no deadline then.
                if (options.timeout > 1e9) options.timeout = -1;
            }
            if (option == kPosition) {
                options.position = value;
                // An empty name would be taken for no position file.
                if (options.position.empty()) throw UsageError("--position is empty");
            }
        });
    options.answered = read.answered;
    if (options.answered) return options;
    if (read.operands.empty()) throw UsageError("follow needs DIR");
    CheckOperandCount(read.operands, 1);
    options.dir = read.operands[0];
    return options;
}

// Prints the messages appended to the outgoing file as they come, until the count, the deadline, a stop signal
// or the output's reader ends it.
class Follower {
public:
    Follower(const FollowOptions& options, FileWatch& watch)
        : m_options(options), m_path(FilePath(options.dir, kOutgoingFileName)), m_watch(watch) {}

    int Run() {
        // A resumed position goes on where it stood; else the first look starts at the end or the start.
        bool skipExisting = !RestorePosition() && !m_options.fromStart;
        for (bool first = true;; first = false) {
            if (CountReached()) return Finish(0);
            {
                // What the file holds at the start is read and printed before the deadline is looked at.
                std::optional<stopsignals::FirstLook> firstLook;
                if (first) firstLook.emplace();
                Look(std::exchange(skipExisting, false));
                // Everything read so far goes out before the wait, and only then the position behind it; when
                // a stop cut the output short, the position stays where it was, so that a resume prints again
                // rather than loses what did not go out.
                if (m_output.Flush()) SavePosition();
            }
            if (m_output.Failed()) return Finish(1);
            if (CountReached()) return Finish(0);
            if (stopsignals::StopRequested()) return Finish(0);
            if (stopsignals::DeadlinePassed()) return Finish(m_options.count >= 0 ? 2 : 0);
            if (!WaitForChange()) return Finish(1);
        }
    }

private:
    bool CountReached() const { return m_options.count >= 0 && m_printed >= m_options.count; }

    // The position kept in --position's file, when there is one there: the first look checks the file at
    // the path against it by the identity rules, and goes on from it while it holds. A file that holds no
    // position counts as none.
    bool RestorePosition() {
        if (m_options.position.empty()) return false;
        const UniqueFd file = OpenFile(m_options.position.c_str(), O_RDONLY | O_CLOEXEC);
        if (!file) {
            if (errno != ENOENT) FailErrno("cannot read " + m_options.position);
            return false;
        }
        char text[8192];
        const ssize_t length = ReadFileAt(file.Get(), text, sizeof text, 0);
        if (length < 0) FailErrno("cannot read " + m_options.position);
        if (!m_position.Restore(std::string_view(text, static_cast<std::size_t>(length)))) {
            if (TraceEnabled()) TraceLine(m_options.position + ": not a read position; ignored");
            return false;
        }
        // Rotated away meanwhile: the rest of that file is read first, then those that came after it.
        struct stat named {};
        if (::stat(m_path.c_str(), &named) != 0 || named.st_dev != m_position.Device() ||
            named.st_ino != m_position.Inode())
            m_file = OpenRotated(m_path, m_position.Device(), m_position.Inode());
        return true;
    }

    // Writes the position whole into --position's file (under another name, then renamed into place) when
    // it moved since it was last written.
    void SavePosition() {
        if (m_options.position.empty() || !m_position.Named()) return;
        std::string text = m_position.Save();
        if (text == m_saved) return;
        const std::string fresh = m_options.position + ".new";
        const UniqueFd file = OpenFile(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (!file || !WriteAll(file.Get(), text) || ::rename(fresh.c_str(), m_options.position.c_str()) != 0)
            FailErrno("cannot write " + m_options.position);
        m_saved = std::move(text);
    }

    // One look at the file. The first one without --from-start or a position resumed (`skipExisting`) starts
    // behind the last complete line, so a line being written now is printed once whole; every other prints the
    // complete lines added since the last (of a file renamed away first, through the descriptor kept of it),
    // leaving the position behind the last line printed when it stops early.
    void Look(bool skipExisting) {
        FileLook look(m_path, m_position, m_file, m_left);
        do {
            LineReader* const lines = look.Lines();
            if (!lines) continue;  // nothing appended behind the position
            if (skipExisting) {
                while (lines->Next()) {
                }
                continue;
            }
            for (;;) {
                if (CountReached() || m_output.Failed() || stopsignals::Interrupted()) return look.Complete();
                const std::int64_t start = m_position.offset;
                const ReadLine* line = lines->Next();
                if (!line) break;
                if (const LineFault fault = FaultOf(line->text, line->fields); fault == LineFault::None)
                    Print(line->fields);
                else if (look.Traced())
                    TraceSkippedLine(m_path, start, Describe(fault));
            }
        } while (look.NextFile());
        look.Complete();
    }

    // Makes the line straight in the output's block, from the fields the reader cut. Texts are mostly shown
    // as they are: then the line's length is known and its pieces are copied into place at once.
    void Print(const MessageLineFields& message) {
        std::string* const line = m_output.Block();
        if (!line) return;
        if (m_options.json) {
            AppendJson(*line, message);
            *line += '\n';
        } else if (lxtext::ShownAsIs(message.text1) && lxtext::ShownAsIs(message.text2)) {
            char id[16];
            const char* const idEnd = std::to_chars(id, id + sizeof id, message.id).ptr;
            const std::string_view keyword = MessageKeywordOf(message.type);
            const std::size_t start = line->size();
            line->resize(start + static_cast<std::size_t>(idEnd - id) + keyword.size() + message.text1.size() +
                         message.text2.size() + 4);
            char* to = std::copy(static_cast<const char*>(id), idEnd, line->data() + start);
            *to++ = '\t';
            to = std::copy(keyword.begin(), keyword.end(), to);
            *to++ = '\t';
            to = std::copy(message.text1.begin(), message.text1.end(), to);
            *to++ = '\t';
            to = std::copy(message.text2.begin(), message.text2.end(), to);
            *to = '\n';
        } else {
            lxtext::AppendDecimal(*line, message.id);
            *line += '\t';
            *line += MessageKeywordOf(message.type);
            *line += '\t';
            lxtext::AppendPlainText(*line, message.text1);
            *line += '\t';
            lxtext::AppendPlainText(*line, message.text2);
            *line += '\n';
        }
        if (m_output.Appended()) ++m_printed;
    }

    // Waits for the watch, or a signal. False when the output's reader has gone: standard output is polled
    // asking for nothing, which reports POLLERR (a pipe) or POLLHUP (a socket, a terminal) once its reader has
    // gone, so an idle follower notices that too.
    bool WaitForChange() {
        struct pollfd fds[2] = {{m_watch.Handle(), POLLIN, 0}, {m_outputPolled ? STDOUT_FILENO : -1, 0, 0}};
        const int ready = stopsignals::Wait(fds, 2, nullptr);
        if (ready < 0 && errno != EINTR) FailErrno("cannot wait");
        if (fds[1].revents & (POLLERR | POLLHUP)) {
            m_output.ReaderLeft();
            return false;
        }
        // No standard output at all: nothing to watch; the first message fails to print and is reported.
        if (fds[1].revents & POLLNVAL) m_outputPolled = false;
        // Whatever changes from here on is either read by the next look or wakes the next wait.
        if (fds[0].revents & POLLIN) m_watch.Drain();
        return true;
    }

    // The end of a run: what is printed goes out, a failing output is reported. A stop signal, or a reader
    // gone, ends the process as it would have outright.
    int Finish(int status) {
        m_output.Flush();
        if (const int signal = stopsignals::StopSignal()) stopsignals::EndBySignal(signal);
        if (m_output.ReaderGone()) stopsignals::EndBySignal(SIGPIPE);
        if (m_output.Failed()) throw Failure(lxprogram::WriteErrorText(m_output.Error()));
        return status;
    }

    const FollowOptions& m_options;
    const std::string m_path;
    FileWatch& m_watch;
    lxtext::Output m_output{STDOUT_FILENO};
    // The component's own read position: it belongs to one file, checked by its identity, its first bytes and
    // the bytes before it, so a file replaced, truncated or written anew is read again from its start.
    ReadPosition m_position;
    UniqueFd m_file;      // the file read, kept between looks
    LeftFile m_left;      // the file read before it, for a moment
    std::string m_saved;  // the position as last written to --position's file
    bool m_outputPolled = true;
    long long m_printed = 0;
};

}  // namespace

int Follow(const std::vector<std::string>& command) {
    const FollowOptions options = ParseFollowOptions(command);
    if (options.answered) return *options.answered;
    CheckDir({options.dir});
    // A folder that does not exist, or something else in its place, would never hold a message: say so rather
    // than wait for ever, whether inotify or the timer would serve the wait.
    struct stat folder {};
    if (::stat(options.dir.c_str(), &folder) != 0) FailErrno("cannot watch " + options.dir);
    if (!S_ISDIR(folder.st_mode)) FailWith(ENOTDIR, "cannot watch " + options.dir);
    const std::string path = FilePath(options.dir, kOutgoingFileName);
    std::optional<FileWatch> watch;
    try {
        watch.emplace(path);
    } catch (const std::system_error& e) {
        throw Failure("cannot watch " + path + ": " + e.code().message());
    }
    if (!stopsignals::Install(options.timeout)) FailErrno("cannot set the timeout");
    // A reader gone is noticed by the failing write (or while idle, by the wait) instead.
    signal(SIGPIPE, SIG_IGN);
    return Follower(options, *watch).Run();
}

}  // namespace lxpeer
