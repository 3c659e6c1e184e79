// A bound on the log lines that one kind of outside event can cause.
#pragma once

#include <climits>
#include <cstdint>

// Lets through at most `perSecond` lines of one kind in each second of the steady clock and
// counts the rest, so that a flood of datagrams or connections cannot turn into a flood of
// log output. A well-behaved client never comes near the bound. Used from one thread only.
class LineBudget {
 public:
  explicit LineBudget(uint32_t perSecond) : perSecond_(perSecond) {}

  // Returns true iff a line may be written at steady-clock time nowNs (nanoseconds).
  bool allow(int64_t nowNs) {
    // Compared without a subtraction: from the initial INT64_MIN it would overflow.
    if (nowNs < windowStart_ || nowNs >= windowStart_ + 1'000'000'000) {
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
  int64_t windowStart_ = INT64_MIN;
  uint64_t suppressed_ = 0;
};
