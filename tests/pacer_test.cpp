#include "udpserver/pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "udpserver/metrics.hpp"

namespace {

// The schedule driven by a simulated clock, as the pacer thread drives it: each send takes
// sendCost, and the clock waits for the earliest deadline when nothing is due.
class ScheduleTest : public ::testing::Test {
 protected:
  struct Sent {
    const Stream* S;
    uint32_t Index;
    int64_t At;
  };

  const Stream* add(uint32_t count, int64_t pause, int64_t start) {
    auto s = std::make_unique<Stream>();
    s->Count = count;
    s->Pause = pause;
    s->Due = start + pause;
    const Stream* p = s.get();
    schedule.add(std::move(s));
    return p;
  }

  // The simulated clock, as the schedule reads it.
  auto clock() {
    return [this] { return now; };
  }

  // A send that records each datagram of the turn, each taking sendCost.
  auto record() {
    return [this](Stream& s, uint32_t n) {
      for (uint32_t k = 0; k < n; ++k) {
        sent.push_back({&s, s.Next + k, now});
        now += sendCost;
      }
      return n;
    };
  }

  // Runs until the schedule is empty or the clock passes end.
  void runUntil(int64_t end) {
    while (!schedule.empty() && now <= end) {
      now = std::max(now, schedule.earliest());
      schedule.serve(clock(), record());
    }
  }

  std::vector<Sent> of(const Stream* s) const {
    std::vector<Sent> out;
    for (const Sent& x : sent) {
      if (x.S == s) out.push_back(x);
    }
    return out;
  }

  Metrics metrics;
  Schedule schedule{metrics};
  std::vector<Sent> sent;
  int64_t now = 0;
  int64_t sendCost = 0;
};

TEST_F(ScheduleTest, KeepsAnAbsoluteScheduleWhateverTheSendsCost) {
  sendCost = 300;
  const Stream* s = add(100, 1000, 0);
  runUntil(INT64_MAX);
  auto got = of(s);
  ASSERT_EQ(got.size(), 100u);
  for (uint32_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Index, i);
    // Due at (i + 1) pauses; the cost of the earlier sends does not push it later.
    EXPECT_EQ(got[i].At, (i + 1) * 1000) << "datagram " << i;
  }
  EXPECT_TRUE(schedule.empty());
}

TEST_F(ScheduleTest, SendsWhatIsDueAtOnceWhenBehindButNothingEarly) {
  const Stream* s = add(10, 1000, 0);
  now = 5500;
  schedule.serve(clock(), record());
  ASSERT_EQ(of(s).size(), 5u);  // due at 1000 .. 5000
  EXPECT_EQ(of(s).back().Index, 4u);
  EXPECT_EQ(schedule.earliest(), 6000);
  now = 5999;
  EXPECT_EQ(schedule.serve(clock(), record()), 0u);
}

TEST_F(ScheduleTest, BoundsTheBurstAfterAStallAndLetsTheScheduleSlip) {
  const int64_t pause = 100000;
  const Stream* s = add(1000000, pause, 0);
  now = 10'000'000'000;  // a stall of 10 s
  while (schedule.serve(clock(), record())) {
  }
  // 4 ms of backlog at 100 us: the datagrams due at now - 4 ms .. now.
  EXPECT_EQ(of(s).size(), size_t{MAX_BACKLOG_NS / pause + 1});
  EXPECT_EQ(schedule.earliest(), now + pause);
  // Then the pace is the requested one again.
  runUntil(now + 10 * pause);
  auto got = of(s);
  ASSERT_GT(got.size(), size_t{MAX_BACKLOG_NS / pause + 5});
  for (size_t i = MAX_BACKLOG_NS / pause + 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].At - got[i - 1].At, pause);
  }
}

TEST_F(ScheduleTest, StreamsDueTogetherTakeTurns) {
  const Stream* a = add(3, 1000, 0);
  const Stream* b = add(3, 1000, 0);
  runUntil(INT64_MAX);
  ASSERT_EQ(sent.size(), 6u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].S, i % 2 == 0 ? a : b);
    EXPECT_EQ(sent[i].Index, i / 2);
  }
}

TEST_F(ScheduleTest, AnUnpacedStreamDoesNotStarveTheOthers) {
  sendCost = 1000;
  const Stream* flood = add(4000000000u, 0, 0);
  const Stream* paced = add(5, 100000, 0);
  runUntil(1'000'000);
  auto got = of(paced);
  ASSERT_EQ(got.size(), 5u);
  for (uint32_t i = 0; i < got.size(); ++i) {
    int64_t due = (i + 1) * 100000;
    EXPECT_GE(got[i].At, due);
    // Late by at most the flood's one turn.
    EXPECT_LE(got[i].At, due + MAX_BATCH * sendCost) << "datagram " << i;
  }
  // And the flood used the time in between.
  EXPECT_GT(of(flood).size(), 900u);
}

TEST_F(ScheduleTest, ADatagramNotTakenByTheKernelIsSentAgainNotSkipped) {
  const Stream* s = add(10, 0, 0);
  // Each turn the send takes only the first of the datagrams handed to it.
  while (!schedule.empty()) {
    schedule.serve(clock(), [&](Stream& x, uint32_t) {
      sent.push_back({&x, x.Next, now});
      return 1u;
    });
  }
  auto got = of(s);
  ASSERT_EQ(got.size(), 10u);
  for (uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Index, i);
}

TEST_F(ScheduleTest, EndsEveryStreamToAnUnreachableDestinationAndNoOther) {
  struct Case {
    const char* stream;
    uint16_t port;
    bool ends;
  };
  // The report names what the kernel saw: on a dual-stack socket the IPv4-mapped form.
  const asio::ip::udp::endpoint report(asio::ip::make_address("::ffff:127.0.0.1"), 5000);
  const Case cases[] = {
      {"127.0.0.1", 5000, true},  {"::ffff:127.0.0.1", 5000, true},
      {"127.0.0.1", 5001, false}, {"127.0.0.2", 5000, false},
      {"::1", 5000, false},
  };
  std::vector<const Stream*> streams;
  for (const Case& c : cases) {
    auto st = std::make_unique<Stream>();
    st->Count = 10;
    st->Pause = 1000;
    st->Due = 1000;
    st->To = {asio::ip::make_address(c.stream), c.port};
    streams.push_back(st.get());
    schedule.add(std::move(st));
  }
  std::vector<const Stream*> ended;
  schedule.removeTo(report, [&](const Stream& x) { ended.push_back(&x); });
  std::vector<const Stream*> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].ends) want.push_back(streams[i]);
  }
  EXPECT_EQ(ended, want);
  EXPECT_EQ(schedule.size(), std::size(cases) - want.size());
  // The others keep their schedule.
  runUntil(INT64_MAX);
  EXPECT_EQ(sent.size(), 10 * (std::size(cases) - want.size()));
}

}  // namespace
