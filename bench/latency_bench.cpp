// How soon an appended line reaches a sink, and what waiting costs when nothing comes. In one run, interleaved
// sample by sample: one line appended to ToOrinServer.txt, timed until it reaches
//   - a sink of the component in this process (a thread that polls on the wait handle and calls
//     ProcessIncomingMessagesNow), against a bare inotify waiter thread of this program;
//   - the output of lxcomm-host (read through a pipe), against a bare inotify waiter process of this program
//     whose line is read the same way;
//   - a Python handler (lxcomm.Dispatch with manager.wait(), its print read through a pipe), against a bare
//     Python inotify waiter (ctypes) whose print is read the same way.
// Each waiter, subject or bare, watches a folder of its own and has each sample's line appended on its own: no
// two waiters ever share a wake-up, so none is woken before the other by the order the watches were added in.
// Within a sample the subject's append and its bare waiter's alternate in which comes first. A bare waiter
// reads the appended bytes (one pread from where it last stopped) before it reports, as a subject must.
// Targets: medians at most 1.15x the bare waiter's for the component, 1.25x for lxcomm-host and 1.5x the
// Python waiter's for the Python handler; each p99 at most 2x its bare waiter's p99. A p99 is judged only
// from 100 samples on (below that it is the slowest sample or next to it): a shorter run prints its figures
// and verdicts, and its misses on standard error, but does not fail.
// Then the processor time each uses over an idle stretch (10 s by default), read from /proc/PID/task/*/schedstat
// once the process is ready: a bare inotify waiter process, lxcomm-host, lxcomm-host with inotify switched off
// (its once-a-second timer), and the Python handler. Target: the idle host at most 2x the bare waiter.
// A missed target is printed as "MISSED: ..." on standard error and the program ends with status 1.
// Usage: latency_bench [samples] [idle seconds]  (default 200 and 10)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "CommunicationManager/LXCommunicationEventsSink.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "support/TempFolder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);
constexpr const char* kIncoming = "ToOrinServer.txt";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The time of each arrival an observer saw, in order.
class Arrivals {
public:
    void Note() {
        const auto now = Clock::now();
        {
            const std::lock_guard lock(m_mutex);
            m_times.push_back(now);
        }
        m_changed.notify_all();
    }
    // The time of arrival number `index` (from 0), or nullopt when it has not come in time.
    std::optional<Clock::time_point> Await(std::size_t index) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, kPatience, [&] { return m_times.size() > index; })) return std::nullopt;
        return m_times[index];
    }
    std::size_t Count() {
        const std::lock_guard lock(m_mutex);
        return m_times.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_times;
};

// Waits on inotify for the folder until told to stop; on each event that names the incoming file, reads what
// was appended since its last read and reports when that was anything.
void BareWait(const std::string& folder, int stopFd, const std::function<void()>& onEvent) {
    const int fd = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
    const int file = open((folder + "/" + kIncoming).c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = lseek(file, 0, SEEK_END);
    alignas(inotify_event) char buffer[4096];
    static thread_local char bytes[65536];
    for (;;) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0) continue;
        if (fds[1].revents) break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        bool mine = false;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_MODIFY && event->len && std::strcmp(event->name, kIncoming) == 0) mine = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (!mine) continue;
        const ssize_t got = pread(file, bytes, sizeof bytes, offset);
        if (got <= 0) continue;
        offset += got;
        onEvent();
    }
    close(file);
    close(fd);
}

// A sink that notes each message.
class NotingSink final : public CLXCommunicationEventsSink {
public:
    explicit NotingSink(Arrivals& arrivals) : m_arrivals(arrivals) {}
    HRESULT OnMessage(LONG, BSTR, BSTR) override {
        m_arrivals.Note();
        return S_OK;
    }

private:
    Arrivals& m_arrivals;
};

// The component on a thread of its own, waiting on its handle.
void ComponentWait(const std::string& folder, int stopFd, Arrivals& arrivals) {
    CKapUnknown* unknown = nullptr;
    CreateCommunicationManager(&unknown);
    unknown->FinalConstruct();
    ILXCommunicationManager2* manager = nullptr;
    unknown->DelegatedQueryInterface(IID_ILXCommunicationManager2, reinterpret_cast<void**>(&manager));
    unknown->DelegatedRelease();
    ILXContainerRootServer* root = nullptr;
    LXCreateSimpleContainerRoot(folder + "/bench.lxproj", &root);
    ILXContainerRootConsumed* consumed = nullptr;
    root->QueryInterface(IID_ILXContainerRootConsumed, reinterpret_cast<void**>(&consumed));
    ILXContainerRootConsumerServer* consumer = nullptr;
    manager->QueryInterface(IID_ILXContainerRootConsumerServer, reinterpret_cast<void**>(&consumer));
    consumer->OnConnect(consumed);
    NotingSink sink(arrivals);
    LONG cookie = 0, handle = -1;
    manager->Advise(&sink, &cookie);
    manager->get_WaitHandle(&handle);
    manager->ProcessIncomingMessagesNow();
    for (;;) {
        struct pollfd fds[2] = {{static_cast<int>(handle), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        manager->ProcessIncomingMessagesNow();
    }
    manager->Unadvise(cookie);
    consumer->OnDisconnect(consumed);
    consumer->Release();
    consumed->Release();
    root->Release();
    manager->Release();
}

// A child process whose standard output is read line by line on a thread; each line but the first is an
// arrival (the first says the child is ready).
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& environment = {}) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> envText;
        for (char** entry = environ; *entry; ++entry) envText.emplace_back(*entry);
        for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
        std::vector<char*> envp, args;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        m_reader = std::thread([this, fd = out[0]] {
            std::string pending;
            char block[4096];
            for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) {
                pending.append(block, static_cast<std::size_t>(n));
                for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1))
                    lines.Note();
            }
            close(fd);
        });
    }
    ~Child() {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reader.join();
    }
    pid_t Pid() const { return m_pid; }
    Arrivals lines;

private:
    pid_t m_pid = -1;
    std::thread m_reader;
};

// Processor time used so far by every thread of a process, from the scheduler's own accounting.
double CpuMs(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        in >> ns;
        total += static_cast<double>(ns) / 1e6;
    }
    return total;
}

struct Stats {
    double median, p90, p99, max;
};

Stats Summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
    };
    return {at(0.5), at(0.9), at(0.99), values.back()};
}

// Appends message `id` to the folder's incoming file with one write.
void Append(const std::string& folder, int id) {
    const std::string line = std::to_string(id) + "\tmessage\tsample " + std::to_string(id) + "\t\r\n";
    const int fd = open((folder + "/" + kIncoming).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    close(fd);
}

// One system under test: where it reads, what it reports, and its bare waiter on a folder of its own.
struct Subject {
    std::string name;
    std::string folder;
    Arrivals* arrivals;
    std::size_t offset;  // arrivals before the first sample (a ready line, a warm-up message)
    std::string bareFolder;
    Arrivals* bare;  // the bare waiter's
    std::size_t bareOffset;
    double medianTarget;  // the most its median may be, in times its bare waiter's
    int nextId = 1, bareNextId = 1;
    std::vector<double> latency, bareLatency;
};

// A bare waiter in Python: inotify through ctypes, the appended bytes read with one pread, then a line printed;
// the floor of any Python program that waits for a line.
const char* kPythonBareWaiter = R"(import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
folder = sys.argv[1]
fd = libc.inotify_init1(os.O_CLOEXEC)
libc.inotify_add_watch(fd, folder.encode(), 0x2 | 0x8 | 0x100 | 0x80)
name = b"ToOrinServer.txt"
file = os.open(os.path.join(folder, "ToOrinServer.txt"), os.O_RDONLY)
offset = os.lseek(file, 0, os.SEEK_END)
print("ready", flush=True)
while True:
    events = os.read(fd, 4096)
    mine, at = False, 0
    while at < len(events):
        wd, mask, cookie, length = struct.unpack_from("iIII", events, at)
        mine = mine or (mask & 0x2 and events[at + 16:at + 16 + length].rstrip(b"\0") == name)
        at += 16 + length
    if mine:
        new = os.pread(file, 65536, offset)
        if new:
            offset += len(new)
            print("seen", flush=True)
)";

const char* kPythonHandler = R"(import sys, lxcomm
with lxcomm.Dispatch(project=sys.argv[1]) as manager:
    manager.Advise(lambda kind, text1, text2: print(text1, flush=True))
    print("ready", flush=True)
    while True:
        manager.wait()
)";

int BareWaiterProcess(const std::string& folder) {
    std::puts("ready");
    std::fflush(stdout);
    BareWait(folder, -1, [] {
        std::puts("seen");
        std::fflush(stdout);
    });
    return 0;
}

// Idle processor time of a process started by `start`, once its first line says it is ready.
double IdleCpuMs(const std::function<std::unique_ptr<Child>()>& start, int seconds) {
    const std::unique_ptr<Child> child = start();
    if (!child->lines.Await(0)) return -1;
    const double before = CpuMs(child->Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return CpuMs(child->Pid()) - before;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--bare-waiter") == 0) return BareWaiterProcess(argv[2]);
    const int samples = argc > 1 ? std::atoi(argv[1]) : 200;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    signal(SIGPIPE, SIG_IGN);

    const testsupport::TempFolder temp("lx-latency");
    const std::string root = temp.Path().string();
    const auto folderFor = [&](const char* name) {
        const std::string folder = root + "/" + name;
        std::filesystem::create_directory(folder);
        std::ofstream(folder + "/" + kIncoming).flush();
        return folder;
    };
    const int stopFd = eventfd(0, EFD_CLOEXEC);

    std::vector<std::unique_ptr<Subject>> subjects;
    std::vector<std::thread> threads;
    Arrivals componentArrivals, componentBare;
    std::unique_ptr<Child> host, python, hostBare, pythonBare;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto bareProcess = [&](const std::string& folder) {
        auto child = std::make_unique<Child>(std::vector<std::string>{self, "--bare-waiter", folder});
        child->lines.Await(0);  // its ready line
        return child;
    };

    // Ends the waiters and children, for a run that cannot go on.
    const auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "latency_bench: %s\n", why.c_str());
        uint64_t one = 1;
        if (write(stopFd, &one, sizeof one) != sizeof one) std::abort();
        for (std::thread& thread : threads) thread.join();
        host.reset();
        python.reset();
        hostBare.reset();
        pythonBare.reset();
        return 1;
    };

    auto& component = *subjects.emplace_back(new Subject{"component, in process",
                                                         folderFor("component"),
                                                         &componentArrivals,
                                                         0,
                                                         folderFor("component-bare"),
                                                         &componentBare,
                                                         0,
                                                         1.15,
                                                         1,
                                                         1,
                                                         {},
                                                         {}});
    threads.emplace_back(ComponentWait, component.folder, stopFd, std::ref(componentArrivals));
    threads.emplace_back(BareWait, component.bareFolder, stopFd, [&] { componentBare.Note(); });

    auto& hostSubject = *subjects.emplace_back(new Subject{
        "lxcomm-host output", folderFor("host"), nullptr, 0, folderFor("host-bare"), nullptr, 1, 1.25, 1, 1, {}, {}});
    host = std::make_unique<Child>(std::vector<std::string>{LX_HOST_PATH, hostSubject.folder});
    hostBare = bareProcess(hostSubject.bareFolder);
    hostSubject.arrivals = &host->lines;
    hostSubject.bare = &hostBare->lines;

    auto& pythonSubject = *subjects.emplace_back(new Subject{"Python handler (manager.wait)",
                                                             folderFor("python"),
                                                             nullptr,
                                                             1,
                                                             folderFor("python-bare"),
                                                             nullptr,
                                                             1,
                                                             1.5,
                                                             1,
                                                             1,
                                                             {},
                                                             {}});
    python = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kPythonHandler, pythonSubject.folder},
        std::map<std::string, std::string>{{"PYTHONPATH", LX_PYTHON_PACKAGE_DIR}});
    pythonBare = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kPythonBareWaiter, pythonSubject.bareFolder});
    pythonSubject.arrivals = &python->lines;
    pythonSubject.bare = &pythonBare->lines;
    if (!python->lines.Await(0)) return fail("the Python handler did not start");
    if (!pythonBare->lines.Await(0)) return fail("the Python inotify waiter did not start");

    // A warm-up message each (not counted), which also shows every waiter is in place.
    for (auto& subject : subjects) {
        Append(subject->folder, subject->nextId++);
        Append(subject->bareFolder, subject->bareNextId++);
        if (!subject->arrivals->Await(subject->offset) || !subject->bare->Await(subject->bareOffset))
            return fail(subject->name + " did not start");
        subject->offset = subject->arrivals->Count();
        subject->bareOffset = subject->bare->Count();
    }

    // One line appended and awaited at a time; in each sample the subject goes first or its bare waiter does,
    // by turns.
    const auto sample = [](const std::string& folder, int& nextId, Arrivals& arrivals, std::size_t& offset,
                           std::vector<double>& into) {
        const std::size_t index = offset++;
        const auto start = Clock::now();
        Append(folder, nextId++);
        const auto arrived = arrivals.Await(index);
        if (!arrived) return false;
        into.push_back(Ms(*arrived - start));
        return true;
    };
    for (int i = 0; i < samples; ++i) {
        for (auto& subject : subjects) {
            const auto subjectSample = [&] {
                return sample(subject->folder, subject->nextId, *subject->arrivals, subject->offset, subject->latency);
            };
            const auto bareSample = [&] {
                return sample(subject->bareFolder, subject->bareNextId, *subject->bare, subject->bareOffset,
                              subject->bareLatency);
            };
            const bool ok = i % 2 == 0 ? subjectSample() && bareSample() : bareSample() && subjectSample();
            if (!ok) return fail("sample " + std::to_string(i) + " of " + subject->name + " did not arrive");
        }
    }

    // A p99 of fewer samples is the slowest one or next to it: such a run is not judged.
    constexpr int kJudgedSamples = 100;
    const bool judged = samples >= kJudgedSamples;
    std::vector<std::string> missed;
    std::printf("Latency from an appended line to the sink, %d samples each, interleaved (ms)\n", samples);
    std::printf("%-32s %8s %8s %8s %8s | %12s %9s | %11s %6s %4s | %9s %4s\n", "through", "median", "p90", "p99", "max",
                "bare median", "bare p99", "median/bare", "target", "met", "p99/bare", "met");
    for (auto& subject : subjects) {
        const Stats s = Summarise(subject->latency), b = Summarise(subject->bareLatency);
        const double medianRatio = s.median / b.median, p99Ratio = s.p99 / b.p99;
        const bool medianMet = medianRatio <= subject->medianTarget, p99Met = p99Ratio <= 2.0;
        std::printf("%-32s %8.3f %8.3f %8.3f %8.3f | %12.3f %9.3f | %10.2fx %5.2fx %4s | %8.2fx %4s\n",
                    subject->name.c_str(), s.median, s.p90, s.p99, s.max, b.median, b.p99, medianRatio,
                    subject->medianTarget, medianMet ? "yes" : "no", p99Ratio, p99Met ? "yes" : "no");
        char text[160];
        if (!medianMet) {
            std::snprintf(text, sizeof text, "%s: median %.2fx its bare waiter's, target <= %.2fx",
                          subject->name.c_str(), medianRatio, subject->medianTarget);
            missed.push_back(text);
        }
        if (!p99Met) {
            std::snprintf(text, sizeof text, "%s: p99 %.2fx its bare waiter's, target <= 2x", subject->name.c_str(),
                          p99Ratio);
            missed.push_back(text);
        }
    }
    std::printf(
        "Bare waiters: a thread of this program for the component, a process of this program for the host,\n"
        "a Python inotify waiter for the Python handler; each on a folder and an append of its own.\n");
    std::printf(
        "Targets: medians at most 1.15x the bare waiter (component), 1.25x (lxcomm-host), 1.5x (Python),\n"
        "each p99 at most 2x the bare waiter's p99.\n\n");

    uint64_t one = 1;
    if (write(stopFd, &one, sizeof one) != sizeof one) return 1;
    for (std::thread& thread : threads) thread.join();
    host.reset();
    python.reset();
    hostBare.reset();
    pythonBare.reset();

    std::printf("Processor time over %d idle seconds (ms)\n", idleSeconds);
    const std::string idleFolder = folderFor("idle");
    struct Idle {
        const char* name;
        std::function<std::unique_ptr<Child>()> start;
    };
    // The host prints nothing until a message comes: a warm-up message is its ready line.
    Append(idleFolder, 1);
    const Idle idles[] = {
        {"bare inotify waiter process",
         [&] {
             return std::make_unique<Child>(std::vector<std::string>{self, "--bare-waiter", idleFolder});
         }},
        {"lxcomm-host",
         [&] {
             return std::make_unique<Child>(std::vector<std::string>{LX_HOST_PATH, idleFolder});
         }},
        {"lxcomm-host, LX_NO_INOTIFY=1 (timer)",
         [&] {
             return std::make_unique<Child>(std::vector<std::string>{LX_HOST_PATH, idleFolder},
                                            std::map<std::string, std::string>{{"LX_NO_INOTIFY", "1"}});
         }},
        {"Python handler (manager.wait)",
         [&] {
             return std::make_unique<Child>(
                 std::vector<std::string>{"/usr/bin/python3", "-c", kPythonHandler, idleFolder},
                 std::map<std::string, std::string>{{"PYTHONPATH", LX_PYTHON_PACKAGE_DIR}});
         }},
    };
    // The first is the bare waiter, the second the host the target is for.
    double idleMs[std::size(idles)];
    for (std::size_t i = 0; i < std::size(idles); ++i) {
        idleMs[i] = IdleCpuMs(idles[i].start, idleSeconds);
        std::printf("%-40s %9.3f\n", idles[i].name, idleMs[i]);
    }
    const double bare = idleMs[0], idleHost = idleMs[1];
    // Both at zero meets the target: the idle host then costs no more than the bare waiter.
    const bool idleMet = idleHost >= 0 && idleHost <= 2 * bare;
    std::printf("Target: the idle lxcomm-host at most 2x the bare waiter: %s\n", idleMet ? "yes" : "no");
    if (!idleMet) {
        char text[160];
        std::snprintf(text, sizeof text, "the idle lxcomm-host: %.3f ms, target <= 2x the bare waiter's %.3f ms",
                      idleHost, bare);
        missed.push_back(text);
    }
    for (const std::string& miss : missed) std::fprintf(stderr, "MISSED: %s\n", miss.c_str());
    if (!missed.empty() && !judged)
        std::fprintf(stderr, "latency_bench: fewer than %d samples: targets shown, not judged\n", kJudgedSamples);
    return missed.empty() || !judged ? 0 : 1;
}
