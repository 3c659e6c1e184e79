#include "udpserver/stream_caps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "udpserver/metrics.hpp"

namespace {

StreamRequest request(uint32_t session, const char* address, uint64_t egress = 0,
                      uint16_t port = 5000) {
  return {session, {asio::ip::make_address(address), port}, 10, 1200, egress};
}

StreamBudget budget(uint32_t perSession, uint32_t perClient, uint32_t inAll,
                    uint64_t clientEgress = 0, uint64_t serverEgress = 0) {
  return {perSession, perClient, inAll, clientEgress, serverEgress};
}

TEST(StreamCaps, EachCapRefusesTheStreamBeyondItAndFreesItsPlaceWhenAStreamEnds) {
  StreamCaps caps(budget(2, 3, 4));
  struct Step {
    uint32_t session;
    const char* to;
    CapReached want;
  };
  const Step steps[] = {
      {1, "192.0.2.1", CapReached::None},
      {1, "192.0.2.1", CapReached::None},
      {1, "192.0.2.1", CapReached::Session},
      {3, "192.0.2.2", CapReached::None},
      {3, "192.0.2.2", CapReached::None},
      // Every place taken; the asking client holds as many as the largest holder.
      {4, "192.0.2.2", CapReached::Server},
      {2, "192.0.2.1", CapReached::Server},
  };

  std::vector<StreamSlot> held;
  for (size_t i = 0; i < std::size(steps); ++i) {
    StreamSlot slot;
    EXPECT_EQ(caps.take(request(steps[i].session, steps[i].to), slot), steps[i].want)
        << "step " << i;
    if (steps[i].want == CapReached::None) held.push_back(std::move(slot));
  }
  EXPECT_EQ(caps.running(), 4u);
  // A refused take leaves nothing behind; an ended stream gives its place back.
  held.erase(held.begin());
  EXPECT_EQ(caps.running(), 3u);
  StreamSlot again;
  EXPECT_EQ(caps.take(request(1, "192.0.2.1"), again), CapReached::None);
  held.clear();
  EXPECT_EQ(caps.running(), 1u);
  again = StreamSlot();
  EXPECT_EQ(caps.running(), 0u);
  EXPECT_EQ(caps.limit(CapReached::Session), 2u);
  EXPECT_EQ(caps.limit(CapReached::Client), 3u);
  EXPECT_EQ(caps.limit(CapReached::Server), 4u);
}

// Streams to the addresses of one client count together, whatever session and port.
TEST(StreamCaps, CountsByClient) {
  struct Case {
    const char* first;
    const char* second;
    bool sameClient;
  };
  const Case cases[] = {
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "::192.0.2.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    StreamCaps caps(budget(8, 1, 8));
    StreamSlot a, b;
    ASSERT_EQ(caps.take(request(1, c.first, 0, 1000), a), CapReached::None);
    EXPECT_EQ(caps.take(request(2, c.second, 0, 2000), b),
              c.sameClient ? CapReached::Client : CapReached::None);
  }
}

// With every place taken, the client holding the most gives up its newest stream to a client
// holding fewer; the ended stream's place is given back once, when it is ended.
TEST(StreamCaps, AFullServerEndsTheLargestHoldersNewestStreamForAClientHoldingFewer) {
  Metrics metrics;
  StreamCaps caps(budget(8, 8, 5), &metrics);
  struct Held {
    StreamSlot slot;
    uint32_t session;
  };
  std::vector<Held> held(5);
  // a holds 3 (sessions 1, 2, 3 in that order), b holds 2.
  const char* to[] = {"192.0.2.1", "192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.2"};
  for (uint32_t i = 0; i < 5; ++i) {
    held[i].session = i + 1;
    ASSERT_EQ(caps.take(request(i + 1, to[i]), held[i].slot), CapReached::None);
  }
  // c holds none: a's newest (session 3) ends.
  StreamSlot c1;
  StreamRequest evicted;
  ASSERT_EQ(caps.take(request(6, "192.0.2.3"), c1, &evicted), CapReached::None);
  EXPECT_EQ(evicted.SessionId, 3u);
  EXPECT_EQ(evicted.To.address().to_string(), "192.0.2.1");
  EXPECT_TRUE(held[2].slot.ended());
  for (int i : {0, 1, 3, 4}) EXPECT_FALSE(held[i].slot.ended()) << i;
  EXPECT_EQ(caps.running(), 5u);
  EXPECT_EQ(metrics.StreamsRunning.get(), 5);
  // The ended stream's slot, destroyed when the pacer drops it, gives nothing back again.
  held[2].slot = StreamSlot();
  EXPECT_EQ(caps.running(), 5u);
  // a and b now hold 2 each, c 1: c still holds fewer and takes from one of them.
  StreamSlot c2;
  evicted = {};
  ASSERT_EQ(caps.take(request(7, "192.0.2.3"), c2, &evicted), CapReached::None);
  EXPECT_TRUE(evicted.SessionId == 2 || evicted.SessionId == 5) << evicted.SessionId;
  // Now 2, 1, 2 or 1, 2, 2: c holds as many as the largest holder and ends nothing.
  StreamSlot c3;
  evicted = {};
  EXPECT_EQ(caps.take(request(8, "192.0.2.3"), c3, &evicted), CapReached::Server);
  EXPECT_EQ(evicted.Count, 0u);
  EXPECT_EQ(caps.running(), 5u);
  held.clear();
  c1 = StreamSlot();
  c2 = StreamSlot();
  EXPECT_EQ(caps.running(), 0u);
  EXPECT_EQ(metrics.StreamsRunning.get(), 0);
}

// Clients passing places back and forth (32 and 31 held) end at most as many streams as there
// are places before the pacer has dropped them.
TEST(StreamCaps, EndedStreamsWaitingForThePacerAreBounded) {
  StreamCaps caps(budget(8, 8, 3));
  std::vector<StreamSlot> held(3), ended;
  ASSERT_EQ(caps.take(request(1, "192.0.2.1"), held[0]), CapReached::None);
  ASSERT_EQ(caps.take(request(2, "192.0.2.1"), held[1]), CapReached::None);
  ASSERT_EQ(caps.take(request(3, "192.0.2.2"), held[2]), CapReached::None);
  // a and b take the newest place from each other, 3 times, keeping the ended slots.
  const char* by[] = {"192.0.2.2", "192.0.2.1", "192.0.2.2"};
  for (uint32_t k = 0; k < 3; ++k) {
    StreamSlot s;
    StreamRequest evicted;
    ASSERT_EQ(caps.take(request(10 + k, by[k]), s, &evicted), CapReached::None) << k;
    EXPECT_NE(evicted.Count, 0u);
    held.push_back(std::move(s));
  }
  StreamSlot s;
  EXPECT_EQ(caps.take(request(20, "192.0.2.1"), s), CapReached::Server);
  // Once the pacer drops one, a place may be taken again.
  for (auto& h : held) {
    if (h.ended()) {
      h = StreamSlot();
      break;
    }
  }
  EXPECT_EQ(caps.take(request(20, "192.0.2.1"), s), CapReached::None);
  EXPECT_EQ(caps.running(), 3u);
}

// However the places are spread over other clients, a client holding none gets one.
TEST(StreamCaps, NoGroupOfClientsKeepsANewClientOut) {
  for (uint32_t clients : {2u, 7u, 32u, 33u}) {
    SCOPED_TRACE(clients);
    StreamCaps caps(budget(8, 32, 64));
    std::vector<StreamSlot> held;
    for (uint32_t i = 0; held.size() < 64; ++i) {
      std::string to = "10.0." + std::to_string(i % clients) + ".1";
      StreamSlot s;
      if (caps.take(request(i, to.c_str()), s) == CapReached::None) held.push_back(std::move(s));
      ASSERT_LT(i, 10000u);
    }
    // It takes places until it holds as many as the largest holder: its fair share.
    uint32_t got = 0;
    CapReached refused = CapReached::None;
    while (refused == CapReached::None && got <= 64) {
      StreamSlot mine;
      refused = caps.take(request(1000 + got / 8, "192.0.2.200"), mine);
      if (refused == CapReached::None) {
        held.push_back(std::move(mine));
        ++got;
      }
    }
    EXPECT_EQ(refused, CapReached::Server);
    EXPECT_GE(got, std::max(1u, 64 / (clients + 1)));
    EXPECT_EQ(caps.running(), 64u);
  }
}

TEST(StreamCaps, EgressSumsPerClientAndInAllIncludeTheBoundAndEndNothing) {
  Metrics metrics;
  StreamCaps caps(budget(8, 8, 3, 1000, 1500), &metrics);
  struct Step {
    const char* to;
    uint64_t egress;
    CapReached want;
  };
  const Step steps[] = {
      {"192.0.2.1", 600, CapReached::None}, {"192.0.2.1", 401, CapReached::ClientEgress},
      {"192.0.2.1", 400, CapReached::None}, {"192.0.2.2", 501, CapReached::ServerEgress},
      {"192.0.2.2", 500, CapReached::None}, {"192.0.2.3", 2000, CapReached::ClientEgress},
  };
  std::vector<StreamSlot> held;
  for (size_t i = 0; i < std::size(steps); ++i) {
    StreamSlot slot;
    EXPECT_EQ(caps.take(request(uint32_t(i), steps[i].to, steps[i].egress), slot), steps[i].want)
        << "step " << i;
    if (steps[i].want == CapReached::None) held.push_back(std::move(slot));
  }
  EXPECT_EQ(caps.egress(), 1500u);
  EXPECT_EQ(metrics.StreamEgress.get(), 1500);
  // Full in both: a client holding fewer takes a place only when the sum without the ended
  // stream has room for its own, else nothing ends.
  StreamSlot s;
  EXPECT_EQ(caps.take(request(20, "192.0.2.3", 501), s), CapReached::ServerEgress);
  EXPECT_FALSE(held[1].ended());
  EXPECT_EQ(caps.take(request(20, "192.0.2.3", 400), s), CapReached::None);
  EXPECT_TRUE(held[1].ended());
  EXPECT_EQ(caps.egress(), 1500u);
  held.clear();
  s = StreamSlot();
  EXPECT_EQ(caps.egress(), 0u);
  EXPECT_EQ(metrics.StreamEgress.get(), 0);
  EXPECT_EQ(caps.limit(CapReached::ClientEgress), 1000u);
  EXPECT_EQ(caps.limit(CapReached::ServerEgress), 1500u);
}

TEST(StreamEgress, CountsTheHeadersAndRoundsUp) {
  struct Case {
    uint32_t size;
    int64_t pause;
    uint64_t egress;
  };
  const Case cases[] = {
      {1200, 9600, 1023333334},     // 1228 bytes every 9.6 us
      {0, 224, 1000000000},         // the headers alone
      {1, 8, 29000000000},          // a 1-byte stream at 1 Gbit/s
      {65507, 1, 524280000000000},  // the largest datagram every nanosecond
      {1400, 0, 777},               // unpaced: what an unpaced stream counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streamEgress(c.size, c.pause, 777), c.egress) << c.size << " " << c.pause;
  }
  StreamBudget b = streamBudget(1000000000, 5);
  EXPECT_EQ(b.ClientEgress, 2000000000u);
  EXPECT_EQ(b.ServerEgress, 5u);
  EXPECT_EQ(streamBudget(0, 0).ClientEgress, 0u);
  EXPECT_EQ(streamBudget(UINT64_MAX, 0).ClientEgress, UINT64_MAX);
}

}  // namespace
