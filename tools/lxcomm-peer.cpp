// lxcomm-peer: the counterpart side of the message channel, for people and scripts. It appends messages to
// DIR/ToOrinServer.txt and follows DIR/FromOrinServer.txt. It never loads the component; it shares the
// component's file reading (read positions, the block reader) and its torn-line marking.
//
//   lxcomm-peer send DIR TYPE TEXT1 TEXT2
//   lxcomm-peer follow DIR [--from-start] [--json] [--count N] [--timeout S]
//   lxcomm-peer stream DIR COUNT [--seed N] [--max-chunk BYTES] [--rate PER_SECOND]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/ReadPosition.h"
#include "CommunicationManager/messaging/TornLine.h"
#include "common/Output.h"
#include "common/Program.h"
#include "common/StopSignals.h"
#include "common/TextEscaping.h"
#include "peer/PeerLines.h"

namespace {

using namespace lxpeer;

constexpr const char* kIncomingName = "ToOrinServer.txt";    // what the component reads: the peer writes it
constexpr const char* kOutgoingName = "FromOrinServer.txt";  // what the component writes: the peer reads it

const char kProgram[] = "lxcomm-peer";

const char kUsage[] =
    "Usage: lxcomm-peer send DIR TYPE TEXT1 TEXT2\n"
    "  or:  lxcomm-peer follow DIR [--from-start] [--json] [--count N] [--timeout S]\n"
    "  or:  lxcomm-peer stream DIR COUNT [--seed N] [--max-chunk BYTES] [--rate PER_SECOND]\n"
    "Play the counterpart: append messages to DIR/ToOrinServer.txt and follow DIR/FromOrinServer.txt.\n"
    "\n"
    "Commands:\n"
    "  send     append one message to DIR/ToOrinServer.txt, numbered one above the highest Id in the file,\n"
    "           and print its Id. TYPE is custom, intermediate, stop, progress, message or 1, 2, 4, 8, 16.\n"
    "           A message line holds at most 1048576 bytes, line end included; a longer one is refused.\n"
    "           A last line left unfinished by a writer that died is made unreadable (its first byte\n"
    "           becomes '#') before the message is appended on a line of its own, so it never becomes a\n"
    "           message.\n"
    "  follow   print the messages appended to DIR/FromOrinServer.txt: ID<TAB>KEYWORD<TAB>TEXT1<TAB>TEXT2\n"
    "           (control characters in texts as \\r, \\xHH..., a backslash as \\\\), or one JSON object a\n"
    "           line. A file replaced, truncated or written anew (even under the same inode) is read again\n"
    "           from its start. SIGINT and SIGTERM stop it cleanly; so does its reader going away, quietly.\n"
    "           Output always ends after a whole line.\n"
    "  stream   append COUNT generated messages to DIR/ToOrinServer.txt in writes of random sizes that\n"
    "           split lines anywhere, as fast as it can or spread out at the given rate: a load for testing\n"
    "           a reader. Message n has the texts \"message n\" and \"payload n \u00FC\" followed by n % 40\n"
    "           letters 'x'; its type is the (n % 5)th of the five above, counted from 0.\n"
    "\n"
    "Options of follow:\n"
    "  --from-start    start at the beginning of the file, not at its current end\n"
    "  --json          print each message as one JSON object a line\n"
    "  --count N       stop after N messages\n"
    "  --timeout S     stop after S seconds; over 1e9: never. What the file holds at the start is printed\n"
    "                  even with --timeout 0\n"
    "\n"
    "Options of stream:\n"
    "  --seed N        seed of the random write sizes\n"
    "  --max-chunk BYTES  the largest write (default 4096)\n"
    "  --rate PER_SECOND  messages a second (default: as fast as it can)\n"
    "\n"
    "Other options:\n"
    "  -h, --help      display this help and exit\n"
    "  --version       output version information and exit\n"
    "\n"
    "Exit status:\n"
    "  0       done, or follow stopped as asked: --count reached, or --timeout without --count\n"
    "  1       a failure: a file or the output that cannot be read or written\n"
    "  2       wrong usage, or follow's --timeout ended it before --count messages came\n"
    "  128+N   follow ended by signal N after a clean shutdown: SIGINT (130) and SIGTERM (143), or\n"
    "          SIGPIPE (141) when its reader went away; it ends by the signal itself, as a shell expects\n";

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Wrong usage: a missing or malformed argument, an unknown option or command.
struct UsageError : Failure {
    using Failure::Failure;
};

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

[[noreturn]] void FailErrno(const std::string& what) { throw Failure(what + ": " + std::strerror(errno)); }

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

void WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) FailErrno("cannot write " + path);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

long long ParseNumber(std::string_view text, const char* what, long long minimum, long long maximum) {
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0' || errno == ERANGE || value < minimum || value > maximum)
        throw UsageError(std::string("invalid ") + what + ": " + copy);
    return value;
}

// What send and stream find in the incoming file before they append.
struct IncomingState {
    std::int32_t highest = 0;   // the highest valid Id of the complete lines
    std::int64_t lineEnd = 0;   // just behind the last complete line
    bool unterminated = false;  // a last line without its line end follows lineEnd
};

// Reads the whole file. An unfinished last line (a writer that died mid-line) does not count: it is made
// unreadable before anything is appended behind it, so it never becomes a message.
IncomingState ReadIncomingState(int fd, const std::string& path) {
    IncomingState state;
    LineCursor cursor;
    LineReader lines(fd, cursor);
    while (const ReadLine* line = lines.Next())
        if (const std::optional<Message> message = ParseLine(line->text); message && message->id > state.highest)
            state.highest = message->id;
    // Looked at after the reading: under the lock no other peer appends, but someone careless may have.
    struct stat st {};
    if (fstat(fd, &st) != 0) FailErrno("cannot stat " + path);
    state.lineEnd = cursor.offset;
    state.unterminated = st.st_size > cursor.offset;
    return state;
}

// Marks the line starting at `at` unreadable through `fd`, which appends. With O_APPEND a pwrite lands at the
// end of the file whatever its offset (on Linux), so the flag is cleared for the mark and set again. False
// when the mark or the flag's return fails: the caller must not append through `fd` then.
bool MarkThroughAppender(int fd, std::int64_t at) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
    const bool marked = MarkLineUnreadable(fd, at);
    return fcntl(fd, F_SETFL, flags) == 0 && marked;
}

// A last line left unfinished by someone else is made unreadable, so the line end written next cannot turn it
// into a message. Gives the line end to write before the first new line: "\r\n" behind such a line.
std::string_view EndDanglingLine(int fd, const IncomingState& state, const std::string& path) {
    if (!state.unterminated) return {};
    if (!MarkThroughAppender(fd, state.lineEnd)) FailErrno("cannot mark the unfinished last line of " + path);
    return "\r\n";
}

// Where the file that `fd` appends to ends now.
std::int64_t EndOffset(int fd, const std::string& path) {
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) FailErrno("cannot seek in " + path);
    return end;
}

std::string FilePath(const std::string& dir, const char* name) { return dir + "/" + name; }

// Opens the incoming file for appending (creating it) and takes an exclusive flock on it for the caller's
// read-then-append: the peer's writers wait for each other, so two never pick the same Id or write into each
// other's lines. The component takes no lock and is unaffected by it. Gives the descriptor.
int OpenIncomingLocked(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) FailErrno("cannot open " + path);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        close(fd);
        errno = error;
        FailErrno("cannot lock " + path);
    }
    return fd;
}

// The limit every reader applies: a longer line would never arrive.
void CheckLineLength(const std::string& line) {
    if (line.size() > kMaxMessageLineBytes)
        throw Failure("the message is too long: a message line holds at most " + std::to_string(kMaxMessageLineBytes) +
                      " bytes, line end included");
}

// Appends one message with the next Id.
int Send(const std::vector<std::string>& args) {
    if (args.size() != 4) throw UsageError("send needs DIR TYPE TEXT1 TEXT2");
    const std::optional<std::int32_t> type = ParseType(args[1]);
    if (!type) throw UsageError("unknown type: " + args[1]);
    // Refused before the file is even created when it is too long with the shortest Id.
    CheckLineLength(FormatLine(1, KeywordOf(*type), args[2], args[3]));
    const std::string path = FilePath(args[0], kIncomingName);
    Fd file(OpenIncomingLocked(path));

    const IncomingState state = ReadIncomingState(file.fd, path);
    if (state.highest == INT32_MAX) throw Failure("the Ids in " + path + " have reached 2147483647");
    const std::int32_t id = state.highest + 1;
    const std::string line = FormatLine(id, KeywordOf(*type), args[2], args[3]);
    CheckLineLength(line);

    // A last line without its line end (a writer that died mid-line) would swallow this message: it is made
    // unreadable and ended first.
    const std::string_view lineEnd = EndDanglingLine(file.fd, state, path);
    std::string data(lineEnd);
    data += line;
    // One write, never continued: the component never sees a line in two pieces, and a rest written on its
    // own could read as a line.
    ssize_t written;
    do written = write(file.fd, data.data(), data.size());
    while (written < 0 && errno == EINTR);
    if (written < 0) FailErrno("cannot write " + path);
    if (written != static_cast<ssize_t>(data.size())) {
        // A full disk or a file-size limit: the part of the line that went in is made unreadable at once.
        std::string what = "cannot write " + path + ": only " + std::to_string(written) + " of " +
                           std::to_string(data.size()) + " bytes went in";
        const auto prefix = static_cast<ssize_t>(lineEnd.size());
        if (written > prefix) {
            const off_t end = lseek(file.fd, 0, SEEK_CUR);
            if (end < 0 || !MarkThroughAppender(file.fd, end - written + prefix))
                what += ", and that part could not be made unreadable";
        }
        throw Failure(what);
    }
    if (close(std::exchange(file.fd, -1)) != 0) FailErrno("cannot close " + path);
    // The message is in the file whatever happens now: a caller that cannot read its Id is told which it is.
    if (const int error = lxprogram::WriteOut(std::to_string(id) + "\n"))
        throw Failure("the message went in as " + std::to_string(id) +
                      ", but its Id could not be printed: " + lxprogram::WriteErrorText(error));
    return 0;
}

// Generated load: message n's texts, as documented in the usage text.
std::string StreamText2(std::int32_t n) {
    return "payload " + std::to_string(n) + " \u00FC" + std::string(n % 40, 'x');
}

int Stream(const std::vector<std::string>& args) {
    if (args.size() < 2) throw UsageError("stream needs DIR COUNT");
    const long long count = ParseNumber(args[1], "COUNT", 0, INT32_MAX);
    unsigned long long seed = std::random_device{}();
    long long maxChunk = 4096;
    long long rate = 0;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--seed" && i + 1 < args.size())
            seed = ParseNumber(args[++i], "seed", 0, INT64_MAX);
        else if (args[i] == "--max-chunk" && i + 1 < args.size())
            maxChunk = ParseNumber(args[++i], "chunk size", 1, 1 << 24);
        else if (args[i] == "--rate" && i + 1 < args.size())
            rate = ParseNumber(args[++i], "rate", 0, INT32_MAX);
        else if (IsHelp(args[i]))
            return lxprogram::PrintHelp(kProgram, kUsage);
        else if (args[i] == "--version")
            return lxprogram::PrintVersion(kProgram);
        else
            throw UsageError("unknown option: " + args[i]);
    }
    const std::string path = FilePath(args[0], kIncomingName);
    // Locked for the whole run, so a concurrent send neither reuses an Id nor lands inside a split line.
    Fd file(OpenIncomingLocked(path));
    const IncomingState state = ReadIncomingState(file.fd, path);
    const std::int32_t highest = state.highest;
    if (count > INT32_MAX - highest) throw Failure("the Ids would pass 2147483647");
    WriteAll(file.fd, EndDanglingLine(file.fd, state, path), path);

    // Where the line being written starts: when a write fails, what went in of it is made unreadable.
    std::int64_t lineStart = EndOffset(file.fd, path);
    std::int64_t writtenEnd = lineStart;
    const auto writeChunk = [&](std::string_view chunk) {
        while (!chunk.empty()) {
            const ssize_t n = write(file.fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : EIO;
                if (writtenEnd > lineStart) MarkThroughAppender(file.fd, lineStart);
                errno = error;
                FailErrno("cannot write " + path);
            }
            const std::string_view done = chunk.substr(0, static_cast<std::size_t>(n));
            writtenEnd += n;
            if (const std::size_t lf = done.rfind('\n'); lf != std::string_view::npos)
                lineStart = writtenEnd - n + static_cast<std::int64_t>(lf) + 1;
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
    };

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<long long> chunkSize(1, maxChunk);
    std::string buffer;
    long long next = chunkSize(random);
    for (long long done = 1; done <= count; ++done) {
        const auto n = static_cast<std::int32_t>(highest + done);
        buffer += FormatLine(n, kMessageTypeKeywords[static_cast<std::size_t>(n) % kMessageTypeKeywords.size()].keyword,
                             "message " + std::to_string(n), StreamText2(n));
        while (static_cast<long long>(buffer.size()) >= next) {
            writeChunk(std::string_view(buffer).substr(0, static_cast<std::size_t>(next)));
            buffer.erase(0, static_cast<std::size_t>(next));
            next = chunkSize(random);
            // With a rate, the load is spread over time so that a reader meets it half written.
            if (rate > 0)
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(double(done) / rate)));
        }
    }
    writeChunk(buffer);
    const int error = lxprogram::WriteOut(std::to_string(count) + "\n");
    return error != 0 ? lxprogram::WriteError(kProgram, error) : 0;
}

// What follow was asked to do.
struct FollowOptions {
    std::string dir;
    bool fromStart = false;
    bool json = false;
    long long count = -1;         // stop after this many messages; -1: no limit
    double timeout = -1;          // stop after this many seconds; -1: never
    std::optional<int> answered;  // help or version was asked for and printed: the exit status
};

FollowOptions ParseFollowOptions(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError("follow needs DIR");
    FollowOptions options;
    options.dir = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--from-start")
            options.fromStart = true;
        else if (args[i] == "--json")
            options.json = true;
        else if (args[i] == "--count" && i + 1 < args.size())
            options.count = ParseNumber(args[++i], "count", 0, INT64_MAX);
        else if (args[i] == "--timeout" && i + 1 < args.size()) {
            const std::string text = args[++i];
            char* end = nullptr;
            options.timeout = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(options.timeout >= 0)) throw UsageError("invalid timeout: " + text);
            // Beyond about 30 years the deadline would not fit the clock's nanoseconds: no deadline then.
            if (options.timeout > 1e9) options.timeout = -1;
        } else if (IsHelp(args[i])) {
            options.answered = lxprogram::PrintHelp(kProgram, kUsage);
            break;
        } else if (args[i] == "--version") {
            options.answered = lxprogram::PrintVersion(kProgram);
            break;
        } else {
            throw UsageError("unknown option: " + args[i]);
        }
    }
    return options;
}

// Wakes follow on changes in the folder (appends, a file created, replaced or removed). Where inotify cannot be
// had, the wait's periodic check does all the work.
class FolderWatch {
public:
    explicit FolderWatch(std::string dir) : m_dir(std::move(dir)), m_inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_inotify.fd >= 0 && !Renew()) FailErrno("cannot watch " + m_dir);
    }

    int Descriptor() const { return m_inotify.fd; }

    // How long a wait lasts without news: a slow periodic check beside inotify covers file systems that report
    // nothing and a folder replaced as a whole; without inotify the check is all there is.
    timespec Period() const { return m_inotify.fd >= 0 ? timespec{1, 0} : timespec{0, 100 * 1000 * 1000}; }

    // Reads the pending events. True when the folder itself moved away or was removed.
    bool TakeEvents() {
        bool folderGone = false;
        alignas(struct inotify_event) char events[4096];
        ssize_t n;
        while ((n = read(m_inotify.fd, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) folderGone = true;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        return folderGone;
    }

    // Watches the folder that has the name now, once there is one. Watching the same folder again changes
    // nothing.
    bool Renew() { return m_inotify.fd < 0 || inotify_add_watch(m_inotify.fd, m_dir.c_str(), kFolderEvents) >= 0; }

private:
    static constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                                   IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
    std::string m_dir;
    Fd m_inotify;
};

// Prints the messages appended to the outgoing file as they come, until the count, the deadline, a stop signal
// or the output's reader ends it.
class Follower {
public:
    Follower(const FollowOptions& options, FolderWatch& watch)
        : m_options(options), m_path(FilePath(options.dir, kOutgoingName)), m_watch(watch) {}

    int Run() {
        for (bool first = true;; first = false) {
            if (CountReached()) return Finish(0);
            {
                // What the file holds at the start is read and printed before the deadline is looked at.
                std::optional<stopsignals::FirstLook> firstLook;
                if (first) firstLook.emplace();
                Look(first);
                // Everything read so far goes out before the wait.
                m_output.Flush();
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

    // One look at the file. The first one without --from-start starts behind the last complete line, so a line
    // being written now is printed once whole; every other prints the complete lines added since the last,
    // leaving the position behind the last line printed when it stops early. The file is open only while it
    // is read, and opening never blocks (a FIFO in its place).
    void Look(bool first) {
        Fd file(open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (file.fd < 0) {
            if (errno != ENOENT) FailErrno("cannot open " + m_path);
            return;
        }
        struct stat st {};
        if (fstat(file.fd, &st) != 0) FailErrno("cannot stat " + m_path);
        // Not a file of messages: treated as missing until a regular file takes its place.
        if (!S_ISREG(st.st_mode)) return;
        m_position.Adopt(file.fd, st);
        if (first && !m_options.fromStart) {
            LineReader lines(file.fd, m_position);
            while (lines.Next()) {
            }
        } else if (st.st_size > m_position.Reached()) {
            LineReader lines(file.fd, m_position);
            while (!CountReached() && !m_output.Failed() && !stopsignals::Interrupted()) {
                const ReadLine* line = lines.Next();
                if (!line) break;
                Print(line->text);
            }
        } else {
            return;
        }
        m_position.Record(file.fd);
    }

    void Print(std::string_view line) {
        const std::optional<Message> message = ParseLine(line);
        if (!message) return;
        m_line.clear();
        if (m_options.json) {
            m_line = ToJson(*message);
        } else {
            m_line = std::to_string(message->id) + '\t';
            m_line += KeywordOf(message->type);
            m_line += '\t';
            lxtext::AppendPlainText(m_line, message->text1);
            m_line += '\t';
            lxtext::AppendPlainText(m_line, message->text2);
        }
        m_line += '\n';
        if (m_output.Append(m_line)) ++m_printed;
    }

    // Waits for a change in the folder, the periodic check or a signal. False when the output's reader has
    // gone: standard output is polled asking for nothing, which reports POLLERR (a pipe) or POLLHUP (a socket,
    // a terminal) once its reader has gone, so an idle follower notices that too.
    bool WaitForChange() {
        const timespec period = m_watch.Period();
        struct pollfd fds[2] = {{m_watch.Descriptor(), POLLIN, 0}, {m_outputPolled ? STDOUT_FILENO : -1, 0, 0}};
        const int ready = stopsignals::Wait(fds, 2, &period);
        if (ready < 0 && errno != EINTR) FailErrno("cannot wait");
        if (fds[1].revents & (POLLERR | POLLHUP)) {
            m_output.ReaderLeft();
            return false;
        }
        // No standard output at all: nothing to watch; the first message fails to print and is reported.
        if (fds[1].revents & POLLNVAL) m_outputPolled = false;
        bool folderGone = ready == 0;
        if (fds[0].revents & POLLIN) folderGone = m_watch.TakeEvents() || folderGone;
        // The folder moved away or was removed: watch the one that has the name now (the periodic check
        // retries until there is one).
        if (folderGone) m_watch.Renew();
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
    FolderWatch& m_watch;
    lxtext::Output m_output{STDOUT_FILENO};
    // The component's own read position: it belongs to one file, checked by its identity, its first bytes and
    // the bytes before it, so a file replaced, truncated or written anew is read again from its start.
    ReadPosition m_position;
    bool m_outputPolled = true;
    long long m_printed = 0;
    std::string m_line;
};

int Follow(const std::vector<std::string>& args) {
    const FollowOptions options = ParseFollowOptions(args);
    if (options.answered) return *options.answered;
    FolderWatch watch(options.dir);
    if (!stopsignals::Install(options.timeout)) FailErrno("cannot set the timeout");
    // A reader gone is noticed by the failing write (or while idle, by the wait) instead.
    signal(SIGPIPE, SIG_IGN);
    return Follower(options, watch).Run();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A file-size limit is reported like any write failure, instead of the signal ending the program.
    signal(SIGXFSZ, SIG_IGN);
    // As a command, or among the options of follow and stream; never among send's texts.
    if (!args.empty() && IsHelp(args[0])) return lxprogram::PrintHelp(kProgram, kUsage);
    if (!args.empty() && args[0] == "--version") return lxprogram::PrintVersion(kProgram);
    if (args.empty()) return lxprogram::WrongUsage(kProgram, "a command is missing: send, follow or stream");
    const std::string command = args[0];
    args.erase(args.begin());
    try {
        if (command == "send") return Send(args);
        if (command == "follow") return Follow(args);
        if (command == "stream") return Stream(args);
        throw UsageError("unknown command: " + command);
    } catch (const UsageError& e) {
        return lxprogram::WrongUsage(kProgram, e.what());
    } catch (const Failure& e) {
        lxprogram::Error(kProgram, e.what());
        return 1;
    }
}
