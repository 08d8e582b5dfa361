// What one append costs the waiting side as the objects waiting in one process grow in number: the processor
// time of a thread that waits on every object's wait handle in one epoll set, as a host's loop does, and for
// each handle that becomes readable drains its watch and reads its file's new bytes. A writer thread appends
// one line at a time to one object's file and waits until the waiter has read it. Measured with 1, 100 and
// 1,000 objects; the watches beyond the budget of instances of their own share the process's instance, whose
// readiness wakes every sharing object, so those are measured apart and named.
// Target: 100 objects at most 1.5x one object. Prints "MISSED: ..." and exits non-zero when it is missed.
// Usage: wakeup_bench [appends per measure] [budget]  (default 2000, and the library's budget; a budget of 0 has
// every object share the one instance, for a comparison)
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "posix/FileWatch.h"
#include "posix/PosixFile.h"
#include "support/TempFolder.h"

namespace {

constexpr double kTargetRatio = 1.5;
constexpr int kWarmUp = 50;  // appends before the measure: first reads, caches

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::uint64_t ThreadCpuNs(pthread_t thread) {
    clockid_t clock;
    Check(pthread_getcpuclockid(thread, &clock) == 0, "pthread_getcpuclockid");
    struct timespec now {};
    Check(clock_gettime(clock, &now) == 0, "clock_gettime");
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// `count` objects, each with its file in a folder of its own and a watch on it, as the component makes them.
class Objects {
public:
    explicit Objects(int count) {
        for (int i = 0; i < count; ++i) {
            const std::filesystem::path folder = m_root.Path() / ("object" + std::to_string(i));
            std::filesystem::create_directory(folder);
            const std::string file = (folder / "ToOrinServer.txt").string();
            std::ofstream(file) << "";
            m_writers.emplace_back(open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            m_readers.emplace_back(open(file.c_str(), O_RDONLY | O_CLOEXEC));
            Check(m_writers.back() && m_readers.back(), "open");
            m_watches.push_back(std::make_unique<FileWatch>(file));
            if (m_watches.back()->HasOwnInstance()) ++m_own;
        }
        m_offsets.assign(count, 0);
    }
    int Count() const { return static_cast<int>(m_watches.size()); }
    int Own() const { return m_own; }
    bool HasOwnInstance(int i) const { return m_watches[i]->HasOwnInstance(); }
    int Handle(int i) const { return m_watches[i]->Handle(); }
    int Writer(int i) const { return m_writers[i].Get(); }
    FileWatch& Watch(int i) { return *m_watches[i]; }
    // Reads what object i's file holds past what was read: the bytes read.
    std::size_t ReadNew(int i) {
        char buffer[4096];
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = pread(m_readers[i].Get(), buffer, sizeof buffer, m_offsets[i]);
            if (n <= 0) return total;
            m_offsets[i] += n;
            total += static_cast<std::size_t>(n);
        }
    }

private:
    testsupport::TempFolder m_root{"lx-wakeup-bench"};
    std::vector<UniqueFd> m_writers, m_readers;
    std::vector<std::unique_ptr<FileWatch>> m_watches;
    std::vector<off_t> m_offsets;
    int m_own = 0;
};

// The waiting thread's processor time per append, in microseconds, over `appends` appends that go in turn to
// the objects in `targets`.
double CpuPerAppend(Objects& objects, const std::vector<int>& targets, int appends) {
    UniqueFd set(epoll_create1(EPOLL_CLOEXEC));
    UniqueFd read(eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE));  // one count per append read, for the writer
    UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Check(set && read && stop, "descriptors");
    const auto add = [&](int fd, std::uint32_t tag) {
        struct epoll_event event {};
        event.events = EPOLLIN;
        event.data.u32 = tag;
        Check(epoll_ctl(set.Get(), EPOLL_CTL_ADD, fd, &event) == 0, "epoll_ctl");
    };
    const auto stopTag = static_cast<std::uint32_t>(objects.Count());
    for (int i = 0; i < objects.Count(); ++i) add(objects.Handle(i), static_cast<std::uint32_t>(i));
    add(stop.Get(), stopTag);

    std::thread waiter([&] {
        std::vector<struct epoll_event> ready(objects.Count() + 1);
        for (;;) {
            const int n = epoll_wait(set.Get(), ready.data(), static_cast<int>(ready.size()), -1);
            for (int k = 0; k < n; ++k) {
                const std::uint32_t tag = ready[k].data.u32;
                if (tag == stopTag) return;
                const int i = static_cast<int>(tag);
                objects.Watch(i).Drain();
                if (objects.ReadNew(i) > 0) {
                    const std::uint64_t one = 1;
                    Check(write(read.Get(), &one, sizeof one) == sizeof one, "write");
                }
            }
        }
    });
    const char line[] = "1|0|message|a line of the usual length for one message|\n";
    std::uint64_t start = 0;
    for (int k = 0; k < kWarmUp + appends; ++k) {
        if (k == kWarmUp) start = ThreadCpuNs(waiter.native_handle());
        const int i = targets[static_cast<std::size_t>(k) % targets.size()];
        Check(write(objects.Writer(i), line, sizeof line - 1) == sizeof line - 1, "append");
        std::uint64_t count = 0;
        Check(::read(read.Get(), &count, sizeof count) == sizeof count, "read");
    }
    const std::uint64_t end = ThreadCpuNs(waiter.native_handle());
    const std::uint64_t one = 1;
    Check(write(stop.Get(), &one, sizeof one) == sizeof one, "write");
    waiter.join();
    return static_cast<double>(end - start) / 1000.0 / appends;
}

std::string Served(int own, int count) {
    if (own == count) return "each of its own instance";
    if (own == 0) return "all sharing the process's instance";
    return std::to_string(own) + " of their own instance, " + std::to_string(count - own) +
           " sharing the process's instance beyond the budget";
}

}  // namespace

int main(int argc, char** argv) {
    const int appends = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    if (argc > 2) FileWatch::SetOwnInstanceBudget(std::atoi(argv[2]));
    std::printf(
        "wakeup_bench: processor time of the waiting thread per append (woken on the handle, Drain, the new\n"
        "bytes read), %d appends per measure; budget of instances of their own: %d\n",
        appends, FileWatch::OwnInstanceBudget());
    std::vector<std::string> missed;
    double single = 0;  // one object's figure, the measure of the others
    for (const int count : {1, 100, 1000}) {
        Objects objects(count);
        if (objects.Watch(0).Mode() == FileWatch::Serving::Timer) {
            std::printf("MISSED: inotify does not serve here (switched off, or no instance): nothing to measure\n");
            return 1;
        }
        std::vector<int> own, sharing;
        for (int i = 0; i < count; ++i) (objects.HasOwnInstance(i) ? own : sharing).push_back(i);
        std::printf("  %4d object%s (%s):\n", count, count == 1 ? " " : "s", Served(objects.Own(), count).c_str());
        // 100 objects are held to the target; 1,000 only where each has an instance of its own.
        const bool held = count == 100 || (count > 100 && sharing.empty());
        for (const bool ofOwn : {true, false}) {
            const std::vector<int>& targets = ofOwn ? own : sharing;
            if (targets.empty()) continue;
            double us = 0;
            try {
                us = CpuPerAppend(objects, targets, appends);
            } catch (const std::runtime_error& error) {
                // The kernel bounds the wake-up paths to one descriptor through nested epoll sets: the shared
                // instance, in every sharing watch's set, cannot reach one outer set through more than 500.
                std::printf("        objects sharing the instance: not to be waited on in one epoll set (%s)\n",
                            error.what());
                continue;
            }
            std::printf("        appends to objects %s: %9.1f us per append",
                        ofOwn ? "of their own instance" : "sharing the instance ", us);
            if (!ofOwn) std::printf(" (each wakes all %zu)", sharing.size());
            if (count == 1) {
                single = us;
                std::printf("\n");
                continue;
            }
            const double ratio = us / single;
            std::printf(", %.2fx one object", ratio);
            if (!held) {
                std::printf(" (not held to the target: some objects share the instance)\n");
                continue;
            }
            std::printf("; target <= %.1fx: %s\n", kTargetRatio, ratio <= kTargetRatio ? "met" : "MISSED");
            if (ratio > kTargetRatio) {
                char text[160];
                std::snprintf(text, sizeof text, "%d objects (%s): %.2fx one object, target <= %.1fx", count,
                              ofOwn ? "of their own instance" : "sharing the instance", ratio, kTargetRatio);
                missed.push_back(text);
            }
        }
    }
    for (const std::string& text : missed) std::printf("MISSED: %s\n", text.c_str());
    return missed.empty() ? 0 : 1;
}
