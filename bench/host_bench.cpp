// The host's printing speed: `lxcomm-host DIR --count N | wc -l` on a backlog of N lines, in the same run as
//   - `host_floor DIR | wc -l`: a small C program (bench/host_floor.c) doing the host's work plainly: the file
//     in blocks, lines and tabs found, the Id and keyword checked as the component does, each message printed
//     as the host prints it by default; the floor, with the target: the host at most 2x it in elapsed time;
//   - `mawk '{print}' FILE | wc -l`: a general fast line printer, which checks nothing (no target).
// All go through a shell pipeline into the same `wc -l`, as a user would type them; the host's figure includes
// starting, loading the module and stopping. Each runs several times, alternating with the others; the best run
// of each counts. The processor time of each (user and system, the whole pipeline) is printed beside it: on a
// busy machine it is the steadier figure. A missed target is printed as "MISSED: ..." and the program ends with
// status 1.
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
constexpr double kTargetRatio = 2.0;  // the host against the C floor, elapsed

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
    struct Case {
        const char* name;
        std::string command;
        Timing best{1e9, 1e9};
    };
    Case cases[] = {
        {"lxcomm-host DIR --count N | wc -l", host + " </dev/null | wc -l"},
        {"host_floor DIR | wc -l (C floor)", std::string(LX_HOST_FLOOR_PATH) + " " + folder + " | wc -l"},
        {"mawk '{print}' FILE | wc -l", "mawk '{print}' " + file + " | wc -l"},
    };
    std::string output;
    if (TimeShell("command -v mawk", output).elapsed < 0) {
        std::fprintf(stderr, "host_bench: mawk is not installed (scripts/setup installs it)\n");
        return 1;
    }
    for (int run = 0; run < kRuns; ++run) {
        for (Case& c : cases) {
            const Timing t = TimeShell(c.command, output);
            if (t.elapsed < 0 || std::atoll(output.c_str()) != lines) {
                std::fprintf(stderr, "check failed: %s did not give %lld lines (got %s)\n", c.command.c_str(), lines,
                             output.c_str());
                return 1;
            }
            c.best = {std::min(c.best.elapsed, t.elapsed), std::min(c.best.cpu, t.cpu)};
        }
    }
    const Case &subject = cases[0], &floor = cases[1], &mawk = cases[2];
    std::printf("host printing a backlog of %lld lines, %.1f MB, to a pipe (best of %d runs, elapsed):\n", lines,
                megabytes, kRuns);
    for (const Case& c : cases)
        std::printf("  %-44s %10.1f ms   processor time %8.1f ms\n", c.name, c.best.elapsed * 1e3, c.best.cpu * 1e3);
    const double floorRatio = subject.best.elapsed / floor.best.elapsed;
    const bool met = floorRatio <= kTargetRatio;
    std::printf("  %-44s ratio %6.2f   target <= %g: %s\n", "lxcomm-host vs the C floor", floorRatio, kTargetRatio,
                met ? "met" : "MISSED");
    std::printf("  %-44s ratio %6.2f   (no target)\n", "lxcomm-host vs mawk '{print}'",
                subject.best.elapsed / mawk.best.elapsed);
    std::printf("  %-44s ratio %6.2f   vs the C floor, %6.2f   vs mawk\n", "processor time, user and system",
                subject.best.cpu / std::max(floor.best.cpu, 1e-6), subject.best.cpu / std::max(mawk.best.cpu, 1e-6));
    if (!met) {
        std::printf("MISSED: lxcomm-host vs the C floor: ratio %.2f, target <= %g\n", floorRatio, kTargetRatio);
        return 1;
    }
    return 0;
}
