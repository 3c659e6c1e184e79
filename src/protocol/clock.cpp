/*
 * Reads the system clocks as signed 64-bit nanosecond counts.
 */
#include "protocol/clock.hpp"

#include <time.h>

#include <chrono>

int64_t nowNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds widen to 64 bits before multiplying, so the product keeps its range.
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
