/*
 * Serves the time from one process-wide function slot.
 */
#include "kap/KapClock.h"

#include <chrono>
#include <cmath>

namespace {
// A function-local static is built on first use, so even static initialisers elsewhere may set the
// clock.
std::function<double()>& Override() {
    static std::function<double()> clock;
    return clock;
}
}  // namespace

double KapClockNow() {
    if (const auto& clock = Override()) return clock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::time_t KapTimeNow() { return static_cast<std::time_t>(std::floor(KapClockNow())); }

void KapSetClock(std::function<double()> clock) { Override() = std::move(clock); }
