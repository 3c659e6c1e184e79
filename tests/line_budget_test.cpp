#include "udpserver/line_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Calls allow() at each time and returns how many were allowed.
int allowedAt(LineBudget& b, const std::vector<int64_t>& times) {
  int n = 0;
  for (int64_t t : times) n += b.allow(t);
  return n;
}

TEST(LineBudget, AllowsPerSecondLinesInEachWindowAndCountsTheRest) {
  // Steady-clock times are large; a first window that never opened would allow only the
  // first second's lines for ever.
  for (int64_t start : {int64_t{0}, int64_t{5} * kSecond, int64_t{1} << 62, int64_t{-7}}) {
    LineBudget b(3);
    EXPECT_EQ(allowedAt(b, {start, start + 1, start + 2, start + 3, start + kSecond - 1}), 3)
        << start;
    EXPECT_EQ(b.takeSuppressed(), 2u);
    EXPECT_EQ(b.takeSuppressed(), 0u);
    EXPECT_EQ(allowedAt(b, {start + kSecond, start + kSecond + 1, start + kSecond + 2,
                            start + kSecond + 3}),
              3)
        << start;
    EXPECT_EQ(b.takeSuppressed(), 1u);
  }
}

TEST(LineBudget, AClockThatGoesBackOpensANewWindow) {
  LineBudget b(1);
  EXPECT_TRUE(b.allow(10 * kSecond));
  EXPECT_FALSE(b.allow(10 * kSecond + 5));
  EXPECT_TRUE(b.allow(9 * kSecond));
  EXPECT_EQ(b.takeSuppressed(), 1u);
}

}  // namespace
