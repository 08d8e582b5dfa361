// lxcomm-host: a host process for the component. It loads the module through its exports, connects a new
// component object to a small container whose project lies in DIR, prints every incoming message, posts
// every line of standard input, and reads the incoming file whenever the component's wait handle wakes it
// (or polls, where the component has none) until it is told to stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CommunicationManager/LXCommunicationManager.h"
#include "common/CommandLine.h"
#include "common/LineSplitter.h"
#include "common/Output.h"
#include "common/Program.h"
#include "common/StopSignals.h"
#include "container/SimpleContainer.h"
#include "host/ComponentModule.h"
#include "host/HostFailure.h"
#include "host/ManagerCalls.h"
#include "host/PrintingSink.h"
#include "host/TypeLibrary.h"
#include "kap/KapComPtr.h"
#include "kap/KapShutdownCaller.h"
#include "posix/PosixFile.h"
#include "posix/Trace.h"

namespace {

const char kProgram[] = "lxcomm-host";

const char kUsage[] =
    "Usage: lxcomm-host DIR [OPTION]...\n"
    "Run the component with its message files in DIR: print each incoming message,\n"
    "post each input line.\n"
    "\n"
    "DIR/ToOrinServer.txt is read and DIR/FromOrinServer.txt is written. Each\n"
    "incoming message is printed as KEYWORD<TAB>TEXT1<TAB>TEXT2, control characters\n"
    "in the texts shown as \\r, \\n, \\t or \\xHH (C1 controls as \\u0080 to \\u009f) and\n"
    "a backslash as \\\\. Each line of standard input, TYPE<TAB>TEXT1<TAB>TEXT2 (TYPE\n"
    "a keyword or a number), is posted; a line longer than 1 MiB, or one whose\n"
    "message line would be (a message line holds at most 1048576 bytes, line end\n"
    "included), is refused with a warning naming its number, and the next lines are\n"
    "posted.\n"
    "\n"
    "Options:\n"
    "  --module PATH     the module to load (default: the one built or installed\n"
    "                      with this program)\n"
    "  --progid NAME     find the module and class through the registry store\n"
    "                      instead\n"
    "  --via com|xpcom   create through DllGetClassObject (com, the default) or\n"
    "                      NSGetModule (xpcom)\n"
    "  --dispatch        make every call by name through IDispatch\n"
    "  --json            print each message as one JSON object a line, with its Id:\n"
    "                      {\"id\":3,\"type\":8,\"keyword\":\"progress\",\"text1\":\"...\",\n"
    "                      \"text2\":\"...\"}\n"
    "  --interval MS     poll every MS milliseconds (default 200) where the\n"
    "                      component gives no wait handle; where it does, the host\n"
    "                      sleeps until the incoming file changes\n"
    "  --after ID        hear only the messages above ID, the history first: a host\n"
    "                      that keeps the last Id it printed resumes after it,\n"
    "                      hearing nothing twice\n"
    "  --count N         stop after N messages\n"
    "  --timeout S       stop after S seconds; over 1e9: never. What the incoming\n"
    "                      file holds at the start is printed first, even with\n"
    "                      --timeout 0\n"
    "  --stop-at-eof     stop once standard input has ended and all of it is posted\n"
    "  --verbose         name on standard error each line skipped and why, each\n"
    "                      change found in the incoming file, each torn line marked\n"
    "                      and each fallback to the timer (as LX_TRACE=1)\n"
    "  -h, --help        display this help and exit\n"
    "  --version         output version information and exit\n"
    "\n"
    "Options and DIR come in any order, -- ends the options, and a long option may\n"
    "be shortened while it stays unambiguous.\n"
    "\n"
    "SIGINT and SIGTERM stop it cleanly; so does its reader going away, quietly.\n"
    "Output always ends after a whole line.\n"
    "\n"
    "Exit status:\n"
    "  0       it stopped as asked: --count reached, end of input with\n"
    "          --stop-at-eof, or --timeout without --count\n"
    "  1       a call failed (its HRESULT and description are printed on standard\n"
    "          error) or the output could not be written\n"
    "  2       wrong usage, or --timeout ended it before --count messages came\n"
    "  128+N   ended by signal N after a clean shutdown: SIGINT (130) and SIGTERM\n"
    "          (143), or SIGPIPE (141) when its reader went away; the host ends by\n"
    "          the signal itself, as a shell expects\n";

// The longest --timeout kept as a deadline; longer ones (infinity too) mean none.
constexpr double kLongestTimeoutSeconds = 1e9;

using lxprogram::ParseNumber;
using lxprogram::UsageError;

struct Options {
    std::string dir;
    std::string modulePath;
    std::string progId;
    CreationRoad road = CreationRoad::ClassObject;
    bool dispatch = false;
    OutputForm form = OutputForm::Plain;
    long long intervalMs = 200;
    long long count = -1;
    double timeoutSeconds = -1;
    bool stopAtEof = false;
    std::optional<LONG> after;  // the sink resumes after this Id (AdviseAfter)
};

// The options in the order of the help, which is the order an ambiguous abbreviation lists them in.
enum OptionIndex {
    kModule,
    kProgId,
    kVia,
    kDispatch,
    kJson,
    kInterval,
    kAfter,
    kCount,
    kTimeout,
    kStopAtEof,
    kVerbose,
    kHelp,
    kVersion
};
constexpr lxprogram::Option kOptions[] = {
    {"module", true},   {"progid", true},     {"via", true},   {"dispatch"},      {"json"},
    {"interval", true}, {"after", true},      {"count", true}, {"timeout", true}, {"stop-at-eof"},
    {"verbose"},        {"help", false, 'h'}, {"version"},
};

// The options read, or the status of --help or --version answered.
struct ReadOptions {
    Options options;
    std::optional<int> answered;
};

ReadOptions ParseOptions(int argc, char** argv) {
    ReadOptions read;
    Options& options = read.options;
    const std::vector<std::string> operands =
        lxprogram::ReadOptions(std::vector<std::string>(argv, argv + argc), kOptions, false,
                               [&](std::size_t index, const char* given) {
                                   const std::string value = given ? given : "";
                                   // A module path or program identifier left empty would mean the default
                                   // module.
                                   const auto name = [&](const char* option) {
                                       if (value.empty()) throw UsageError(std::string(option) + " is empty");
                                       return value;
                                   };
                                   switch (index) {
                                       case kModule: options.modulePath = name("--module"); break;
                                       case kProgId: options.progId = name("--progid"); break;
                                       case kVia:
                                           if (value == "com")
                                               options.road = CreationRoad::ClassObject;
                                           else if (value == "xpcom")
                                               options.road = CreationRoad::XpcomModule;
                                           else
                                               throw UsageError("--via takes com or xpcom, not " + value);
                                           break;
                                       case kDispatch: options.dispatch = true; break;
                                       case kJson: options.form = OutputForm::Json; break;
                                       case kInterval:
                                           options.intervalMs = ParseNumber(value, "interval", 1, 3600 * 1000);
                                           break;
                                       case kAfter:
                                           options.after = static_cast<LONG>(ParseNumber(value, "Id", 0, INT32_MAX));
                                           break;
                                       case kCount: options.count = ParseNumber(value, "count", 0, INT64_MAX); break;
                                       case kTimeout: {
                                           char* end = nullptr;
                                           options.timeoutSeconds = std::strtod(value.c_str(), &end);
                                           if (value.empty() || *end != '\0' || !(options.timeoutSeconds >= 0))
                                               throw UsageError("invalid timeout: " + value);
                                           // Beyond about 30 years the deadline would not fit the clock's
                                           // nanoseconds: no deadline then.
                                           if (options.timeoutSeconds > kLongestTimeoutSeconds)
                                               options.timeoutSeconds = -1;
                                           break;
                                       }
                                       case kStopAtEof: options.stopAtEof = true; break;
                                       case kVerbose: SetTraceEnabled(true); break;
                                       case kHelp: read.answered = lxprogram::PrintHelp(kProgram, kUsage); return false;
                                       default: read.answered = lxprogram::PrintVersion(kProgram); return false;
                                   }
                                   return true;
                               })
            .operands;
    if (read.answered) return read;
    if (operands.empty()) throw UsageError("DIR is missing");
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (operands[i].empty()) throw UsageError("DIR is empty");
        if (i > 0) throw UsageError("more than one DIR: " + operands[i]);
    }
    options.dir = operands[0];
    if (!options.modulePath.empty() && !options.progId.empty())
        throw UsageError("--module and --progid exclude each other");
    return read;
}

// The module built beside this program, or installed with it (relative paths from this program's folder).
std::string DefaultModulePath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return LX_HOST_MODULE_BUILD_PATH;
    const std::filesystem::path folder = self.parent_path();
    for (const char* relative : {LX_HOST_MODULE_RELATIVE_BUILD, LX_HOST_MODULE_RELATIVE_INSTALL}) {
        const std::filesystem::path candidate = (folder / relative).lexically_normal();
        if (std::filesystem::exists(candidate, error)) return candidate.string();
    }
    return LX_HOST_MODULE_BUILD_PATH;
}

std::optional<LONG> TypeFromName(std::string_view name) {
    if (const std::int32_t type = MessageTypeFromKeyword(name)) return static_cast<LONG>(type);
    const std::string text(name);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<LONG>(value);
}

struct InputMessage {
    LONG type;
    std::string text1;
    std::string text2;
};

// TYPE<TAB>TEXT1<TAB>TEXT2; missing texts are empty, a carriage return before the line end is dropped.
// nullopt for a line whose TYPE is neither a keyword nor a number.
std::optional<InputMessage> ParseInputLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t firstTab = line.find('\t');
    const std::optional<LONG> type = TypeFromName(line.substr(0, firstTab));
    if (!type) return std::nullopt;
    InputMessage message{*type, {}, {}};
    if (firstTab != std::string_view::npos) {
        const std::string_view rest = line.substr(firstTab + 1);
        const std::size_t secondTab = rest.find('\t');
        message.text1 = rest.substr(0, secondTab);
        if (secondTab != std::string_view::npos) message.text2 = rest.substr(secondTab + 1);
    }
    return message;
}

using stopsignals::StopRequested;

// One component object connected to a container with its project in DIR, with the host's sink registered.
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Unreported clean-up after a failure; Close has normally done all of it.
    ~Session() {
        try {
            if (m_cookie) m_calls->Unadvise(*m_cookie);
        } catch (const HostFailure&) {
        }
        if (m_connected) m_consumer->OnDisconnect(m_consumed.Get());
    }

    void Open(ComponentModule& module, REFCLSID clsid, const Options& options, PrintingSink& sink) {
        IUnknown* object = nullptr;
        if (options.dispatch) {
            m_dispatch = KapComPtr<IDispatch>::Attach(
                static_cast<IDispatch*>(module.Create(options.road, clsid, IID_IDispatch)));
            m_calls = MakeDispatchCalls(m_dispatch.Get());
            object = m_dispatch.Get();
        } else {
            m_manager = KapComPtr<ILXCommunicationManager>::Attach(
                static_cast<ILXCommunicationManager*>(module.Create(options.road, clsid, IID_ILXCommunicationManager)));
            m_calls = MakeDirectCalls(m_manager.Get());
            object = m_manager.Get();
        }

        CheckCall(LXCreateSimpleContainerRoot(options.dir + "/lxcomm-host.lxproj", m_root.Out()),
                  "LXCreateSimpleContainerRoot");
        CheckCall(m_root.As(&m_consumed), "QueryInterface(ILXContainerRootConsumed)");
        CheckCall(object->QueryInterface(IID_ILXContainerRootConsumerServer, m_consumer.OutObject()),
                  "QueryInterface(ILXContainerRootConsumerServer)");
        CheckCall(m_consumer->OnConnect(m_consumed.Get()), "OnConnect");
        m_connected = true;
        m_cookie = options.after ? m_calls->AdviseAfter(&sink, *options.after) : m_calls->Advise(&sink);
    }

    ManagerCalls& Calls() { return *m_calls; }

    // Removes the sink and disconnects, reporting failures; then drops every reference.
    void Close() {
        if (const std::optional<LONG> cookie = std::exchange(m_cookie, std::nullopt)) m_calls->Unadvise(*cookie);
        if (std::exchange(m_connected, false)) {
            CheckCall(m_consumer->OnDisconnect(m_consumed.Get()), "OnDisconnect");
        }
        m_calls.reset();
        m_consumer.Reset();
        m_consumed.Reset();
        m_root.Reset();
        m_dispatch.Reset();
        m_manager.Reset();
    }

private:
    KapComPtr<ILXCommunicationManager> m_manager;
    KapComPtr<IDispatch> m_dispatch;
    std::unique_ptr<ManagerCalls> m_calls;
    KapComPtr<ILXContainerRootServer> m_root;
    KapComPtr<ILXContainerRootConsumed> m_consumed;
    KapComPtr<ILXContainerRootConsumerServer> m_consumer;
    bool m_connected = false;
    std::optional<LONG> m_cookie;
};

enum class StopReason { Signal, Count, Timeout, EndOfInput, OutputFailed };

// Why the incoming file cannot be read, or "" when it is missing or readable. The component treats such a
// file as missing, so the host is the one to say why nothing arrives.
std::string UnreadableReason(const std::string& path) {
    const UniqueFd file = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!file) return errno == ENOENT ? "" : std::strerror(errno);
    struct stat st {};
    if (fstat(file.Get(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    return "";
}

// Warns once on standard error while the incoming file exists but cannot be read; again only after it
// could be read in between, or when the reason changes. Only a read that delivered nothing has it looked at:
// one that delivered a message read the file, so a message costs no second open of it.
class IncomingFileCheck {
public:
    explicit IncomingFileCheck(std::string path) : m_path(std::move(path)) {}
    void operator()() {
        std::string reason = UnreadableReason(m_path);
        if (!reason.empty() && reason != m_warned)
            lxprogram::Error(kProgram, "warning: cannot read " + m_path + ": " + reason + "; polling goes on");
        m_warned = std::move(reason);
    }
    // The file was read just now: the next failure is warned of again.
    void Readable() { m_warned.clear(); }

private:
    std::string m_path;
    std::string m_warned;
};

// Reads the incoming file when the component's wait handle wakes (or, without one, every interval) and posts
// standard input until a stop condition holds. Output is flushed at the top of every turn: after each read
// and before each wait.
StopReason RunLoop(Session& session, const Options& options, const PrintingSink& sink, lxtext::Output& out,
                   std::optional<stopsignals::FirstLook>& firstLook) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    auto nextPoll = Clock::now();
    bool inputOpen = true;
    bool outputPolled = true;
    lxtext::LineSplitter input;
    IncomingFileCheck checkIncoming(options.dir + "/ToOrinServer.txt");

    const auto postLine = [&](std::string_view line, long long number) {
        if (line.empty() || line == "\r") return;
        if (const std::optional<InputMessage> message = ParseInputLine(line)) {
            try {
                session.Calls().WriteMessage(message->type, message->text1, message->text2);
            } catch (const HostFailure& failure) {
                // A message whose line (Id and keyword added) would pass the readers' limit is refused and
                // nothing is written: like an over-long input line, it is named and the next lines go on.
                if (failure.hr != E_INVALIDARG) throw;
                lxprogram::Error(kProgram, "input line " + std::to_string(number) + " ignored: " + failure.description);
            }
        } else
            lxprogram::Error(kProgram, "input line " + std::to_string(number) +
                                           " ignored: its type is neither a keyword nor a number");
    };
    const auto refuseLine = [](long long number) {
        lxprogram::Error(kProgram, "input line " + std::to_string(number) + " ignored: it is longer than 1 MiB (" +
                                       std::to_string(lxtext::LineSplitter::kMaxLineBytes) + " bytes)");
    };

    // The handle is asked for before the first read, so nothing appended after that read goes unnoticed.
    const std::optional<int> handle = session.Calls().WaitHandle();
    const auto readIncoming = [&] {
        const long long heard = sink.Heard();
        if (handle)
            session.Calls().ProcessIncomingMessagesNow();
        else
            session.Calls().ProcessIncomingMessages();
        out.Flush();  // what was read goes out before the file is looked at for the warning
        if (sink.Heard() == heard)
            checkIncoming();
        else
            checkIncoming.Readable();
    };

    // The first read ends the first look (see RunHost) once what it read is printed.
    readIncoming();
    out.Flush();
    firstLook.reset();
    nextPoll += interval;
    for (;;) {
        out.Flush();
        if (out.Failed()) return StopReason::OutputFailed;
        if (sink.LimitReached()) return StopReason::Count;
        if (StopRequested()) return StopReason::Signal;
        if (stopsignals::DeadlinePassed()) return StopReason::Timeout;
        auto now = Clock::now();
        if (!handle && now >= nextPoll) {
            readIncoming();
            nextPoll = std::max(nextPoll + interval, now);
            continue;  // the poll may have reached the count
        }

        const auto wait = std::chrono::ceil<std::chrono::microseconds>(nextPoll - now);
        const struct timespec waitTime {
            static_cast<time_t>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000) * 1000
        };
        // The handle first (a negative descriptor is passed over); standard output, asking for nothing, which
        // reports POLLERR (a pipe) or POLLHUP (a socket, a terminal) once its reader has gone, so an idle host
        // notices that too; standard input while it is open.
        struct pollfd fds[3] = {
            {handle ? *handle : -1, POLLIN, 0}, {outputPolled ? STDOUT_FILENO : -1, 0, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = stopsignals::Wait(fds, inputOpen ? 3 : 2, handle ? nullptr : &waitTime);
        if (ready < 0 && errno != EINTR) throw HostFailure("Waiting", E_FAIL, std::strerror(errno));
        if (ready <= 0) continue;
        if (fds[0].revents & (POLLNVAL | POLLERR))
            throw HostFailure("Waiting", E_FAIL, "The component's wait handle is not a valid descriptor.");
        if (fds[1].revents & (POLLERR | POLLHUP)) {
            out.ReaderLeft();
            continue;
        }
        // No standard output at all: nothing to watch; the first message fails to print and is reported.
        if (fds[1].revents & POLLNVAL) outputPolled = false;
        if (fds[0].revents & POLLIN) readIncoming();  // the read may have reached the count: looked at above
        struct pollfd& pfd = fds[2];
        if (!inputOpen || !pfd.revents) continue;
        if (pfd.revents & POLLNVAL) {  // no standard input at all: nothing to post
            inputOpen = false;
            if (options.stopAtEof) return StopReason::EndOfInput;
            continue;
        }
        if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) continue;

        char block[65536];
        const ssize_t n = read(STDIN_FILENO, block, sizeof block);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) {
            input.Feed(std::string_view(block, static_cast<std::size_t>(n)), postLine, refuseLine);
            continue;
        }
        // End of input (or an unreadable one): post a last line without its line end, then stop reading.
        input.Finish(postLine);
        inputOpen = false;
        if (options.stopAtEof) return StopReason::EndOfInput;
    }
}

// One line, however many the component's description has.
void Report(const HostFailure& failure) {
    char hr[16];
    std::snprintf(hr, sizeof hr, "0x%08X", static_cast<unsigned>(failure.hr));
    lxprogram::Error(kProgram, failure.step + " failed: " + hr + " " + failure.description);
}

int RunHost(const Options& options) {
    std::error_code error;
    if (!std::filesystem::is_directory(options.dir, error))
        throw HostFailure("Opening " + options.dir, E_INVALIDARG,
                          std::filesystem::exists(options.dir, error) ? "It is not a folder." : "It does not exist.");

    CLSID clsid = CLSID_LXCommunicationManager;
    std::string modulePath = options.modulePath.empty() ? DefaultModulePath() : options.modulePath;
    if (!options.progId.empty()) {
        const RegisteredClass registered = LookUpProgId(options.progId);
        clsid = registered.clsid;
        modulePath = registered.modulePath;
    }
    ComponentModule module(modulePath, options.progId.empty() ? ModuleOrigin::Named : ModuleOrigin::Registered);
    std::optional<ProcessTypeLibrary> typeLibrary;
    if (options.dispatch) typeLibrary.emplace(module.Path());

    // A reader gone or a file-size limit is noticed by the failing write instead, so that the host shuts down
    // cleanly first.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (!stopsignals::Install(options.timeoutSeconds))
        throw HostFailure("Setting the timeout", E_FAIL, std::strerror(errno));

    lxtext::Output out(STDOUT_FILENO);
    PrintingSink sink(out, options.form, options.count);
    int status = 0;
    try {
        // What the incoming file holds at the start (heard by the sink through the replay when it is added,
        // and by the first poll) is printed before the deadline is looked at.
        std::optional<stopsignals::FirstLook> firstLook;
        firstLook.emplace();
        Session session;
        session.Open(module, clsid, options, sink);
        const StopReason reason = RunLoop(session, options, sink, out, firstLook);
        session.Close();
        if (reason == StopReason::OutputFailed && !out.ReaderGone()) {
            status = lxprogram::WriteError(kProgram, out.Error());
        } else if (reason == StopReason::Timeout && options.count >= 0) {
            status = 2;
        }
    } catch (const HostFailure& failure) {
        Report(failure);
        status = 1;
    }

    // The framework's shutdown drops what it caches (type information) before the module goes.
    KapShutdownCaller::GetSingleton().Shutdown();
    const HRESULT unload = module.Unload();
    if (unload != S_OK) {
        char hr[16];
        std::snprintf(hr, sizeof hr, "0x%08X", static_cast<unsigned>(unload));
        lxprogram::Error(kProgram, std::string("DllCanUnloadNow returned ") + hr + ": the module is still in use");
        status = 1;
    }
    if (sink.References() != 0) {
        lxprogram::Error(kProgram,
                         "the component kept " + std::to_string(sink.References()) + " references on the sink");
        status = 1;
    }
    // Everything is shut down: a stop signal, or a reader gone, ends the process as it would have outright.
    if (const int signal = stopsignals::StopSignal()) stopsignals::EndBySignal(signal);
    if (out.ReaderGone()) stopsignals::EndBySignal(SIGPIPE);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const ReadOptions read = ParseOptions(argc, argv);
        if (read.answered) return *read.answered;
        return RunHost(read.options);
    } catch (const UsageError& e) {
        return lxprogram::WrongUsage(kProgram, e.what());
    } catch (const HostFailure& failure) {
        Report(failure);
        return 1;
    }
}
