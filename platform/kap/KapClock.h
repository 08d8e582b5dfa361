/// \file
/// The calendar clock, read through this one seam so that tests can set the time to a fraction of a second.
#pragma once

#include <ctime>
#include <functional>

/// Seconds since the epoch, with fraction.
double KapClockNow();
/// Whole seconds since the epoch (the fraction dropped toward minus infinity).
std::time_t KapTimeNow();
/// Replaces the clock for the whole process; an empty function restores the system clock.
void KapSetClock(std::function<double()> clock);
