#include "udpserver/stream_caps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "udpserver/metrics.hpp"

namespace {

StreamRequest request(uint32_t session, const char* address, uint64_t egress = 0,
                      uint16_t port = 5000, uint64_t datagrams = 0) {
  return {session, {asio::ip::make_address(address), port}, 10, 1200, egress, datagrams};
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
      {3, "192.0.3.2", CapReached::None},
      {3, "192.0.3.2", CapReached::None},
      // Every place taken; the asking client holds as many as the largest holder.
      {4, "192.0.3.2", CapReached::Server},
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
      {"192.0.2.1", "192.0.3.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:2:3::1", false},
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
  Eviction evicted;
  ASSERT_EQ(caps.take(request(6, "192.0.2.3"), c1, &evicted), CapReached::None);
  EXPECT_EQ(evicted.Bound, CapReached::Server);
  ASSERT_EQ(evicted.Streams.size(), 1u);
  EXPECT_EQ(evicted.Streams[0].SessionId, 3u);
  EXPECT_EQ(evicted.Streams[0].To.address().to_string(), "192.0.2.1");
  EXPECT_TRUE(held[2].slot.ended());
  for (int i : {0, 1, 3, 4}) EXPECT_FALSE(held[i].slot.ended()) << i;
  EXPECT_EQ(caps.running(), 5u);
  EXPECT_EQ(metrics.StreamsRunning.get(), 5);
  // The ended stream's slot, destroyed when the pacer drops it, gives nothing back again.
  held[2].slot = StreamSlot();
  EXPECT_EQ(caps.running(), 5u);
  // a and b now hold 2 each, c 1: c still holds fewer and takes from one of them.
  StreamSlot c2;
  ASSERT_EQ(caps.take(request(7, "192.0.2.3"), c2, &evicted), CapReached::None);
  ASSERT_EQ(evicted.Streams.size(), 1u);
  EXPECT_TRUE(evicted.Streams[0].SessionId == 2 || evicted.Streams[0].SessionId == 5)
      << evicted.Streams[0].SessionId;
  // Now 2, 1, 2 or 1, 2, 2: c holds as many as the largest holder and ends nothing.
  StreamSlot c3;
  EXPECT_EQ(caps.take(request(8, "192.0.2.3"), c3, &evicted), CapReached::Server);
  EXPECT_TRUE(evicted.Streams.empty());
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
    Eviction evicted;
    ASSERT_EQ(caps.take(request(10 + k, by[k]), s, &evicted), CapReached::None) << k;
    EXPECT_EQ(evicted.Streams.size(), 1u);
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

TEST(StreamCaps, EgressSumsIncludeTheBoundAndAClientsOwnSumOnlyRefuses) {
  Metrics metrics;
  StreamCaps caps(budget(8, 8, 8, 1000, 1500), &metrics);
  struct Step {
    const char* to;
    uint64_t egress;
    CapReached want;
  };
  const Step steps[] = {
      {"192.0.2.1", 600, CapReached::None},         {"192.0.2.1", 401, CapReached::ClientEgress},
      {"192.0.2.1", 400, CapReached::None},         {"192.0.3.1", 500, CapReached::None},
      {"192.0.3.1", 501, CapReached::ClientEgress}, {"192.0.4.1", 2000, CapReached::ClientEgress},
  };
  std::vector<StreamSlot> held;
  for (size_t i = 0; i < std::size(steps); ++i) {
    StreamSlot slot;
    Eviction evicted;
    EXPECT_EQ(caps.take(request(uint32_t(i), steps[i].to, steps[i].egress), slot, &evicted),
              steps[i].want)
        << "step " << i;
    EXPECT_TRUE(evicted.Streams.empty()) << "step " << i;
    if (steps[i].want == CapReached::None) held.push_back(std::move(slot));
  }
  for (const StreamSlot& h : held) EXPECT_FALSE(h.ended());
  EXPECT_EQ(caps.egress(), 1500u);
  EXPECT_EQ(metrics.StreamEgress.get(), 1500);
  held.clear();
  EXPECT_EQ(caps.egress(), 0u);
  EXPECT_EQ(metrics.StreamEgress.get(), 0);
  EXPECT_EQ(caps.limit(CapReached::ClientEgress), 1000u);
  EXPECT_EQ(caps.limit(CapReached::ServerEgress), 1500u);
}

// A stream that would pass the sum in all takes its room from the client holding the most
// egress, its newest streams first and no more of them than needed, when its own client, the
// stream counted, would still hold less; else it is refused and nothing ends.
TEST(StreamCaps, TheSumInAllEndsTheLargestEgressHoldersNewestStreamsForAClientHoldingLess) {
  struct Holding {
    char client;  // a, b, c, ... are 192.0.1.1, 192.0.2.1, 192.0.3.1, ...
    uint64_t egress;
  };
  struct Case {
    const char* name;
    std::vector<Holding> held;  // in the order taken
    Holding asks;
    CapReached want;
    std::vector<size_t> ended;  // indices into held
    bool oneOf = false;         // exactly one of `ended` ends
    uint32_t inAll = 16;
    // The bound the ended streams gave way to.
    CapReached bound = CapReached::ServerEgress;
  };
  const Case cases[] = {
      {"fits within the bound, nothing ends",
       {{'a', 1000}, {'b', 400}},
       {'c', 100},
       CapReached::None,
       {}},
      {"the largest holder's newest",
       {{'a', 600}, {'a', 400}, {'b', 500}},
       {'c', 300},
       CapReached::None,
       {1}},
      {"as few as needed, newest first",
       {{'a', 300}, {'a', 300}, {'a', 300}, {'b', 500}},
       {'c', 700},
       CapReached::None,
       {2, 1}},
      {"the largest by egress, not the newest stream",
       {{'a', 500}, {'a', 400}, {'b', 300}, {'b', 200}},
       {'c', 300},
       CapReached::None,
       {1}},
      {"a client holding some takes from a larger one",
       {{'a', 900}, {'b', 100}, {'b', 100}, {'c', 400}},
       {'b', 500},
       CapReached::None,
       {0}},
      {"a tie: one of the largest only",
       {{'a', 500}, {'b', 500}, {'c', 500}},
       {'d', 400},
       CapReached::None,
       {0, 1, 2},
       true},
      {"the asker is the largest holder",
       {{'a', 800}, {'b', 700}},
       {'a', 100},
       CapReached::ServerEgress,
       {}},
      {"as much as the largest with its stream",
       {{'a', 800}, {'b', 700}},
       {'b', 100},
       CapReached::ServerEgress,
       {}},
      {"less than the largest only without its stream",
       {{'a', 800}, {'b', 600}},
       {'b', 300},
       CapReached::ServerEgress,
       {}},
      {"a stream larger than any holding",
       {{'a', 700}, {'b', 700}},
       {'c', 800},
       CapReached::ServerEgress,
       {}},
      {"a stream over the whole sum", {{'a', 1500}}, {'c', 1600}, CapReached::ServerEgress, {}},
      // Every slot taken too: the slot holder's newest ends where that makes room enough,
      // else the egress holder's.
      {"all slots taken, the slot holder's newest is room enough",
       {{'a', 100}, {'a', 100}, {'a', 100}, {'b', 1000}},
       {'c', 250},
       CapReached::None,
       {2},
       false,
       4,
       CapReached::Server},
      {"all slots taken, the egress holder makes room",
       {{'a', 100}, {'a', 100}, {'a', 100}, {'b', 1000}},
       {'c', 400},
       CapReached::None,
       {3},
       false,
       4},
      {"all slots taken, a client holding as many slots but less egress",
       {{'a', 1000}, {'b', 400}},
       {'b', 200},
       CapReached::None,
       {0},
       false,
       2},
      {"all slots taken and neither gives way",
       {{'a', 800}, {'b', 700}},
       {'b', 100},
       CapReached::Server,
       {},
       false,
       2},
  };
  auto address = [](char client) { return "192.0." + std::to_string(client - 'a' + 1) + ".1"; };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Metrics metrics;
    StreamCaps caps(budget(8, 8, k.inAll, 0, 1500), &metrics);
    std::vector<StreamSlot> held(k.held.size());
    uint64_t sum = 0;
    for (size_t i = 0; i < k.held.size(); ++i) {
      std::string to = address(k.held[i].client);
      ASSERT_EQ(caps.take(request(uint32_t(i), to.c_str(), k.held[i].egress), held[i]),
                CapReached::None)
          << i;
      sum += k.held[i].egress;
    }
    StreamSlot mine;
    Eviction evicted;
    std::string to = address(k.asks.client);
    ASSERT_EQ(caps.take(request(100, to.c_str(), k.asks.egress), mine, &evicted), k.want);

    std::vector<size_t> ended;
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].ended()) ended.push_back(i);
    }
    std::vector<uint32_t> told;
    for (const StreamRequest& e : evicted.Streams) told.push_back(e.SessionId);
    if (k.oneOf) {
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_NE(std::find(k.ended.begin(), k.ended.end(), ended[0]), k.ended.end());
    } else {
      // Reported in the order ended: the newest first.
      std::vector<size_t> sorted = k.ended;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(ended, sorted);
      EXPECT_EQ(told, std::vector<uint32_t>(k.ended.begin(), k.ended.end()));
    }
    EXPECT_EQ(told.size(), ended.size());
    EXPECT_EQ(evicted.Bound, ended.empty() ? CapReached::None : k.bound);
    for (size_t i : ended) sum -= k.held[i].egress;
    if (k.want == CapReached::None) sum += k.asks.egress;
    EXPECT_EQ(caps.egress(), sum);
    EXPECT_EQ(metrics.StreamEgress.get(), int64_t(sum));
    EXPECT_LE(sum, 1500u);
    EXPECT_EQ(caps.running(), held.size() - ended.size() + (k.want == CapReached::None));
    // The ended streams' slots, dropped by the pacer, give nothing back again.
    for (size_t i : ended) held[i] = StreamSlot();
    EXPECT_EQ(caps.egress(), sum);
  }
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

// A prefix (IPv4 /24, IPv6 /56) and an IPv6 /48 hold at most their share of the slots and of
// the egress, however many clients they hold; the discard names the level.
TEST(StreamCaps, PrefixesAndSlash48sHoldAtMostTheirShare) {
  // Slots: 4 per client, 64 in all: 8 per prefix, 16 per /48.
  StreamCaps caps(budget(8, 4, 64, 100, 1000));
  EXPECT_EQ(caps.limit(CapReached::Prefix), 8u);
  EXPECT_EQ(caps.limit(CapReached::Party), 16u);
  // Egress: 100 per client, 1000 in all: 125 per prefix, 250 per /48.
  EXPECT_EQ(caps.limit(CapReached::PrefixEgress), 125u);
  EXPECT_EQ(caps.limit(CapReached::PartyEgress), 250u);
  std::vector<StreamSlot> held;
  auto take = [&](uint32_t session, const char* to, uint64_t egress = 1) {
    StreamSlot slot;
    CapReached got = caps.take(request(session, to, egress), slot);
    if (got == CapReached::None) held.push_back(std::move(slot));
    return got;
  };
  for (uint32_t k = 0; k < 4; ++k) {
    ASSERT_EQ(take(k, "10.1.1.1"), CapReached::None);
    ASSERT_EQ(take(10 + k, "10.1.1.2"), CapReached::None);
  }
  // A third client of the /24 meets the prefix's cap (an IPv4 /48 is its /24: named so).
  EXPECT_EQ(take(20, "10.1.1.3"), CapReached::Prefix);
  EXPECT_EQ(take(20, "10.1.2.3"), CapReached::None);
  // IPv6: two /56s of one /48 fill it; a third /56 meets the /48's cap.
  for (uint32_t k = 0; k < 8; ++k) {
    // Clients 2001:db8:0:0::/64 and :1::/64 of one /56, :100:: and :101:: of another.
    const std::string low = "2001:db8:0:" + std::to_string(k / 4) + "::1";
    const std::string high = "2001:db8:0:10" + std::to_string(k / 4) + "::1";
    ASSERT_EQ(take(30 + k, low.c_str()), CapReached::None) << k;
    ASSERT_EQ(take(40 + k, high.c_str()), CapReached::None) << k;
  }
  EXPECT_EQ(take(50, "2001:db8:0:5::1"), CapReached::Prefix);
  EXPECT_EQ(take(50, "2001:db8:0:200::1"), CapReached::Party);
  EXPECT_EQ(take(50, "2001:db8:1:200::1"), CapReached::None);
  // Egress: a client's 100, then the prefix's 125, then the /48's 250.
  EXPECT_EQ(take(60, "10.2.1.1", 100), CapReached::None);
  EXPECT_EQ(take(61, "10.2.1.2", 26), CapReached::PrefixEgress);
  EXPECT_EQ(take(61, "10.2.1.2", 25), CapReached::None);
  EXPECT_EQ(take(62, "2001:db8:2:100::1", 100), CapReached::None);
  EXPECT_EQ(take(63, "2001:db8:2:101::1", 25), CapReached::None);
  EXPECT_EQ(take(64, "2001:db8:2:200::1", 100), CapReached::None);
  EXPECT_EQ(take(65, "2001:db8:2:300::1", 26), CapReached::PartyEgress);
  held.clear();
  EXPECT_EQ(caps.running(), 0u);
  EXPECT_EQ(caps.egress(), 0u);
}

// A crowd of clients in 8 /24s holds one stream each and every slot; whichever is
// ended asks again at once. A victim in another /24, whose address sorts after every crowd
// address (the order that used to pick the giver among equals), gets its slot and keeps it.
TEST(StreamCaps, ACrowdOfOneStreamHoldersCannotAimAtAVictim) {
  StreamCaps caps(budget(8, 32, 64));
  struct Holder {
    std::string to;
    StreamSlot slot;
  };
  std::vector<Holder> crowd(64);
  uint32_t session = 0;
  for (uint32_t k = 0; k < 64; ++k) {
    crowd[k].to = "10.0." + std::to_string(k / 8) + "." + std::to_string(1 + k % 8);
    ASSERT_EQ(caps.take(request(session++, crowd[k].to.c_str()), crowd[k].slot), CapReached::None);
  }
  StreamSlot victim;
  Eviction evicted;
  ASSERT_EQ(caps.take(request(session++, "192.0.2.250"), victim, &evicted), CapReached::None);
  ASSERT_EQ(evicted.Streams.size(), 1u);
  EXPECT_EQ(evicted.Bound, CapReached::Server);
  // The /24 holding longest gives way, and in it the client holding longest.
  EXPECT_EQ(evicted.Streams[0].To.address().to_string(), "10.0.0.1");
  for (int round = 0; round < 1000; ++round) {
    for (Holder& h : crowd) {
      if (!h.slot.ended()) continue;
      h.slot = StreamSlot();  // the pacer drops it
      StreamSlot again;
      if (caps.take(request(session++, h.to.c_str()), again, &evicted) == CapReached::None) {
        h.slot = std::move(again);
      }
    }
    ASSERT_FALSE(victim.ended()) << "round " << round;
  }
  EXPECT_EQ(caps.running(), 64u);
}

// The datagrams per second add up like the egress: per client, and in all, where the largest
// holder gives way to a client holding less with its stream counted.
TEST(StreamCaps, DatagramSumsRefuseAndShareLikeTheEgress) {
  StreamBudget b = budget(8, 8, 16);
  b.ClientDatagrams = 600;
  b.ServerDatagrams = 1000;
  Metrics metrics;
  StreamCaps caps(b, &metrics);
  auto dg = [](uint32_t session, const char* to, uint64_t n) {
    return request(session, to, 0, 5000, n);
  };
  StreamSlot a1, a2, a3, b1, c1, d1;
  ASSERT_EQ(caps.take(dg(1, "10.0.1.1", 300), a1), CapReached::None);
  ASSERT_EQ(caps.take(dg(2, "10.0.1.1", 300), a2), CapReached::None);
  EXPECT_EQ(caps.take(dg(3, "10.0.1.1", 1), a3), CapReached::ClientDatagrams);
  EXPECT_EQ(caps.limit(CapReached::ClientDatagrams), 600u);
  ASSERT_EQ(caps.take(dg(4, "10.0.2.1", 300), b1), CapReached::None);
  EXPECT_EQ(caps.datagrams(), 900u);
  // c: 200 with its stream, less than a's 600: a's newest gives way.
  Eviction evicted;
  ASSERT_EQ(caps.take(dg(5, "10.0.3.1", 200), c1, &evicted), CapReached::None);
  EXPECT_EQ(evicted.Bound, CapReached::ServerDatagrams);
  ASSERT_EQ(evicted.Streams.size(), 1u);
  EXPECT_EQ(evicted.Streams[0].SessionId, 2u);
  EXPECT_TRUE(a2.ended());
  EXPECT_EQ(caps.datagrams(), 800u);
  // d asks for 300: a, b hold 300 each, as much as d would: nobody gives way.
  EXPECT_EQ(caps.take(dg(6, "10.0.4.1", 300), d1, &evicted), CapReached::ServerDatagrams);
  EXPECT_TRUE(evicted.Streams.empty());
  EXPECT_EQ(caps.limit(CapReached::ServerDatagrams), 1000u);
}

TEST(StreamDatagrams, OnePerPauseRoundedUpAndTheBudget) {
  EXPECT_EQ(streamDatagrams(1'000'000'000, 7), 1u);
  EXPECT_EQ(streamDatagrams(224, 7), 4464286u);
  EXPECT_EQ(streamDatagrams(9824, 7), 101792u);
  EXPECT_EQ(streamDatagrams(0, 7), 7u);
  StreamBudget b = streamBudget(1'000'000'000, 0);
  EXPECT_EQ(b.ClientDatagrams, MAX_STREAM_DATAGRAMS_PER_CLIENT_PER_SECOND);
  EXPECT_EQ(b.ServerDatagrams, MAX_STREAM_DATAGRAMS_PER_SECOND);
  // Two streams at the default limit of 1200-byte datagrams fit one client.
  EXPECT_LE(2 * streamDatagrams(9824, 0), MAX_STREAM_DATAGRAMS_PER_CLIENT_PER_SECOND);
  // No bandwidth limit: no bound per client, and an unpaced stream (the whole sum) runs alone.
  EXPECT_EQ(streamBudget(0, 0).ClientDatagrams, 0u);
  StreamCaps caps(streamBudget(0, 0));
  StreamSlot alone, second;
  StreamRequest unpaced = request(1, "10.0.0.1", 0, 5000, caps.unpacedDatagrams());
  EXPECT_EQ(caps.take(unpaced, alone), CapReached::None);
  // Another stream asks: the unpaced one, the largest holder, gives way.
  Eviction evicted;
  EXPECT_EQ(caps.take(request(2, "10.0.9.1", 0, 5000, 1), second, &evicted), CapReached::None);
  EXPECT_EQ(evicted.Bound, CapReached::ServerDatagrams);
  EXPECT_TRUE(alone.ended());
}

}  // namespace
