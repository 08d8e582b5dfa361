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
#include "common/StopSignals.h"
#include "common/TextEscaping.h"
#include "peer/PeerLines.h"

namespace {

using namespace lxpeer;

constexpr const char* kIncomingName = "ToOrinServer.txt";    // what the component reads: the peer writes it
constexpr const char* kOutgoingName = "FromOrinServer.txt";  // what the component writes: the peer reads it

const char kUsage[] =
    "usage:\n"
    "  lxcomm-peer send DIR TYPE TEXT1 TEXT2\n"
    "      Appends one message to DIR/ToOrinServer.txt, numbered one above the highest Id in the file,\n"
    "      and prints its Id. TYPE is custom, intermediate, stop, progress, message or 1, 2, 4, 8, 16.\n"
    "      A message line holds at most 1048576 bytes, line end included; a longer one is refused.\n"
    "      A last line left unfinished by a writer that died is made unreadable (its first byte becomes\n"
    "      '#') before the message is appended on a line of its own, so it never becomes a message.\n"
    "  lxcomm-peer follow DIR [--from-start] [--json] [--count N] [--timeout S]\n"
    "      Prints the messages appended to DIR/FromOrinServer.txt: ID<TAB>KEYWORD<TAB>TEXT1<TAB>TEXT2\n"
    "      (control characters in texts as \\r, \\xHH..., a backslash as \\\\), or one JSON object a line.\n"
    "      Starts at the current end unless --from-start. A file replaced, truncated or written anew (even\n"
    "      under the same inode) is read again from its start. What the file holds at the start is printed\n"
    "      even with --timeout 0. Exit status 2 when --timeout ends it before --count messages came;\n"
    "      a --timeout over 1e9 seconds never does.\n"
    "  lxcomm-peer stream DIR COUNT [--seed N] [--max-chunk BYTES] [--rate PER_SECOND]\n"
    "      Appends COUNT generated messages to DIR/ToOrinServer.txt in writes of random sizes that split\n"
    "      lines anywhere, as fast as it can or spread out at the given rate: a load for testing a reader.\n"
    "      Message n has the texts \"message n\" and \"payload n \u00FC\" followed by n % 40 letters 'x';\n"
    "      its type is the (n % 5)th of the five above, counted from 0.\n";

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
        throw Failure(std::string("invalid ") + what + ": " + copy);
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
    if (args.size() != 4) throw Failure("send needs DIR TYPE TEXT1 TEXT2");
    const std::optional<std::int32_t> type = ParseType(args[1]);
    if (!type) throw Failure("unknown type: " + args[1]);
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
    std::printf("%d\n", id);
    return 0;
}

// Generated load: message n's texts, as documented in the usage text.
std::string StreamText2(std::int32_t n) {
    return "payload " + std::to_string(n) + " \u00FC" + std::string(n % 40, 'x');
}

int Stream(const std::vector<std::string>& args) {
    if (args.size() < 2) throw Failure("stream needs DIR COUNT");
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
        else
            throw Failure("unknown option: " + args[i]);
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
    std::printf("%lld\n", count);
    return 0;
}

using stopsignals::StopRequested;

int Follow(const std::vector<std::string>& args) {
    if (args.empty()) throw Failure("follow needs DIR");
    bool fromStart = false, json = false;
    long long count = -1;
    double timeout = -1;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--from-start")
            fromStart = true;
        else if (args[i] == "--json")
            json = true;
        else if (args[i] == "--count" && i + 1 < args.size())
            count = ParseNumber(args[++i], "count", 0, INT64_MAX);
        else if (args[i] == "--timeout" && i + 1 < args.size()) {
            const std::string text = args[++i];
            char* end = nullptr;
            timeout = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(timeout >= 0)) throw Failure("invalid timeout: " + text);
            // Beyond about 30 years the deadline would not fit the clock's nanoseconds: no deadline then.
            if (timeout > 1e9) timeout = -1;
        } else
            throw Failure("unknown option: " + args[i]);
    }
    const std::string dir = args[0];
    const std::string path = FilePath(dir, kOutgoingName);

    // Wake on changes in the folder (appends, a file created, replaced or removed); a slow periodic check
    // covers file systems that report nothing, and a folder replaced as a whole.
    constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                            IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
    Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.fd >= 0 && inotify_add_watch(watch.fd, dir.c_str(), kFolderEvents) < 0) FailErrno("cannot watch " + dir);

    if (!stopsignals::Install(timeout)) FailErrno("cannot set the timeout");

    lxtext::Output output(STDOUT_FILENO);
    // The component's own read position: it belongs to one file, checked by its identity, its first bytes and
    // the bytes before it, so a file replaced, truncated or written anew is read again from its start.
    ReadPosition position;
    bool first = true;
    long long printed = 0;
    std::string out;
    // The end of a run: what is printed goes out, a failing output is reported.
    const auto finish = [&](int status) {
        output.Flush();
        if (output.Failed()) throw Failure("cannot write the standard output: " + output.Reason());
        return status;
    };
    const auto printLine = [&](std::string_view line) {
        const std::optional<Message> message = ParseLine(line);
        if (!message) return;
        out.clear();
        if (json) {
            out = ToJson(*message);
        } else {
            out = std::to_string(message->id) + '\t';
            out += KeywordOf(message->type);
            out += '\t';
            lxtext::AppendPlainText(out, message->text1);
            out += '\t';
            lxtext::AppendPlainText(out, message->text2);
        }
        out += '\n';
        if (output.Append(out)) ++printed;
    };
    for (;;) {
        if (count >= 0 && printed >= count) return finish(0);
        {
            // What the file holds at the start is read and printed before the deadline is looked at.
            std::optional<stopsignals::FirstLook> firstLook;
            if (first) firstLook.emplace();
            {  // the file is open only while it is read; opening never blocks (a FIFO in its place)
                Fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                struct stat st {};
                if (file.fd >= 0 && fstat(file.fd, &st) != 0) FailErrno("cannot stat " + path);
                if (file.fd >= 0 && !S_ISREG(st.st_mode)) {
                    // Not a file of messages: treated as missing until a regular file takes its place.
                } else if (file.fd >= 0) {
                    position.Adopt(file.fd, st);
                    if (first && !fromStart) {
                        // Start behind the last complete line, so a line being written now is printed once whole.
                        LineReader lines(file.fd, position);
                        while (lines.Next()) {
                        }
                        position.Record(file.fd);
                    } else if (st.st_size > position.Reached()) {
                        // Stopping early leaves the position behind the last line printed.
                        LineReader lines(file.fd, position);
                        while ((count < 0 || printed < count) && !stopsignals::Interrupted()) {
                            const ReadLine* line = lines.Next();
                            if (!line) break;
                            printLine(line->text);
                        }
                        position.Record(file.fd);
                    }
                } else if (errno != ENOENT) {
                    FailErrno("cannot open " + path);
                }
            }
            first = false;
            // Everything read so far goes out before the wait.
            output.Flush();
        }
        if (output.Failed()) return finish(1);
        if (count >= 0 && printed >= count) return finish(0);
        if (StopRequested()) return finish(0);
        if (stopsignals::DeadlinePassed()) return finish(count >= 0 ? 2 : 0);

        const struct timespec waitTime { watch.fd >= 0 ? 1 : 0, watch.fd >= 0 ? 0 : 100 * 1000 * 1000 };
        struct pollfd pfd {
            watch.fd, POLLIN, 0
        };
        const int ready = stopsignals::Wait(&pfd, watch.fd >= 0 ? 1 : 0, &waitTime);
        if (ready < 0 && errno != EINTR) FailErrno("cannot wait");
        bool folderGone = ready == 0;
        if (ready > 0) {
            alignas(struct inotify_event) char events[4096];
            ssize_t n;
            while ((n = read(watch.fd, events, sizeof events)) > 0) {
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                    if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) folderGone = true;
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
            }
        }
        // The folder moved away or was removed: watch the one that has the name now, once there is one (the
        // periodic check retries). Watching the same folder again changes nothing.
        if (folderGone && watch.fd >= 0) inotify_add_watch(watch.fd, dir.c_str(), kFolderEvents);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A file-size limit is reported like any write failure, instead of the signal ending the program.
    signal(SIGXFSZ, SIG_IGN);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 1 : 0;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    try {
        if (command == "send") return Send(args);
        if (command == "follow") return Follow(args);
        if (command == "stream") return Stream(args);
        throw Failure("unknown command: " + command);
    } catch (const Failure& e) {
        std::fprintf(stderr, "lxcomm-peer: %s\n", e.what());
        return 1;
    }
}
