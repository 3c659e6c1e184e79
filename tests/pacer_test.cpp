#include "udpserver/pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/stream_caps.hpp"
#include "udpserver/unreachable.hpp"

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

// After a stall a stream sends at most MAX_BURST_NS of its schedule at once, catches up on
// at most MAX_BACKLOG_NS at its catch-up rate, gives up (and counts) the rest, and then keeps
// its pace: at no time does it send faster than a token bucket of its catch-up rate and a
// depth of MAX_BURST_NS would let it.
TEST_F(ScheduleTest, AfterAStallBurstsBoundedlyCatchesUpAtABoundedRateAndCountsTheSlip) {
  for (int64_t pause : {1000, 30000, 100000, 1000000}) {
    SCOPED_TRACE("pause " + std::to_string(pause));
    sent.clear();
    now = 0;
    const int64_t gap = catchUpGap(pause);
    const int64_t backlog = MAX_BACKLOG_NS / pause + 1;
    const size_t atOnce = size_t(MAX_BURST_NS / gap + 1);
    // Enough to catch up (each datagram sent gains pause - gap) and then some.
    const uint32_t count = uint32_t((CATCH_UP_DIVISOR + 1) * (backlog + 1) + atOnce + 50);
    const Stream* s = add(count, pause, 0);
    const int64_t stall = 10'000'000'000;
    now = stall;
    const uint64_t slipped = metrics.StreamScheduleSlippedNs.get();
    runUntil(INT64_MAX);
    ASSERT_TRUE(schedule.empty());
    // The schedule is given up to MAX_BACKLOG_NS before the stall's end.
    EXPECT_EQ(metrics.StreamScheduleSlippedNs.get() - slipped,
              uint64_t(stall - MAX_BACKLOG_NS - pause));
    auto got = of(s);
    ASSERT_EQ(got.size(), count);
    size_t first = 0;
    while (first < got.size() && got[first].At == stall) ++first;
    EXPECT_EQ(first, std::min<size_t>(atOnce, size_t(backlog)));
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].Index, i);
      // The bucket: a gap per datagram, with MAX_BURST_NS saved up at the stall's end.
      EXPECT_GE(got[i].At, stall - MAX_BURST_NS + int64_t(i) * gap) << i;
    }
    // Caught up: the last datagrams keep the requested pause.
    for (size_t i = got.size() - 5; i < got.size(); ++i) {
      EXPECT_EQ(got[i].At - got[i - 1].At, pause) << i;
    }
  }
}

// A turn that comes late (a wake-up delayed by the machine) sends the datagrams due by then
// but spreads those beyond the burst bound at the catch-up rate.
TEST_F(ScheduleTest, ALateTurnSendsWhatIsDueWithinTheBurstBound) {
  const int64_t pause = 100000;
  const Stream* s = add(100, pause, 0);
  now = 2 * MAX_BURST_NS;  // more due than the bound lets go
  schedule.serve(clock(), record());
  const size_t atOnce = size_t(MAX_BURST_NS / catchUpGap(pause) + 1);
  EXPECT_EQ(of(s).size(), atOnce);
  EXPECT_EQ(schedule.earliest(), now - MAX_BURST_NS + int64_t(atOnce) * catchUpGap(pause));
}

TEST(GsoGroup, GroupsOnlyWhatIsDueWithinTheWindow) {
  struct Case {
    int64_t pause;
    uint32_t size, group;
  };
  const Case cases[] = {
      {96000, 1200, 1},  // 100 Mbit/s: each datagram on its own
      {38400, 1200, 2},  // 250 Mbit/s
      {9600, 1200, 10},  // 1 Gbit/s
      {2800, 1400, 35},  // 4 Gbit/s
      {0, 1400, 46},     // unpaced: as many as a GSO send takes
      {1000, 65507, 1},  // one datagram fills a GSO send
      {1000, 0, 1},     {GSO_WINDOW_NS + 1, 12, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gsoGroup(c.pause, c.size), c.group) << c.pause << " " << c.size;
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

// A stream whose place the caps gave to another client's sends nothing more at its next turn
// and leaves the schedule; the others keep theirs.
TEST_F(ScheduleTest, AStreamEndedByTheCapsSendsNothingMore) {
  StreamCaps caps(StreamBudget{8, 8, 2});
  auto stream = [&](const char* to, uint32_t session) {
    auto st = std::make_unique<Stream>();
    st->Count = 10;
    st->Pause = 1000;
    st->Due = 1000;
    st->SessionId = session;
    st->To = {asio::ip::make_address(to), 5000};
    EXPECT_EQ(caps.take({session, st->To, 10, 12, 0}, st->Slot), CapReached::None);
    const Stream* p = st.get();
    schedule.add(std::move(st));
    return p;
  };
  const Stream* kept = stream("192.0.2.1", 1);
  const Stream* ended = stream("192.0.2.1", 2);
  now = 2500;
  runUntil(2500);
  ASSERT_EQ(of(ended).size(), 2u);
  StreamSlot other;
  ASSERT_EQ(caps.take({3, {asio::ip::make_address("192.0.2.2"), 5000}, 10, 12, 0}, other),
            CapReached::None);
  runUntil(INT64_MAX);
  EXPECT_EQ(of(kept).size(), 10u);
  EXPECT_EQ(of(ended).size(), 2u);
  EXPECT_TRUE(schedule.empty());
  EXPECT_EQ(caps.running(), 1u);
}

TEST_F(ScheduleTest, RemovesTheStreamsTheCapsEndedAndKeepsTheOthersSchedule) {
  StreamCaps caps(StreamBudget{8, 8, 3});
  auto stream = [&](const char* to, uint32_t session) {
    auto st = std::make_unique<Stream>();
    st->Count = 10;
    st->Pause = 1000;
    st->Due = 1000 + session;
    st->To = {asio::ip::make_address(to), 5000};
    EXPECT_EQ(caps.take({session, st->To, 10, 12, 0}, st->Slot), CapReached::None);
    const Stream* p = st.get();
    schedule.add(std::move(st));
    return p;
  };
  const Stream* a1 = stream("192.0.2.1", 1);
  stream("192.0.2.1", 2);
  const Stream* b = stream("192.0.2.2", 3);
  StreamSlot other;
  ASSERT_EQ(caps.take({4, {asio::ip::make_address("192.0.2.3"), 5000}, 10, 12, 0}, other),
            CapReached::None);
  schedule.removeEnded();
  EXPECT_EQ(schedule.size(), 2u);
  runUntil(INT64_MAX);
  EXPECT_EQ(of(a1).size(), 10u);
  EXPECT_EQ(of(b).size(), 10u);
  EXPECT_EQ(sent.size(), 20u);
}

// Streams to given destinations, and reports about them on the simulated clock.
class ReportTest : public ScheduleTest {
 protected:
  static constexpr int64_t kSecond = 1'000'000'000;

  // A stream of session `session` to to:port that has sent `sent` of its 1000 datagrams.
  Stream* stream(const char* to, uint16_t port, uint32_t session, uint32_t sent) {
    auto s = std::make_unique<Stream>();
    s->Count = 1000;
    s->Next = sent;
    s->Pause = 1000;
    s->Due = 1000 + sent;
    s->SessionId = session;
    s->To = {asio::ip::make_address(to), port};
    Stream* p = s.get();
    schedule.add(std::move(s));
    return p;
  }

  static UnreachableReport report(const char* to, uint16_t port, uint32_t type, uint32_t session,
                                  uint32_t index, Unreachable kind, int64_t at = 0) {
    unsigned char quote[12];
    putU32(quote, type);
    putU32(quote + 4, session);
    putU32(quote + 8, index);
    std::optional<QuotedDatagram> q = quotedStreamDatagram(quote, sizeof quote);
    return UnreachableReport{destinationKey({asio::ip::make_address(to), port}),
                             q.value_or(QuotedDatagram{}), kind, at};
  }

  // Acts on r; returns the streams it ended.
  std::vector<const Stream*> act(const UnreachableReport& r) {
    std::vector<const Stream*> ended;
    schedule.report(r, [&](const Stream& x) { ended.push_back(&x); });
    return ended;
  }
};

TEST_F(ReportTest, APortUnreachableEndsOnlyTheStreamWhoseSentDatagramItQuotes) {
  // The kernel names the destination as it saw it: on a dual-stack socket the IPv4-mapped
  // form of the stream's address.
  const uint32_t data = code(MessageType::Data);
  struct Case {
    const char* what;
    UnreachableReport r;
    bool ends;
  };
  const Case cases[] = {
      {"its own datagram", report("::ffff:127.0.0.1", 5000, data, 7, 0, Unreachable::Port), true},
      {"its last datagram sent", report("127.0.0.1", 5000, data, 7, 99, Unreachable::Port), true},
      {"an index not yet sent", report("127.0.0.1", 5000, data, 7, 100, Unreachable::Port), false},
      {"another session", report("127.0.0.1", 5000, data, 8, 0, Unreachable::Port), false},
      {"not DATA", report("127.0.0.1", 5000, code(MessageType::Echo), 7, 0, Unreachable::Port),
       false},
      {"another port", report("127.0.0.1", 5001, data, 7, 0, Unreachable::Port), false},
      {"another address", report("127.0.0.2", 5000, data, 7, 0, Unreachable::Port), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stream* mine = stream("127.0.0.1", 5000, 7, 100);
    stream("127.0.0.2", 5000, 9, 100);
    uint64_t ignored = metrics.UnreachableReportsIgnored.get();
    std::vector<const Stream*> ended = act(c.r);
    EXPECT_EQ(ended, c.ends ? std::vector<const Stream*>{mine} : std::vector<const Stream*>{});
    EXPECT_EQ(metrics.UnreachableReportsIgnored.get() - ignored, c.ends ? 0u : 1u);
    EXPECT_EQ(schedule.size(), c.ends ? 1u : 2u);
    // Every stream left still sends its whole schedule.
    sent.clear();
    runUntil(INT64_MAX);
    EXPECT_EQ(sent.size(), c.ends ? 900u : 1800u);
    EXPECT_EQ(schedule.index().size(), 0u);
  }
  EXPECT_EQ(metrics.StreamsEndedUnreachable.get(), 2u);
  EXPECT_EQ(metrics.UnreachableReportsEnded.get(), 2u);
}

TEST(QuotedDatagram, OnlyAWholeDataHeaderIsAStreamsDatagram) {
  unsigned char quote[12];
  putU32(quote, code(MessageType::Data));
  putU32(quote + 4, 0x01020304);
  putU32(quote + 8, 42);
  std::optional<QuotedDatagram> q = quotedStreamDatagram(quote, 12);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->SessionId, 0x01020304u);
  EXPECT_EQ(q->Index, 42u);
  // A router may quote only the UDP header, or a few bytes of the payload.
  for (size_t n : {0u, 4u, 8u, 11u}) EXPECT_FALSE(quotedStreamDatagram(quote, n)) << n;
  putU32(quote, code(MessageType::Echo));
  EXPECT_FALSE(quotedStreamDatagram(quote, 12));
}

TEST_F(ReportTest, AHostUnreachableEndsAStreamOnlyOnceItPersists) {
  const uint32_t data = code(MessageType::Data);
  struct Case {
    const char* what;
    std::vector<int64_t> reports;  // times of host unreachables, ms
    bool ends;
  };
  const Case cases[] = {
      {"one report", {0}, false},
      {"a 1.5 s blip", {0, 500, 1000, 1500}, false},
      {"persisting 2 s", {0, 500, 1000, 1500, 2000}, true},
      {"persisting sparsely", {0, 1900, 2100}, true},
      {"two blips with a gap of 2 s", {0, 1500, 3500, 5000}, false},
      {"a blip, a gap, then persisting", {0, 1500, 3500, 4500, 5500}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stream* s = stream("2001:db8::1", 5000, 7, 10);
    std::vector<const Stream*> ended;
    for (int64_t ms : c.reports) {
      ASSERT_TRUE(ended.empty()) << "ended before " << ms << " ms";
      ended = act(report("2001:db8::1", 5000, data, 7, 3, Unreachable::HostOrNetwork,
                         100 * kSecond + ms * 1'000'000));
    }
    EXPECT_EQ(ended, c.ends ? std::vector<const Stream*>{s} : std::vector<const Stream*>{});
    // A port unreachable ends a stream that survived at once.
    if (!c.ends) {
      EXPECT_EQ(act(report("2001:db8::1", 5000, data, 7, 3, Unreachable::Port)).size(), 1u);
    }
    EXPECT_TRUE(schedule.empty());
  }
  EXPECT_GT(metrics.UnreachableReportsPending.get(), 0u);
}

TEST_F(ReportTest, AReportForADestinationWithoutStreamsIsDroppedAtOnce) {
  stream("127.0.0.1", 5000, 7, 10);
  const StreamIndex& index = schedule.index();
  EXPECT_TRUE(index.has(destinationKey({asio::ip::make_address("::ffff:127.0.0.1"), 5000}), 7));
  EXPECT_FALSE(index.has(destinationKey({asio::ip::make_address("127.0.0.1"), 5000}), 8));
  EXPECT_FALSE(index.has(destinationKey({asio::ip::make_address("127.0.0.1"), 5001}), 7));
  EXPECT_FALSE(index.has(destinationKey({asio::ip::make_address("::1"), 5000}), 7));
  // Through the pacer: a report its index refuses is counted at once, and never queued (the
  // pacer, without a stream, has no thread to wake).
  Log log;
  Pacer pacer(metrics, log);
  uint64_t ignored = metrics.UnreachableReportsIgnored.get();
  for (uint16_t port = 1024; port < 1024 + 1000; ++port) {
    pacer.reportUnreachable({asio::ip::make_address("127.0.0.1"), port}, QuotedDatagram{7, 0},
                            Unreachable::Port, 0);
  }
  EXPECT_EQ(metrics.UnreachableReportsIgnored.get() - ignored, 1000u);
  EXPECT_EQ(schedule.size(), 1u);
}

// Streams taken from the middle of the heap leave the others in their order.
TEST_F(ReportTest, StreamsEndedAnywhereInTheScheduleLeaveTheOthersInOrder) {
  const uint32_t data = code(MessageType::Data);
  std::vector<Stream*> streams;
  for (uint16_t i = 0; i < 64; ++i) {
    Stream* s = stream("127.0.0.1", static_cast<uint16_t>(2000 + i), i, 1);
    s->Pause = 1000 + 37 * ((i * 11) % 64);
    streams.push_back(s);
  }
  for (uint16_t i = 0; i < 64; i += 3) {
    ASSERT_EQ(
        act(report("127.0.0.1", static_cast<uint16_t>(2000 + i), data, i, 0, Unreachable::Port))
            .size(),
        1u);
  }
  // What is left is served earliest first.
  int64_t last = INT64_MIN;
  bool inOrder = true;
  while (!schedule.empty()) {
    int64_t due = schedule.earliest();
    inOrder = inOrder && due >= last;
    last = due;
    now = std::max(now, due);
    schedule.serve(clock(), record());
  }
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(sent.size(), (64u - 22u) * 999u);
}

// A stream that falls more than its bound behind its schedule, the slips counted, ends at its
// next turn, with its own line and count; one within the bound keeps going.
TEST_F(ScheduleTest, AStreamTooFarBehindItsScheduleEnds) {
  // The bound: its schedule, at least MIN_STREAM_BEHIND_NS, at most MAX_STREAM_BEHIND_NS.
  EXPECT_EQ(streamBehindBound(1000, 1'000'000), 1'000'000'000);
  EXPECT_EQ(streamBehindBound(100000, 1'000'000), MAX_STREAM_BEHIND_NS);
  EXPECT_EQ(streamBehindBound(3, 1'000'000), MIN_STREAM_BEHIND_NS);
  EXPECT_EQ(streamBehindBound(UINT32_MAX, 10'000'000'000), MAX_STREAM_BEHIND_NS);
  EXPECT_EQ(streamBehindBound(5, 0), INT64_MAX);

  auto addBounded = [&](uint32_t count, int64_t pause, int64_t start) {
    auto s = std::make_unique<Stream>();
    s->Count = count;
    s->Pause = pause;
    s->Due = start + pause;
    s->MaxBehind = s->Slack = streamBehindBound(count, pause);
    const Stream* p = s.get();
    schedule.add(std::move(s));
    return p;
  };
  std::vector<std::pair<const Stream*, int64_t>> ended;
  auto serve = [&] {
    return schedule.serve(clock(), record(), [&](const Stream& s, int64_t behind) {
      ended.push_back({&s, behind});
    });
  };
  // 1,000 datagrams 1 ms apart: a bound of 1 s. Stalls of 600 ms twice: the first slips the
  // schedule by 596 ms (the rest of it is caught up), the second passes the bound.
  const Stream* s = addBounded(1000, 1'000'000, 0);
  now = 601'000'000;
  serve();
  EXPECT_TRUE(ended.empty());
  size_t before = sent.size();
  EXPECT_GT(before, 0u);
  // The second stall: some 500 ms behind its slipped schedule, over the 404 ms left.
  now = 1'101'000'000;
  serve();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, s);
  // Due at (sent + 1) ms plus the 596 ms slipped: now less that, plus the slip.
  EXPECT_GT(ended[0].second, 1'000'000'000);
  EXPECT_EQ(metrics.StreamsEndedBehind.get(), 1u);
  EXPECT_TRUE(schedule.empty());
  EXPECT_EQ(schedule.index().size(), 0u);

  // Within the bound: a 900 ms stall of a stream with a 2 s bound costs it nothing but slip.
  ended.clear();
  sent.clear();  // t may take the ended stream's address
  const Stream* t = addBounded(5000, 1'000'000, now);
  now += 900'000'000;
  serve();
  EXPECT_TRUE(ended.empty());
  runUntil(INT64_MAX);
  EXPECT_TRUE(ended.empty());
  auto got = of(t);
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.back().Index, 4999u);
  EXPECT_EQ(metrics.StreamsEndedDone.get(), 1u);
}

}  // namespace
