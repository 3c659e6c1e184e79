// The capacity search on made-up feedback: trials through a simulated token bucket, and the
// ladder's moves.
#include "udpclient/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t SIZE = 1200;
constexpr int64_t WIRE = SIZE + 42;  // what a loopback's bucket counts of a datagram
constexpr int64_t BASE_DELAY = 30'000;

// A token bucket of rateBps (counting WIRE bytes a datagram) with burst bytes and a queue of
// limit bytes, fed count datagrams paced at offeredBps (IP layer) from time 0, with the bucket
// holding `tokens` bytes at the start. Departures are arrivals after BASE_DELAY.
TrialInput throughBucket(double rateBps, double burst, double limit, double offeredBps,
                         uint64_t count, double tokens) {
  TrialInput t;
  t.Sent = count;
  double pause = (SIZE + IP_UDP_HEADER_BYTES) * 8e9 / offeredBps;
  double perByte = 8e9 / rateBps;
  double lastDeparture = 0, queuedUntil = 0;
  std::vector<double> departures;  // of the datagrams still queued
  for (uint64_t i = 0; i < count; ++i) {
    double send = static_cast<double>(i) * pause;
    t.SendTimes.push_back(static_cast<int64_t>(send));
    // Tokens gained since the last departure, then what waiting for the rest costs.
    std::erase_if(departures, [&](double d) { return d <= send; });
    if (static_cast<double>(departures.size()) * WIRE + WIRE > limit) continue;  // dropped
    double start = std::max(send, queuedUntil);
    double have = std::min(burst, tokens + (start - lastDeparture) / perByte);
    double leave = have >= WIRE ? start : start + (WIRE - have) * perByte;
    tokens = std::min(burst, have + (leave - start) / perByte) - WIRE;
    lastDeparture = leave;
    queuedUntil = leave;
    departures.push_back(leave);
    t.Arrivals.push_back(
        {static_cast<uint32_t>(i), SIZE, static_cast<int64_t>(leave) + BASE_DELAY});
  }
  return t;
}

// The truth the busy runs must find: the bucket's rate at the IP layer.
double ipTruth(double rateBps) { return rateBps * (SIZE + IP_UDP_HEADER_BYTES) / WIRE; }

TEST(AnalyzeTrial, BusyRunsGiveTheBucketsRateWhateverTheOverloadAndBurst) {
  struct Case {
    double Rate, Offered, Tokens, Limit;
  };
  const Case cases[] = {
      {20e6, 40e6, 32768, 1e9},      // deep queue, full bucket at the start
      {100e6, 110e6, 4000, 1e9},     // slight overload
      {100e6, 400e6, 32768, 16384},  // heavy overload into a short queue: loss
      {500e6, 600e6, 2 * WIRE, 1e9},
  };
  SearchConfig c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Offered);
    int64_t minDelay = INT64_MAX;
    uint64_t count = static_cast<uint64_t>(0.1 * k.Offered / ((SIZE + 28) * 8));
    TrialFigures f = analyzeTrial(throughBucket(k.Rate, 32768, k.Limit, k.Offered, count, k.Tokens),
                                  minDelay, c);
    ASSERT_FALSE(f.Busy.empty());
    EXPECT_NEAR(f.BusyIpBps / ipTruth(k.Rate), 1, 1e-4);
    EXPECT_TRUE(f.Congested);
    EXPECT_EQ(minDelay, BASE_DELAY);
    // Over the whole trial the saved-up burst shows as more than the bucket's rate.
    if (k.Tokens > 8000 && k.Limit > 1e6) {
      EXPECT_GT(f.DeliveredIpBps, ipTruth(k.Rate) * 1.001);
    }
  }
}

TEST(AnalyzeTrial, BelowTheRateNothingQueuesAndNothingIsCongested) {
  SearchConfig c;
  int64_t minDelay = INT64_MAX;
  TrialFigures f = analyzeTrial(throughBucket(100e6, 32768, 1e9, 90e6, 500, 32768), minDelay, c);
  EXPECT_TRUE(f.Busy.empty());
  EXPECT_EQ(f.BusyIpBps, 0);
  EXPECT_FALSE(f.Congested);
  EXPECT_NEAR(f.DeliveredIpBps / 90e6, 1, 1e-3);
  EXPECT_EQ(f.Lost, 0u);
}

TEST(AnalyzeTrial, LossAndReorderingAreCountedAndBreakNoRunsThemselves) {
  SearchConfig c;
  int64_t minDelay = INT64_MAX;
  TrialInput t = throughBucket(50e6, 32768, 16384, 200e6, 2000, WIRE);
  ASSERT_LT(t.Arrivals.size(), 2000u);
  std::swap(t.Arrivals[10], t.Arrivals[11]);
  TrialFigures f = analyzeTrial(t, minDelay, c);
  EXPECT_EQ(f.Lost, 2000 - t.Arrivals.size());
  EXPECT_EQ(f.Reordered, 1u);
  EXPECT_TRUE(f.Congested);
  EXPECT_NEAR(f.BusyIpBps / ipTruth(50e6), 1, 1e-3);
}

TEST(AnalyzeTrial, AnIdleGapSplitsRunsAndShortRunsAreLeftOut) {
  SearchConfig c;
  int64_t minDelay = INT64_MAX;
  // Two bursts of queued datagrams 20 ms apart: each run alone is at the bottleneck's pace,
  // the gap between them is not.
  TrialInput t;
  int64_t gap = (SIZE + 28) * 8 * 1000 / 100;  // ns per datagram at 100 Mbit/s (IP layer)
  uint32_t id = 0;
  for (int burst = 0; burst < 2; ++burst) {
    int64_t origin = burst * 30'000'000;
    int n = burst == 0 ? 200 : 10;  // the second is too short to time
    for (int k = 0; k < n; ++k, ++id) {
      t.SendTimes.push_back(origin + k);  // sent together, stamped apart
      t.Arrivals.push_back({id, SIZE, origin + BASE_DELAY + k * gap});
    }
  }
  t.Sent = id;
  // The path's minimum delay was seen before.
  minDelay = BASE_DELAY;
  TrialFigures f = analyzeTrial(t, minDelay, c);
  ASSERT_EQ(f.Busy.size(), 1u);
  EXPECT_NEAR(f.Busy[0].IpBps / 100e6, 1, 1e-6);
  EXPECT_EQ(f.Busy[0].Datagrams, 198u);  // from the first queued arrival, the 2nd of the burst
}

TEST(AnalyzeTrial, ASendersStallCutsTheRunThatOnlyLooksQueued) {
  SearchConfig c;
  // Paced at 50 Mbit/s (IP layer) well below the bottleneck, but the sender stalls for 5 ms
  // after datagram 100 and sends the rest late: their delays grow though no queue stood.
  TrialInput t;
  int64_t pause = (SIZE + 28) * 8 * 1000 / 50;
  for (uint32_t id = 0; id < 400; ++id) {
    int64_t due = id * pause;
    t.SendTimes.push_back(due);
    int64_t late = id >= 100 ? 5'000'000 : 0;
    t.Arrivals.push_back({id, SIZE, due + late + BASE_DELAY});
  }
  t.Sent = 400;
  int64_t minDelay = BASE_DELAY;
  TrialFigures f = analyzeTrial(t, minDelay, c);
  // What is left looks queued but runs at the sender's pace: never below the offered rate.
  for (const BusyRun& r : f.Busy) EXPECT_NEAR(r.IpBps / 50e6, 1, 1e-3);
  RateSearch s(c);
  EXPECT_FALSE(s.saturates(f, 50e6));
}

TEST(LatestSendTimes, ABatchIsSpreadUpToTheNextBatchsStamp) {
  std::vector<int64_t> t = {10, 20, 20, 20, 30, 40, 40};
  latestSendTimes(t);
  EXPECT_EQ(t, (std::vector<int64_t>{10, 20, 23, 26, 30, 40, 40}));
}

// Figures of a trial as the search reads them.
TrialFigures figures(bool congested, double busy = 0, double delivered = 0) {
  TrialFigures f;
  f.Congested = congested;
  f.BusyIpBps = busy;
  f.DeliveredIpBps = delivered;
  return f;
}

// A trial at the search's rate whose queue stood while the bottleneck delivered less.
TrialFigures saturatedAt(const RateSearch& s) { return figures(true, s.rate() * 0.95); }

TEST(RateSearch, ClimbsFastThenSettlesJustAboveWhatTheBottleneckDelivered) {
  SearchConfig c;
  RateSearch s(c);
  EXPECT_DOUBLE_EQ(s.rate(), c.StartBps);
  s.feed(figures(false));
  EXPECT_NEAR(s.rate() / (c.StartBps * std::pow(c.StepRatio, c.FastSteps)), 1, 1e-9);
  for (int k = 0; k < 5; ++k) s.feed(figures(false));
  EXPECT_TRUE(s.fast());
  EXPECT_FALSE(s.saturated());
  // Far above the bottleneck: the next trials go just above what it delivered.
  s.feed(figures(true, 98.9e6, 120e6));
  EXPECT_FALSE(s.fast());
  EXPECT_TRUE(s.saturated());
  EXPECT_GT(s.rate(), 98.9e6);
  EXPECT_LT(s.rate(), 98.9e6 * c.StepRatio * c.StepRatio * c.StepRatio);
}

TEST(RateSearch, StepsUpWithoutCongestionAndDownOnlyAfterTwoInARow) {
  SearchConfig c;
  RateSearch s(c);
  s.feed(saturatedAt(s));
  int rung = s.rung();
  s.feed(figures(false));
  EXPECT_EQ(s.rung(), rung + 1);
  s.feed(saturatedAt(s));
  EXPECT_EQ(s.rung(), rung + 1);  // one congested trial holds
  s.feed(saturatedAt(s));
  EXPECT_EQ(s.rung(), rung);  // the second in a row steps down
  s.feed(saturatedAt(s));
  EXPECT_EQ(s.rung(), rung);  // and the count starts over
  // A queue at the offered rate is the sender's, not the bottleneck's: no congestion.
  s.feed(figures(true, s.rate()));
  EXPECT_EQ(s.rung(), rung + 1);
  // Trials without congestion in a row: the congestion was passing, the fast climb resumes.
  for (int k = 1; k < c.ResumeFast; ++k) s.feed(figures(false));
  EXPECT_TRUE(s.fast());
}

TEST(RateSearch, EndsOnceEnoughBusyTrialsFollowedTheFirstCongestion) {
  SearchConfig c;
  RateSearch s(c);
  s.feed(saturatedAt(s));
  int fed = 0;
  while (!s.done() && fed < 100) {
    s.feed(fed % 2 == 0 ? saturatedAt(s) : figures(false));
    ++fed;
  }
  EXPECT_TRUE(s.done());
  EXPECT_GE(fed, c.FineTrials);
}

TEST(RateSearch, ASenderThatCannotKeepUpIsTriedAtWhatItManaged) {
  SearchConfig c;
  RateSearch s(c);
  while (s.rate() < 500e6) s.feed(figures(false, 0, s.rate()));
  s.feed(figures(false, 0, 300e6));
  EXPECT_FALSE(s.fast());
  EXPECT_GT(s.rate(), 300e6);
  EXPECT_LT(s.rate(), 300e6 * 1.1);
}

TEST(RateSearch, StaysBelowARateTheServerRefused) {
  SearchConfig c;
  RateSearch s(c);
  while (s.rate() < 100e6) s.feed(figures(false));
  double refused = s.rate();
  s.ceilingAt(refused);
  EXPECT_LT(s.rate(), refused);
  for (int k = 0; k < 5; ++k) s.feed(figures(false));
  EXPECT_LT(s.rate(), refused);
}

}  // namespace
