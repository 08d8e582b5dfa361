/// \file
/// Trace: the diagnostics that the setting LX_TRACE turns on (set to anything but "" or "0"), and the programs'
/// `--verbose`: one line on standard error, "lx-trace: ...", for each line a reader skips and why, each change a
/// reader finds in a file it follows, each torn line marked and each wait that falls back to the timer. Off, it
/// costs callers a call of TraceEnabled() where they decide how to read, never a test per line.
#pragma once

#include <string_view>

/// Whether tracing is on: LX_TRACE as the process started, unless SetTraceEnabled said otherwise since.
bool TraceEnabled() noexcept;
/// Turns tracing on or off for the process (the programs' `--verbose`).
void SetTraceEnabled(bool on) noexcept;

/// Writes "lx-trace: TEXT" and a line feed to standard error with one write, so that it never mixes with
/// another line. Callers test TraceEnabled() first.
void TraceLine(std::string_view text) noexcept;
