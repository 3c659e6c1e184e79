#include "udpclient/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct StatsCase {
  std::string Name;
  std::vector<Arrival> Arrivals;
  uint64_t Expected;
  std::vector<int64_t> SendTimes;
  double PauseNs;
  // What the figures must come out as.
  uint64_t Lost, Duplicates, Reordered, Foreign;
  double RateBps, JitterNs;
  uint64_t GapSamples;
  double GapMedianNs, GapP99Ns;
};

void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.Name; }

// 125-byte datagrams 1000 ns apart make exactly 1 Gbit/s.
std::vector<Arrival> evenly(std::vector<uint32_t> ids, int64_t gap = 1000) {
  std::vector<Arrival> out;
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], 125, int64_t(i) * gap});
  return out;
}

const std::vector<int64_t> kSend4 = {0, 1000, 2000, 3000};

std::vector<StatsCase> cases() {
  return {
      {"Perfect", evenly({0, 1, 2, 3}), 4, kSend4, 1000, 0, 0, 0, 0, 1e9, 0, 3, 0, 0},
      {"LossCountsMissingIds", evenly({0, 1, 3}), 5, {}, 1000, 2, 0, 0, 0, 1e9, 0, 1, 0, 0},
      {"NothingArrived", {}, 3, {}, 1000, 3, 0, 0, 0, 0, 0, 0, 0, 0},
      {"OneArrivalHasNoRate", evenly({2}), 3, {}, 1000, 2, 0, 0, 0, 0, 0, 0, 0, 0},
      // The duplicate counts towards the rate, since the server saw its bytes.
      {"Duplicate", evenly({0, 1, 1, 2}), 3, {}, 1000, 0, 1, 0, 0, 1e9, 0, 2, 0, 0},
      {"SwappedPair", evenly({0, 2, 1, 3}), 4, {}, 1000, 0, 0, 1, 0, 1e9, 0, 0, 0, 0},
      {"EarlyHighIdReordersAllAfter",
       evenly({3, 0, 1, 2}),
       4,
       {},
       1000,
       0,
       0,
       3,
       0,
       1e9,
       0,
       2,
       0,
       0},
      {"LateDuplicateIsNotReordered",
       evenly({0, 1, 2, 0}),
       3,
       {},
       1000,
       0,
       1,
       0,
       0,
       1e9,
       0,
       2,
       0,
       0},
      {"ForeignIdsIgnored", evenly({0, 7, 1}), 2, {}, 1000, 0, 0, 0, 1, 0.5e9, 0, 0, 0, 0},
      // Transits 100, 100, 300, 300: D = 0, 200, 0, so J = 0, 12.5, 12.5 - 12.5 / 16.
      {"Jitter",
       {{0, 125, 100}, {1, 125, 1100}, {2, 125, 2300}, {3, 125, 3300}},
       4,
       kSend4,
       1000,
       0,
       0,
       0,
       0,
       375 * 8e9 / 3200,
       11.71875,
       3,
       0,
       200},
      // The send clock is a second off: only differences count, so nothing changes.
      {"JitterIgnoresClockOffset",
       {{0, 125, 100}, {1, 125, 1100}, {2, 125, 2300}, {3, 125, 3300}},
       4,
       {1000000000, 1000001000, 1000002000, 1000003000},
       1000,
       0,
       0,
       0,
       0,
       375 * 8e9 / 3200,
       11.71875,
       3,
       0,
       200},
      // Gaps 1000, 1500, 1000, 900 against 1000: errors 0, 500, 0, 100.
      {"GapErrors",
       {{0, 125, 0}, {1, 125, 1000}, {2, 125, 2500}, {3, 125, 3500}, {4, 125, 4400}},
       5,
       {},
       1000,
       0,
       0,
       0,
       0,
       500 * 8e9 / 4400,
       0,
       4,
       0,
       500},
      // A gap across a lost datagram says nothing about the pause and is left out.
      {"GapsSkipHoles", evenly({0, 2, 3}), 4, {}, 1000, 1, 0, 0, 0, 1e9, 0, 1, 0, 0},
  };
}

class StreamStatsTest : public testing::TestWithParam<StatsCase> {};

TEST_P(StreamStatsTest, Figures) {
  const StatsCase& c = GetParam();
  StreamStats s = streamStats(c.Arrivals, c.Expected, c.SendTimes);
  EXPECT_EQ(s.Expected, c.Expected);
  EXPECT_EQ(s.Lost, c.Lost);
  EXPECT_EQ(s.Duplicates, c.Duplicates);
  EXPECT_EQ(s.Reordered, c.Reordered);
  EXPECT_EQ(s.Foreign, c.Foreign);
  EXPECT_EQ(s.Unique + s.Lost, c.Expected);
  EXPECT_EQ(s.Received, c.Arrivals.size() - c.Foreign);
  EXPECT_DOUBLE_EQ(s.LossRatio, c.Expected ? double(c.Lost) / double(c.Expected) : 0);
  EXPECT_NEAR(s.RateBps, c.RateBps, 1e-6 * c.RateBps);
  EXPECT_DOUBLE_EQ(s.JitterNs, c.JitterNs);
  GapStats g = gapStats(c.Arrivals, c.PauseNs);
  EXPECT_EQ(g.Samples, c.GapSamples);
  EXPECT_DOUBLE_EQ(g.ErrorMedianNs, c.GapMedianNs);
  EXPECT_DOUBLE_EQ(g.ErrorP99Ns, c.GapP99Ns);
  // Too little to measure: one arrival has no rate, one transit no jitter.
  EXPECT_EQ(s.RateBps > 0, s.Received >= 2 && c.RateBps > 0);
  EXPECT_EQ(s.JitterSamples > 0, c.SendTimes.size() > 1 && s.Unique > 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamStatsTest, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.Name; });

TEST(Spread, NearestRankOfShuffledSample) {
  std::vector<double> values(100);
  std::iota(values.begin(), values.end(), 1);
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  Spread s = spreadOf(values);
  EXPECT_EQ(s.Count, 100u);
  EXPECT_EQ(s.Min, 1);
  EXPECT_EQ(s.Median, 50);
  EXPECT_EQ(s.P99, 99);
  EXPECT_EQ(s.Max, 100);

  Spread one = spreadOf({42});
  EXPECT_EQ(one.Median, 42);
  EXPECT_EQ(one.P99, 42);
  EXPECT_EQ(spreadOf({}).Count, 0u);
}

// Each datagram's transit above the fastest one's, on two clocks a second apart: the offset
// cancels, duplicates and IDs without a send time are left out.
TEST(DelayVariation, AboveTheFastest) {
  const int64_t offset = 1'700'000'000'000'000'000;  // a wall clock beside a schedule from 0
  std::vector<int64_t> send = {0, 1000, 2000, 3000, 4000};
  std::vector<Arrival> a = {{0, 1, offset + 500},  {1, 1, offset + 1400}, {2, 1, offset + 2900},
                            {2, 1, offset + 9999}, {4, 1, offset + 4401}, {9, 1, offset}};
  Spread d = delayVariation(a, send);
  // Transits 500, 400, 900, 401 above 400: 100, 0, 500, 1.
  EXPECT_EQ(d.Count, 4u);
  EXPECT_EQ(d.Min, 0);
  EXPECT_EQ(d.Median, 1);
  EXPECT_EQ(d.P99, 500);
  EXPECT_EQ(d.Max, 500);
  EXPECT_EQ(delayVariation({}, send).Count, 0u);
}

TEST(GapStats, RatioToPause) {
  // Gaps 1000, 1500, 1000, 900 against a pause of 1000.
  std::vector<Arrival> a = {{0, 1, 0}, {1, 1, 1000}, {2, 1, 2500}, {3, 1, 3500}, {4, 1, 4400}};
  EXPECT_DOUBLE_EQ(gapStats(a, 1000).RatioMedian, 1.0);
  EXPECT_DOUBLE_EQ(gapStats(a, 500).RatioMedian, 2.0);
  // An unpaced stream has no ratio, but its gaps are still its errors.
  GapStats unpaced = gapStats(a, 0);
  EXPECT_EQ(unpaced.RatioMedian, 0);
  EXPECT_EQ(unpaced.ErrorP99Ns, 1500);
}

// Records the client did not send: what gives them away, and an honest stream (losses,
// a network duplicate within the count sent) that does not look forged.
TEST(ForeignRecords, NamesWhatTheClientDidNotSend) {
  struct Case {
    const char* name;
    std::vector<Arrival> records;
    uint64_t sent;
    const char* says;  // nullptr: not tampered with
  };
  const Case cases[] = {
      {"honest", {{0, 100, 1}, {1, 100, 2}, {2, 100, 3}}, 3, nullptr},
      {"lossy with a duplicate", {{0, 100, 1}, {0, 100, 2}, {2, 100, 3}}, 3, nullptr},
      {"IDs never sent", {{0, 100, 1}, {7, 100, 2}, {9, 100, 3}}, 3, "2 with IDs this client never sent"},
      {"another size", {{0, 100, 1}, {1, 64, 2}}, 3, "1 of another size than 100"},
      {"more than sent", {{0, 100, 1}, {0, 100, 2}, {1, 100, 3}, {1, 100, 4}}, 3,
       "4 records of 3 datagrams sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamStats s = streamStats(c.records, c.sent, {});
    const std::optional<std::string> why = foreignRecords(c.records, s, c.sent, 100);
    if (c.says == nullptr) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_NE(why->find(c.says), std::string::npos) << *why;
      EXPECT_NE(why->find("tampered with"), std::string::npos);
    }
  }
}

}  // namespace
