// The two clocks: the wall clock of arrival stamps and session ages, and the steady clock of
// pacing, deadlines and log budgets.
#pragma once

#include <cstdint>

// Returns the wall-clock time in nanoseconds since the Unix epoch.
int64_t nowNanos();

// Returns the steady clock (CLOCK_MONOTONIC, as std::chrono::steady_clock) in nanoseconds.
int64_t steadyNanos();
