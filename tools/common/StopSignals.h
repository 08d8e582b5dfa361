// SIGINT and SIGTERM as a stop request for a program that waits with ppoll: blocked everywhere else, let in
// only during the wait, so a stop is never lost between a check and the wait.
#pragma once

#include <signal.h>

namespace stopsignals {

inline volatile sig_atomic_t g_stopRequested = 0;

inline void OnStopSignal(int) { g_stopRequested = 1; }

// Blocks both signals, installs the handler, and gives the mask to pass to ppoll. The mask lets them in
// even when the parent started this process with them blocked.
inline sigset_t BlockStopSignals() {
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return waitMask;
}

inline bool StopRequested() { return g_stopRequested != 0; }

}  // namespace stopsignals
