// lxcomm-peer: the counterpart side of the message channel, for people and scripts. It appends messages to
// DIR/ToOrinServer.txt and follows DIR/FromOrinServer.txt. It uses nothing of the component: only the files.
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

#include "common/LineSplitter.h"
#include "common/Output.h"
#include "common/StopSignals.h"
#include "common/TextEscaping.h"
#include "peer/PeerLines.h"

namespace {

using namespace lxpeer;

constexpr const char* kIncomingName = "ToOrinServer.txt";    // what the component reads: the peer writes it
constexpr const char* kOutgoingName = "FromOrinServer.txt";  // what the component writes: the peer reads it
constexpr std::size_t kBlockBytes = 64 * 1024;

const char kUsage[] =
    "usage:\n"
    "  lxcomm-peer send DIR TYPE TEXT1 TEXT2\n"
    "      Appends one message to DIR/ToOrinServer.txt, numbered one above the highest Id in the file,\n"
    "      and prints its Id. TYPE is custom, intermediate, stop, progress, message or 1, 2, 4, 8, 16.\n"
    "  lxcomm-peer follow DIR [--from-start] [--json] [--count N] [--timeout S]\n"
    "      Prints the messages appended to DIR/FromOrinServer.txt: ID<TAB>KEYWORD<TAB>TEXT1<TAB>TEXT2\n"
    "      (control characters in texts as \\r, \\xHH..., a backslash as \\\\), or one JSON object a line.\n"
    "      Starts at the current end unless --from-start. Exit status 2 when\n"
    "      --timeout ends it before --count messages came; a --timeout over 1e9 seconds never does.\n"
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

// Walks the complete lines of `fd` from `offset` on, in blocks: calls `onLine` with each line (without its
// line feed) and its end offset. Lines over kMaxLineBytes are skipped. Returns the offset just after the
// last line feed, or `offset` when there was none.
template <class OnLine>
off_t ForEachCompleteLine(int fd, off_t offset, OnLine&& onLine) {
    lxtext::LineSplitter lines(kMaxLineBytes);
    std::vector<char> block(kBlockBytes);
    off_t at = offset;
    for (;;) {
        if (stopsignals::Interrupted()) break;  // the caller ends; what was read so far stays consistent
        const ssize_t n = pread(fd, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) FailErrno("cannot read");
        if (n == 0) break;
        at += n;
        lines.Feed(
            std::string_view(block.data(), static_cast<std::size_t>(n)),
            [&](std::string_view line, long long) { onLine(line, offset + static_cast<off_t>(lines.Consumed())); },
            [](long long) {});
    }
    return offset + static_cast<off_t>(lines.Consumed());
}

// The highest valid Id in the file, counting a last line without its line end too: once that line is ended
// it is a message like any other. `unterminated` tells whether there is such a line.
std::int32_t HighestId(int fd, const std::string& path, bool& unterminated) {
    std::int32_t highest = 0;
    const off_t end = ForEachCompleteLine(fd, 0, [&](std::string_view line, off_t) {
        if (const std::optional<Message> message = ParseLine(line); message && message->id > highest)
            highest = message->id;
    });
    struct stat st {};
    if (fstat(fd, &st) != 0) FailErrno("cannot stat " + path);
    unterminated = st.st_size > end;
    if (unterminated && st.st_size - end <= static_cast<off_t>(kMaxLineBytes)) {
        std::string tail(static_cast<std::size_t>(st.st_size - end), '\0');
        if (pread(fd, tail.data(), tail.size(), end) != static_cast<ssize_t>(tail.size()))
            FailErrno("cannot read " + path);
        if (const std::optional<Message> message = ParseLine(tail); message && message->id > highest)
            highest = message->id;
    }
    return highest;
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

// Appends one message with the next Id.
int Send(const std::vector<std::string>& args) {
    if (args.size() != 4) throw Failure("send needs DIR TYPE TEXT1 TEXT2");
    const std::optional<std::int32_t> type = ParseType(args[1]);
    if (!type) throw Failure("unknown type: " + args[1]);
    const std::string path = FilePath(args[0], kIncomingName);
    Fd file(OpenIncomingLocked(path));

    bool unterminated = false;
    const std::int32_t highest = HighestId(file.fd, path, unterminated);
    if (highest == INT32_MAX) throw Failure("the Ids in " + path + " have reached 2147483647");

    // A last line without its line end (a writer that died mid-line) would swallow this message: end it first.
    std::string data = unterminated ? "\r\n" : "";
    data += FormatLine(highest + 1, KeywordOf(*type), args[2], args[3]);
    // One write, so the component never sees a line in two pieces.
    const ssize_t written = write(file.fd, data.data(), data.size());
    if (written != static_cast<ssize_t>(data.size())) {
        if (written >= 0) errno = EIO;
        FailErrno("cannot write " + path);
    }
    if (close(std::exchange(file.fd, -1)) != 0) FailErrno("cannot close " + path);
    std::printf("%d\n", highest + 1);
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
    bool unterminated = false;
    const std::int32_t highest = HighestId(file.fd, path, unterminated);
    if (count > INT32_MAX - highest) throw Failure("the Ids would pass 2147483647");
    if (unterminated) WriteAll(file.fd, "\r\n", path);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<long long> chunkSize(1, maxChunk);
    std::string buffer;
    long long next = chunkSize(random);
    for (long long done = 1; done <= count; ++done) {
        const auto n = static_cast<std::int32_t>(highest + done);
        buffer += FormatLine(n, kTypes[static_cast<std::size_t>(n) % kTypes.size()].keyword,
                             "message " + std::to_string(n), StreamText2(n));
        while (static_cast<long long>(buffer.size()) >= next) {
            WriteAll(file.fd, std::string_view(buffer).substr(0, static_cast<std::size_t>(next)), path);
            buffer.erase(0, static_cast<std::size_t>(next));
            next = chunkSize(random);
            // With a rate, the load is spread over time so that a reader meets it half written.
            if (rate > 0)
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(double(done) / rate)));
        }
    }
    WriteAll(file.fd, buffer, path);
    std::printf("%lld\n", count);
    return 0;
}

using stopsignals::StopRequested;

// Where a follower stands in the file: the offset after the last line it consumed, and the file it belongs to.
struct FollowPosition {
    off_t offset = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;  // false until the file has been seen
};

// The offset is trusted while the file is the same one, no shorter, and has a line feed just before it;
// otherwise (replaced, truncated, rewritten) the follower starts again at the beginning of the file.
void Revalidate(int fd, const struct stat& st, FollowPosition& position) {
    bool valid =
        position.known && st.st_dev == position.device && st.st_ino == position.inode && st.st_size >= position.offset;
    if (valid && position.offset > 0) {
        char before = 0;
        valid = pread(fd, &before, 1, position.offset - 1) == 1 && before == '\n';
    }
    if (!valid) position.offset = 0;
    position.device = st.st_dev;
    position.inode = st.st_ino;
    position.known = true;
}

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
    // covers file systems that report nothing.
    Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.fd >= 0 &&
        inotify_add_watch(watch.fd, dir.c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE) < 0)
        FailErrno("cannot watch " + dir);

    if (!stopsignals::Install(timeout)) FailErrno("cannot set the timeout");
    signal(SIGXFSZ, SIG_IGN);  // a file-size limit on the output is reported like any write failure

    lxtext::Output output(STDOUT_FILENO);
    FollowPosition position;
    bool first = true;
    long long printed = 0;
    std::string out;
    // The end of a run: what is printed goes out, a failing output is reported.
    const auto finish = [&](int status) {
        output.Flush();
        if (output.Failed()) throw Failure("cannot write the standard output: " + output.Reason());
        return status;
    };
    for (;;) {
        if (count >= 0 && printed >= count) return finish(0);
        {  // the file is open only while it is read; opening never blocks (a FIFO in its place)
            Fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            if (file.fd >= 0 && fstat(file.fd, &st) != 0) FailErrno("cannot stat " + path);
            if (file.fd >= 0 && !S_ISREG(st.st_mode)) {
                // Not a file of messages: treated as missing until a regular file takes its place.
            } else if (file.fd >= 0) {
                if (first && !fromStart) {
                    // Start behind the last complete line, so a line being written now is printed once whole.
                    position.offset = ForEachCompleteLine(file.fd, 0, [](std::string_view, off_t) {});
                    position.device = st.st_dev;
                    position.inode = st.st_ino;
                    position.known = true;
                }
                Revalidate(file.fd, st, position);
                if (st.st_size > position.offset) {
                    position.offset = ForEachCompleteLine(file.fd, position.offset, [&](std::string_view line, off_t) {
                        if (count >= 0 && printed >= count) return;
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
                    });
                }
            } else if (errno != ENOENT) {
                FailErrno("cannot open " + path);
            }
        }
        first = false;
        // Everything read so far goes out before the wait.
        output.Flush();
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
        if (ready > 0) {
            char events[4096];
            while (read(watch.fd, events, sizeof events) > 0) {
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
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
