// The host's printing speed: `lxcomm-host DIR --count N | wc -l` on a backlog of N lines, against `wc -l` of
// the same file, in the same run. Both go through a shell pipeline as a user would type them; the host's
// figure includes starting, loading the module and stopping. Each runs several times, alternating with the
// baseline; the best run of each counts. Target: the host at most 8x `wc -l` in elapsed time. The processor
// time of each (user and system, the whole pipeline) is printed beside it: on a busy machine it is the steadier
// figure.
// Usage: host_bench [lines] (default 1000000)
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempFolder.h"

extern char** environ;

namespace {

constexpr int kRuns = 5;
constexpr double kTargetRatio = 8.0;

// Processor seconds, user and system, of the children waited for so far and of theirs.
double ChildrenCpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
    double elapsed = -1;  // seconds; -1 on failure
    double cpu = 0;
};

// Runs `command` with /bin/sh, its standard output read back; gives the seconds it took.
Timing TimeShell(const std::string& command, std::string& output) {
    const double cpuBefore = ChildrenCpuSeconds();
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int error = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output.clear();
    char block[4096];
    for (ssize_t n; error == 0 && (n = read(out[0], block, sizeof block)) > 0;) output.append(block, n);
    close(out[0]);
    int status = -1;
    if (error != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            ChildrenCpuSeconds() - cpuBefore};
}

}  // namespace

int main(int argc, char** argv) {
    const long long lines = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const testsupport::TempFolder temp("lx-host-bench");
    const std::string folder = temp.Path().string();
    const std::string file = folder + "/ToOrinServer.txt";
    {
        std::ofstream out(file, std::ios::binary);
        std::string text;
        for (long long n = 1; n <= lines; ++n)
            text += std::to_string(n) + "\tprogress\tStep " + std::to_string(n) + "\tof the backlog\r\n";
        out << text;
    }
    const double megabytes = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    const std::string host = std::string(LX_HOST_PATH) + " " + folder + " --count " + std::to_string(lines);
    const std::string subject = host + " </dev/null | wc -l";
    const std::string baseline = "wc -l <" + file;

    Timing bestHost{1e9, 1e9}, bestWc{1e9, 1e9};
    bool ok = true;
    std::string output;
    for (int run = 0; run < kRuns && ok; ++run) {
        const Timing wc = TimeShell(baseline, output);
        ok = wc.elapsed >= 0 && std::atoll(output.c_str()) == lines;
        const Timing printed = TimeShell(subject, output);
        ok = ok && printed.elapsed >= 0 && std::atoll(output.c_str()) == lines;
        bestWc = {std::min(bestWc.elapsed, wc.elapsed), std::min(bestWc.cpu, wc.cpu)};
        bestHost = {std::min(bestHost.elapsed, printed.elapsed), std::min(bestHost.cpu, printed.cpu)};
    }
    if (!ok) {
        std::fprintf(stderr, "check failed: the host or wc -l did not give %lld lines (got %s)\n", lines,
                     output.c_str());
        return 1;
    }
    const double ratio = bestHost.elapsed / bestWc.elapsed;
    std::printf("host printing a backlog of %lld lines, %.1f MB, to a pipe (best of %d runs):\n", lines, megabytes,
                kRuns);
    std::printf("  %-44s %10.1f ms   baseline wc -l %8.1f ms   ratio %6.2f   target <= %g: %s\n",
                "lxcomm-host DIR --count N | wc -l", bestHost.elapsed * 1e3, bestWc.elapsed * 1e3, ratio, kTargetRatio,
                ratio <= kTargetRatio ? "met" : "MISSED");
    std::printf("  %-44s %10.1f ms   baseline wc -l %8.1f ms   ratio %6.2f\n", "processor time, user and system",
                bestHost.cpu * 1e3, bestWc.cpu * 1e3, bestHost.cpu / std::max(bestWc.cpu, 1e-6));
    return 0;
}
