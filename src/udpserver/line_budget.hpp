// A bound on the log lines that one kind of outside event can cause.
#pragma once

#include <cstdint>

// Lets through at most `perSecond` lines of one kind in each second of the steady clock and
// counts the rest, so that a flood of datagrams or connections cannot turn into a flood of
// log output. A well-behaved client never comes near the bound. Used from one thread only.
class LineBudget {
 public:
  explicit LineBudget(uint32_t perSecond) : perSecond_(perSecond) {}

  // Returns true iff a line may be written at steady-clock time nowNs (nanoseconds).
  bool allow(int64_t nowNs) {
    // The first call opens the first window (a difference from a sentinel would overflow).
    if (!started_ || nowNs < windowStart_ || nowNs - windowStart_ >= 1'000'000'000) {
      started_ = true;
      windowStart_ = nowNs;
      used_ = 0;
    }
    if (used_ < perSecond_) {
      ++used_;
      return true;
    }
    ++suppressed_;
    return false;
  }

  // Returns the number of lines held back since the last call, and starts counting anew.
  uint64_t takeSuppressed() {
    uint64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }

 private:
  uint32_t perSecond_;
  uint32_t used_ = 0;
  bool started_ = false;
  int64_t windowStart_ = 0;
  uint64_t suppressed_ = 0;
};
