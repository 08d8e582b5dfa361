/// \file
/// The calendar clock, read through this one seam so that tests can set the time to a fraction of a second:
/// whatever needs the time calls KapClockNow() (or is handed it), and a test sets it with KapSetClock() alone
/// (a scripting client, through LXSetClock).
#pragma once

#include <ctime>
#include <functional>

/// Seconds since the epoch, with fraction.
double KapClockNow();
/// Whole seconds since the epoch (the fraction dropped toward minus infinity).
/// \deprecated Kept for compatibility: hosts built against 1.0 may call it, so liblxplatform.so.1 keeps
/// exporting it; nothing of this project uses it. Use KapClockNow().
std::time_t KapTimeNow();
/// Replaces the clock for the whole process; an empty function restores the system clock.
void KapSetClock(std::function<double()> clock);
