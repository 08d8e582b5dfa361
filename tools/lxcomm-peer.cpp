// lxcomm-peer: the counterpart side of the message channel, for people and scripts. It appends messages to
// DIR/ToOrinServer.txt and follows DIR/FromOrinServer.txt. It never loads the component; it numbers, appends,
// reads and marks the message files with the component's own rules (CommunicationManager/messaging), and
// waits on the platform's file watch, as the component does.
//
//   lxcomm-peer [--verbose] send DIR TYPE TEXT1 TEXT2
//   lxcomm-peer [--verbose] follow DIR [--from-start] [--json] [--count N] [--timeout S] [--position FILE]
//   lxcomm-peer [--verbose] stream DIR COUNT [--seed N] [--max-chunk BYTES] [--rate PER_SECOND]
//   lxcomm-peer [--verbose] rotate DIR [--file to|from] [--keep N] [--if-larger SIZE]
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "CommunicationManager/messaging/FileLook.h"
#include "CommunicationManager/messaging/LineAppender.h"
#include "CommunicationManager/messaging/MessageFormat.h"
#include "CommunicationManager/messaging/Numbering.h"
#include "CommunicationManager/messaging/Rotation.h"
#include "CommunicationManager/messaging/TornLine.h"
#include "common/CommandLine.h"
#include "common/Output.h"
#include "common/Program.h"
#include "common/StopSignals.h"
#include "common/TextEscaping.h"
#include "peer/PeerLines.h"
#include "posix/FileWatch.h"
#include "posix/PosixFile.h"
#include "posix/Trace.h"

namespace {

using namespace lxpeer;

const char kProgram[] = "lxcomm-peer";

const char kUsage[] =
    "Usage: lxcomm-peer [--verbose] send DIR TYPE TEXT1 TEXT2\n"
    "  or:  lxcomm-peer [--verbose] follow DIR [OPTION]...\n"
    "  or:  lxcomm-peer [--verbose] stream DIR COUNT [OPTION]...\n"
    "  or:  lxcomm-peer [--verbose] rotate DIR [OPTION]...\n"
    "Play the counterpart: append messages to DIR/ToOrinServer.txt and follow\n"
    "DIR/FromOrinServer.txt.\n"
    "\n"
    "Commands:\n"
    "  send     append one message to DIR/ToOrinServer.txt, numbered one above the\n"
    "           highest Id in the file, and print its Id. TYPE is custom,\n"
    "           intermediate, stop, progress, message or 1, 2, 4, 8, 16. Its\n"
    "           options come before DIR: TEXT1 and TEXT2 are taken as they are.\n"
    "           A message line holds at most 1048576 bytes, line end included; a\n"
    "           longer one is refused. The line goes in whole with one write, and\n"
    "           no line another writer appended is touched. When it was glued onto\n"
    "           a line a writer left unfinished, that line is made unreadable (its\n"
    "           first byte becomes '#') and the message is appended again, whole.\n"
    "  follow   print the messages appended to DIR/FromOrinServer.txt:\n"
    "           ID<TAB>KEYWORD<TAB>TEXT1<TAB>TEXT2 (control characters in texts as\n"
    "           \\r, \\xHH, \\u009b..., a backslash as \\\\), or one JSON object a line.\n"
    "           A file replaced, truncated or written anew (even under the same\n"
    "           inode) is read again from its start. SIGINT and SIGTERM stop it\n"
    "           cleanly; so does its reader going away, quietly. Output always ends\n"
    "           after a whole line.\n"
    "  stream   append COUNT generated messages to DIR/ToOrinServer.txt in writes\n"
    "           of random sizes that split lines anywhere, as fast as it can or\n"
    "           spread out at the given rate: a load for testing a reader. Message\n"
    "           n has the texts \"message n\" and \"payload n \u00FC\" followed by n % 40\n"
    "           letters 'x'; its type is the (n % 5)th of the five above, from 0.\n"
    "  rotate   rename DIR/ToOrinServer.txt and DIR/FromOrinServer.txt aside\n"
    "           (NAME.1, older ones shifted, the oldest beyond --keep dropped) and\n"
    "           start new ones: the new ToOrinServer.txt holds a copy of the line\n"
    "           with the highest Id, so that numbering goes on above it; the new\n"
    "           FromOrinServer.txt is empty. A file behind a symbolic link is\n"
    "           rotated where the link leads. Run as root, it acts as the owner of\n"
    "           DIR (unless root owns DIR).\n"
    "\n"
    "Options of follow:\n"
    "  --from-start       start at the beginning of the file, not at its end\n"
    "  --json             print each message as one JSON object a line\n"
    "  --count N          stop after N messages\n"
    "  --timeout S        stop after S seconds; over 1e9: never. What the file\n"
    "                       holds at the start is printed even with --timeout 0\n"
    "  --position FILE    keep the read position in FILE and resume from it\n"
    "\n"
    "Options of stream:\n"
    "  --seed N           seed of the random write sizes\n"
    "  --max-chunk BYTES  the largest write (default 4096)\n"
    "  --rate PER_SECOND  messages a second (default: as fast as it can)\n"
    "\n"
    "Options of rotate:\n"
    "  --file to|from     only ToOrinServer.txt (to) or FromOrinServer.txt (from)\n"
    "  --keep N           keep N old files, at most 1000 (default 5)\n"
    "  --if-larger SIZE   only a file larger than SIZE bytes (suffixes k, M, G)\n"
    "\n"
    "Other options:\n"
    "  --verbose          name on standard error each line skipped and why, each\n"
    "                       change found in a followed file, each torn line marked\n"
    "                       and each fallback to the timer (as LX_TRACE=1 does)\n"
    "  -h, --help         display this help and exit\n"
    "  --version          output version information and exit\n"
    "\n"
    "Options and operands come in any order (send's options before DIR, --verbose\n"
    "before or after the command), -- ends the options, and a long option may be\n"
    "shortened while it stays unambiguous.\n"
    "\n"
    "Exit status:\n"
    "  0       done, or follow stopped as asked: --count reached, or --timeout\n"
    "          without --count\n"
    "  1       a failure: a file or the output that cannot be read or written\n"
    "  2       wrong usage, or follow's --timeout ended it before --count\n"
    "          messages came\n"
    "  128+N   follow ended by signal N after a clean shutdown: SIGINT (130) and\n"
    "          SIGTERM (143), or SIGPIPE (141) when its reader went away; it ends\n"
    "          by the signal itself, as a shell expects\n";

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using lxprogram::UsageError;

// The options every command takes, before or after it: they close each command's table, in this order.
constexpr lxprogram::Option kCommonOptions[] = {{"verbose"}, {"help", false, 'h'}, {"version"}};
enum CommonOption { kVerbose, kHelp, kVersion };

// A command's options, then the common ones.
std::vector<lxprogram::Option> OptionsOf(std::initializer_list<lxprogram::Option> own) {
    std::vector<lxprogram::Option> options(own);
    options.insert(options.end(), std::begin(kCommonOptions), std::end(kCommonOptions));
    return options;
}

// What a command was given: its operands, or the status of --help or --version answered.
struct CommandArguments {
    std::vector<std::string> operands;
    std::optional<int> answered;
};

// Reads `args` (the command first) by the command's table `options` (OptionsOf). `handle(index, value)` takes
// each of the command's own options; the common ones are served here.
template <class Handler>
CommandArguments ReadCommand(const std::vector<std::string>& args, const std::vector<lxprogram::Option>& options,
                             Handler&& handle) {
    const std::size_t own = options.size() - std::size(kCommonOptions);
    CommandArguments read;
    // send's texts may begin with '-': its options end at DIR.
    const bool optionsFirst = args[0] == "send";
    read.operands = lxprogram::ReadOptions(args, options, optionsFirst, [&](std::size_t index, const char* value) {
                        if (index < own) {
                            handle(index, value);
                            return true;
                        }
                        switch (index - own) {
                            case kVerbose: SetTraceEnabled(true); return true;
                            case kHelp: read.answered = lxprogram::PrintHelp(kProgram, kUsage); return false;
                            default: read.answered = lxprogram::PrintVersion(kProgram); return false;
                        }
                    }).operands;
    return read;
}

// No operand beyond the `count` a command takes.
void CheckOperandCount(const std::vector<std::string>& operands, std::size_t count) {
    if (operands.size() > count) throw UsageError("too many arguments: " + operands[count]);
}

[[noreturn]] void FailWith(int error, const std::string& what) { throw Failure(what + ": " + std::strerror(error)); }
[[noreturn]] void FailErrno(const std::string& what) { FailWith(errno, what); }

long long ParseNumber(std::string_view text, const char* what, long long minimum, long long maximum) {
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0' || errno == ERANGE || value < minimum || value > maximum)
        throw UsageError(std::string("invalid ") + what + ": " + copy);
    return value;
}

// DIR, the first argument of every command, once its options are read (--help among them answers first).
// Empty, it would name the files of the root folder.
void CheckDir(const std::vector<std::string>& args) {
    if (args[0].empty()) throw UsageError("DIR is empty");
}

// DIR/NAME.txt
std::string FilePath(const std::string& dir, std::string_view name) {
    return dir + "/" + std::string(name) + "." + std::string(kMessageFileExtension);
}

double CalendarNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The incoming file opened for appending (created), with the peers' exclusive flock on it for the caller's
// read-then-append: the peer's writers wait for each other, so two never pick the same Id, and one that
// waited while a rotation renamed the file goes to the new one. The component takes no lock and is
// unaffected by it; so are writers that are not ours, whose lines are safe anyway.
UniqueFd OpenIncomingLocked(const std::string& path) {
    try {
        return OpenMessageFileLocked(path, true);
    } catch (const std::system_error& e) {
        throw Failure(e.what());
    }
}

// A descriptor to read the incoming file through, which the appending one, write-only, cannot.
UniqueFd OpenIncomingToRead(const std::string& path) {
    UniqueFd reader = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!reader) FailErrno("cannot read " + path);
    return reader;
}

// The limit every reader applies: a longer line would never arrive.
void CheckLineLength(const std::string& line) {
    if (line.size() > kMaxMessageLineBytes)
        throw Failure("the message is too long: a message line holds at most " + std::to_string(kMaxMessageLineBytes) +
                      " bytes, line end included");
}

// Appends one message with the next Id.
int Send(const std::vector<std::string>& command) {
    const CommandArguments read = ReadCommand(command, OptionsOf({}), [](std::size_t, const char*) {});
    if (read.answered) return *read.answered;
    const std::vector<std::string>& args = read.operands;
    if (args.size() != 4) throw UsageError("send needs DIR TYPE TEXT1 TEXT2");
    CheckDir(args);
    const std::optional<std::int32_t> type = ParseType(args[1]);
    if (!type) throw UsageError("unknown type: " + args[1]);
    std::string line;
    // Refused before the file is even created when it is too long with the shortest Id.
    AppendMessageLine(line, 1, *type, args[2], args[3]);
    CheckLineLength(line);
    const std::string path = FilePath(args[0], kIncomingFileName);
    UniqueFd file = OpenIncomingLocked(path);
    const UniqueFd reader = OpenIncomingToRead(path);
    Numbering numbering = ReadNumbering(reader.Get());
    if (numbering.highest == INT32_MAX) throw Failure("the Ids in " + path + " have reached 2147483647");
    const std::int32_t id = numbering.highest + 1;
    line.clear();
    AppendMessageLine(line, id, *type, args[2], args[3]);
    CheckLineLength(line);
    LineAppender appender(CalendarNow);
    if (const int error = appender.Append(file.Get(), path, line)) FailWith(error, "cannot write " + path);
    // The line follows what was read: the numbering goes on behind it. Anything else came between (a
    // writer that is not ours): the next send reads on from where this one did.
    // Where the line ended is read from the file by the appender: an offset may lag behind a server's append.
    const std::int64_t end = appender.LastLineEnd();
    if (end >= 0 && end - static_cast<std::int64_t>(line.size()) == numbering.end) numbering = {id, end};
    RecordNumbering(reader.Get(), numbering);
    if (!file.Close()) FailErrno("cannot close " + path);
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

int Stream(const std::vector<std::string>& command) {
    unsigned long long seed = std::random_device{}();
    long long maxChunk = 4096;
    long long rate = 0;
    const CommandArguments read = ReadCommand(command, OptionsOf({{"seed", true}, {"max-chunk", true}, {"rate", true}}),
                                              [&](std::size_t option, const char* value) {
                                                  if (option == 0) seed = ParseNumber(value, "seed", 0, INT64_MAX);
                                                  if (option == 1)
                                                      maxChunk = ParseNumber(value, "chunk size", 1, 1 << 24);
                                                  if (option == 2) rate = ParseNumber(value, "rate", 0, INT32_MAX);
                                              });
    if (read.answered) return *read.answered;
    const std::vector<std::string>& args = read.operands;
    if (args.size() < 2) throw UsageError("stream needs DIR COUNT");
    CheckOperandCount(args, 2);
    const long long count = ParseNumber(args[1], "COUNT", 0, INT32_MAX);
    CheckDir(args);
    const std::string path = FilePath(args[0], kIncomingFileName);
    // Locked for the whole run, so that a concurrent send neither reuses an Id nor lands inside a split line.
    UniqueFd file = OpenIncomingLocked(path);
    const std::int32_t highest = ReadNumbering(OpenIncomingToRead(path).Get()).highest;
    if (count > INT32_MAX - highest) throw Failure("the Ids would pass 2147483647");
    const auto line = [&](long long done) {
        const auto n = static_cast<std::int32_t>(highest + done);
        std::string made;
        AppendMessageLine(made, n, kMessageKeywords[static_cast<std::size_t>(n) % kMessageKeywords.size()].type,
                          "message " + std::to_string(n), StreamText2(n));
        return made;
    };
    // The first line goes in whole, by the appender's rules, so that whatever the file ends with cannot take
    // it; the rest in pieces.
    if (count > 0) {
        LineAppender appender(CalendarNow);
        if (const int error = appender.Append(file.Get(), path, line(1))) FailWith(error, "cannot write " + path);
    }
    // Where the line being written starts: when a write fails, what went in of it is made unreadable.
    std::int64_t lineStart = ::lseek(file.Get(), 0, SEEK_CUR);
    std::int64_t writtenEnd = lineStart;
    const auto writeChunk = [&](std::string_view chunk) {
        while (!chunk.empty()) {
            const ssize_t n = write(file.Get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : EIO;
                // Marked through a descriptor of its own, never appending, which reads the mark back.
                if (writtenEnd > lineStart) {
                    UniqueFd mender = OpenFile(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                    if (!mender) mender = OpenFile(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (mender && !MarkLineUnreadable(mender.Get(), lineStart) && TraceEnabled())
                        TraceLine(path + ": byte " + std::to_string(lineStart) + ": could not mark the part left");
                }
                FailWith(error, "cannot write " + path);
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
    for (long long done = 2; done <= count; ++done) {
        buffer += line(done);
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

// A size in bytes, with a suffix k, M or G for powers of 1024.
std::int64_t ParseSize(const std::string& text) {
    std::string digits = text;
    std::int64_t unit = 1;
    if (!digits.empty()) {
        const std::string_view units = "kMG";
        if (const std::size_t at = units.find(digits.back()); at != std::string_view::npos) {
            unit = std::int64_t{1} << (10 * (at + 1));
            digits.pop_back();
        }
    }
    try {
        return ParseNumber(digits.empty() ? text : digits, "size", 0, INT64_MAX / unit) * unit;
    } catch (const UsageError&) {
        throw UsageError("invalid size: " + text);  // named as given, suffix and all
    }
}

// Run as root (a system timer), rotate acts as the folder's owner: names in a folder that its owner controls
// must not lead root to rename or create files elsewhere.
void ActAsOwnerOf(const std::string& dir) {
    if (::geteuid() != 0) return;
    struct stat status {};
    // A folder that is not there has nothing to rotate, whoever asks.
    if (::stat(dir.c_str(), &status) != 0 || status.st_uid == 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(status.st_gid, status.st_gid, status.st_gid) != 0 ||
        ::setresuid(status.st_uid, status.st_uid, status.st_uid) != 0)
        FailWith(errno, "cannot act as the owner of " + dir);
}

// Rotates the message files, numbering going on across.
int Rotate(const std::vector<std::string>& command) {
    bool to = true, from = true;
    RotationOptions options;
    const CommandArguments read = ReadCommand(
        command, OptionsOf({{"file", true}, {"keep", true}, {"if-larger", true}}),
        [&](std::size_t option, const char* value) {
            if (option == 0) {
                const std::string which = value;
                if (which != "to" && which != "from") throw UsageError("--file takes to or from, not " + which);
                to = which == "to";
                from = !to;
            }
            if (option == 1)
                options.keep = static_cast<int>(ParseNumber(value, "count of files to keep", 1, kRotatedNamesLooked));
            if (option == 2) options.ifLarger = ParseSize(value);
        });
    if (read.answered) return *read.answered;
    const std::vector<std::string>& args = read.operands;
    if (args.empty()) throw UsageError("rotate needs DIR");
    CheckOperandCount(args, 1);
    CheckDir(args);
    ActAsOwnerOf(args[0]);
    std::string printed;
    for (const auto& [chosen, name, carry] :
         {std::tuple{to, kIncomingFileName, true}, std::tuple{from, kOutgoingFileName, false}}) {
        if (!chosen) continue;
        const std::string path = FilePath(args[0], name);
        options.carryHighest = carry;
        try {
            if (const std::optional<std::string> rotated = RotateMessageFile(path, options))
                printed += "rotated " + *rotated + " to " + *rotated + ".1\n";
        } catch (const std::system_error& e) {
            throw Failure(e.what());
        }
    }
    const int error = lxprogram::WriteOut(printed);
    return error != 0 ? lxprogram::WriteError(kProgram, error) : 0;
}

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
    const CommandArguments read = ReadCommand(
        command, OptionsOf({{"from-start"}, {"json"}, {"count", true}, {"timeout", true}, {"position", true}}),
        [&](std::size_t option, const char* value) {
            if (option == 0) options.fromStart = true;
            if (option == 1) options.json = true;
            if (option == 2) options.count = ParseNumber(value, "count", 0, INT64_MAX);
            if (option == 3) {
                const std::string text = value;
                char* end = nullptr;
                options.timeout = std::strtod(text.c_str(), &end);
                if (text.empty() || *end != '\0' || !(options.timeout >= 0))
                    throw UsageError("invalid timeout: " + text);
                // Beyond about 30 years the deadline would not fit the clock's nanoseconds: no deadline then.
                if (options.timeout > 1e9) options.timeout = -1;
            }
            if (option == 4) {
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

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit is reported like any write failure, instead of the signal ending the program.
    signal(SIGXFSZ, SIG_IGN);
    try {
        // The common options before the command; the command and what follows it go to the command, which
        // takes them too.
        std::optional<int> answered;
        std::vector<std::string> args =
            lxprogram::ReadOptions(std::vector<std::string>(argv, argv + argc), kCommonOptions, true,
                                   [&](std::size_t index, const char*) {
                                       if (index == kVerbose) SetTraceEnabled(true);
                                       if (index == kHelp) answered = lxprogram::PrintHelp(kProgram, kUsage);
                                       if (index == kVersion) answered = lxprogram::PrintVersion(kProgram);
                                       return !answered;
                                   })
                .operands;
        if (answered) return *answered;
        if (args.empty()) throw UsageError("a command is missing: send, follow, stream or rotate");
        const std::string& command = args[0];
        if (command == "send") return Send(args);
        if (command == "follow") return Follow(args);
        if (command == "stream") return Stream(args);
        if (command == "rotate") return Rotate(args);
        throw UsageError("unknown command: " + command);
    } catch (const UsageError& e) {
        return lxprogram::WrongUsage(kProgram, e.what());
    } catch (const Failure& e) {
        lxprogram::Error(kProgram, e.what());
        return 1;
    }
}
