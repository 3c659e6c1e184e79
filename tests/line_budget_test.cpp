#include "udpserver/line_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// At any clock reading, also the large ones a steady clock gives, each second lets through
// the budget and counts the rest, reported once.
TEST(LineBudget, EachSecondLetsThroughItsLinesAndCountsTheRest) {
  for (int64_t start : {int64_t{0}, int64_t{5} * kSecond, int64_t{1} << 62, INT64_MIN / 2}) {
    SCOPED_TRACE(start);
    LineBudget budget(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.allow(start + i));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(budget.allow(start + kSecond - 1));
    EXPECT_TRUE(budget.allow(start + kSecond));
    EXPECT_EQ(budget.takeSuppressed(), 5u);
    EXPECT_EQ(budget.takeSuppressed(), 0u);
    EXPECT_TRUE(budget.allow(start + kSecond + 1));
    EXPECT_TRUE(budget.allow(start + kSecond + 2));
    EXPECT_FALSE(budget.allow(start + kSecond + 3));
    // A clock that steps back opens a new window.
    EXPECT_TRUE(budget.allow(start + kSecond - 10));
  }
}

}  // namespace
