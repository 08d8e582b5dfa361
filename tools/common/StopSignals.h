// Stop requests for a program that must end promptly whatever it is doing: SIGINT and SIGTERM, and a deadline
// that raises SIGALRM. The handlers only set flags and are installed without SA_RESTART, so a system call that
// blocks (a write to a full pipe) returns EINTR and the program sees the request. The signals are blocked only
// between the last check and a wait, and the wait lets them in atomically (ppoll), so none is lost there.
// After its clean shutdown a program stopped by a signal ends by that same signal (EndBySignal), as a shell
// expects of a program that handles it: a script looping over it stops on Ctrl-C, and $? is 128 + N.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace stopsignals {

inline volatile sig_atomic_t g_stopRequested = 0;  // the number of the stop signal that came
inline volatile sig_atomic_t g_deadlinePassed = 0;
// Set while the program takes its first look (see FirstLook).
inline bool g_deadlineHeld = false;

inline void OnStopSignal(int signal) { g_stopRequested = signal; }
inline void OnDeadline(int) { g_deadlinePassed = 1; }

inline sigset_t HandledSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGALRM);
    return signals;
}

// Installs the handlers and lets the signals in, even when the parent started this process with them
// blocked. With `deadlineSeconds` >= 0, SIGALRM marks the deadline that many seconds from now (on the
// monotonic clock), and again every 100 ms after it, so a blocking call begun just after it is interrupted
// too. Gives false when the deadline timer cannot be set.
inline bool Install(double deadlineSeconds) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;  // no SA_RESTART: blocked calls return EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = OnDeadline;
    sigaction(SIGALRM, &action, nullptr);
    const sigset_t signals = HandledSignals();
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    if (deadlineSeconds < 0) return true;

    const double whole = std::floor(deadlineSeconds);
    const struct itimerspec when {
        {0, 100 * 1000 * 1000}, { static_cast<time_t>(whole), static_cast<long>((deadlineSeconds - whole) * 1e9) }
    };
    // A zero timer would mean none: a deadline of 0 is due at once, and still interrupts blocked calls.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) g_deadlinePassed = 1;
    struct itimerspec armed = when;
    if (armed.it_value.tv_sec == 0 && armed.it_value.tv_nsec == 0) armed.it_value.tv_nsec = 1;
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    timer_t timer;
    return timer_create(CLOCK_MONOTONIC, &event, &timer) == 0 && timer_settime(timer, 0, &armed, nullptr) == 0;
}

inline bool StopRequested() { return g_stopRequested != 0; }
// The stop signal that came (SIGINT or SIGTERM), or 0.
inline int StopSignal() { return g_stopRequested; }
// The deadline has come, whether or not it is looked at yet.
inline bool DeadlineCame() { return g_deadlinePassed != 0; }
// The deadline has come and counts: not during the first look.
inline bool DeadlinePassed() { return DeadlineCame() && !g_deadlineHeld; }
// A stop signal came or the deadline passed: whatever the program does, it should end.
inline bool Interrupted() { return StopRequested() || DeadlinePassed(); }

// Ends a first look early (see FirstLook): the deadline counts from now on.
inline void EndFirstLook() { g_deadlineHeld = false; }

// The first look: while it lasts the deadline is not looked at, so that what the files hold when the program
// starts is read and printed even under --timeout 0. A write that is still blocked when the deadline comes
// gives up and ends the first look (Output), so a reader that never reads cannot hold the program beyond its
// deadline.
class FirstLook {
public:
    FirstLook() { g_deadlineHeld = true; }
    FirstLook(const FirstLook&) = delete;
    FirstLook& operator=(const FirstLook&) = delete;
    ~FirstLook() { g_deadlineHeld = false; }
};

// ppoll that never sleeps through a request: returns 0 at once when one has come, and is woken by one that
// comes while it waits (then -1 with EINTR).
inline int Wait(struct pollfd* fds, nfds_t count, const struct timespec* timeout) {
    const sigset_t signals = HandledSignals();
    sigset_t open;
    sigprocmask(SIG_BLOCK, &signals, &open);
    const int ready = Interrupted() ? 0 : ppoll(fds, count, timeout, &open);
    const int error = errno;
    sigprocmask(SIG_SETMASK, &open, nullptr);
    errno = error;
    return ready;
}

// Ends the process by `signal` with its default action (for SIGINT, SIGTERM and SIGPIPE: termination), so the
// parent sees the same status as had the signal ended it outright. Called once everything is shut down.
[[noreturn]] inline void EndBySignal(int signal) {
    std::fflush(nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached: the default action ends the process
}

}  // namespace stopsignals
