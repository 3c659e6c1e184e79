// The budgets of download streams from outside: slots per client and their sharing when all
// are taken, the bounds on a stream's timing, the egress sums, and rate 0 paced at the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

// Opens a download session from localIp and returns its ID.
uint32_t openDownload(const RunningServer& s, uint32_t count, uint32_t size, uint32_t rate,
                      const std::string& localIp = "127.0.0.1") {
  return openSession(s.tcpPort, 51, count, size, rate, localIp);
}

// Sends DOWNLOAD_CONTINUE for session id from the client's socket.
void start(const RunningServer& s, UdpClient& from, uint32_t id, bool v6 = false) {
  from.sendTo(v6 ? "::1" : "127.0.0.1", s.udpPort, le32s({56, id}));
}

std::string ipPort(const std::string& ip, const UdpClient& c) {
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(c.port());
}

std::string startedLine(const std::string& ip, const UdpClient& c, uint32_t count, uint32_t size,
                        uint32_t id) {
  return "DOWNLOAD_CONTINUE from " + ipPort(ip, c) + " with " + std::to_string(count) +
         " packets of size " + std::to_string(size) + " with session ID " + std::to_string(id);
}

std::string discardLine(const std::string& ip, const UdpClient& c, uint32_t count, uint32_t size,
                        uint32_t id, const std::string& bound) {
  return "Discard DOWNLOAD_CONTINUE from " + ipPort(ip, c) + " with " + std::to_string(count) +
         " packets of size " + std::to_string(size) + " on session ID " + std::to_string(id) +
         " over the " + bound;
}

std::string datagram(uint32_t id, uint32_t index, uint32_t size) {
  return le32s({52, id, index}) + std::string(size - 12, '\0');
}

// Reads log lines until one starts with `head`; returns it, or nothing after the timeout.
std::optional<std::string> lineStartingWith(Server& server, const std::string& head,
                                            std::chrono::milliseconds timeout = 5s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    auto line = server.nextLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(end - Clock::now(), Clock::duration(0))));
    if (!line) return std::nullopt;
    if (line->rfind(head, 0) == 0) return line;
  }
  return std::nullopt;
}

// A client within every budget, at the default limits, sees the lines and bytes it always saw.
TEST(StreamBudget, AClientWithinTheBudgetsSeesWhatItAlwaysSaw) {
  RunningServer s;
  UdpClient c;
  std::string reply = request(s.tcpPort, le32s({51, 3, 1200, 1000000}));
  ASSERT_EQ(reply.size(), 12u);
  ASSERT_EQ(reply.substr(0, 8), le32s({55, 200}));
  uint32_t id = getLe32(reply, 8);
  auto opened = s.server.nextLine();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->rfind("DOWNLOAD from 127.0.0.1:", 0), 0u) << *opened;
  std::string tail =
      " with 3 packets of size 1200 at rate  1000000 with session ID " + std::to_string(id);
  EXPECT_TRUE(opened->ends_with(tail)) << *opened;
  start(s, c, id);
  EXPECT_EQ(s.server.nextLine(), startedLine("127.0.0.1", c, 3, 1200, id));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(c.receive(), datagram(id, i, 1200)) << i;
  EXPECT_FALSE(c.receive(300ms).has_value());
  EXPECT_TRUE(s.server.linesWithin(300ms).empty());
}

// Rate 0 under a limit gets a stream paced at the limit, not a refusal; size 0 too, its
// headers leaving at the limit.
TEST(StreamBudget, RateZeroUnderALimitIsPacedAtTheLimit) {
  struct Case {
    uint32_t size, rate;
    int64_t pauseNs;
  };
  // -bwlimit 1000000: 1250 bytes every 10 ms; 0 bytes (28 of headers) every 224 us.
  const Case cases[] = {{1250, 0, 10'000'000}, {0, 0, 224'000}, {0, 5000, 224'000}};
  RunningServer s({"-bwlimit", "1000000"});
  for (const Case& k : cases) {
    SCOPED_TRACE("size " + std::to_string(k.size) + " rate " + std::to_string(k.rate));
    UdpClient c;
    const uint32_t count = 50;
    uint32_t id = openDownload(s, count, k.size, k.rate);
    auto began = Clock::now();
    start(s, c, id);
    for (uint32_t i = 0; i < count; ++i) {
      auto d = c.receive(3s);
      ASSERT_TRUE(d.has_value()) << "datagram " << i;
      if (k.size >= 12) {
        EXPECT_EQ(*d, datagram(id, i, k.size));
      }
    }
    // The last datagram is due 50 pauses after the start; generous above.
    auto took = Clock::now() - began;
    EXPECT_GE(took, std::chrono::nanoseconds(count * k.pauseNs));
    EXPECT_LT(took, std::chrono::nanoseconds(count * k.pauseNs) + 3s);
    EXPECT_FALSE(c.receive(100ms).has_value());
  }
}

// A stream whose pause or whole schedule passes its bound, or that would pass an egress sum,
// starts nothing; its line names the bound.
TEST(StreamBudget, AStreamOverABoundOrASumIsDiscardedWithItsLine) {
  // A client's streams may add up to 2 Mbit/s, all to 3 Mbit/s. 1222 bytes at 1 Mbit/s are
  // 1.023 Mbit/s with the headers.
  // A prefix (/24) may hold as much as a client, 2 Mbit/s (its share of the whole, 375 kbit/s,
  // is less): c, d and e are clients of other /24s, f a second client of a's.
  RunningServer s({"-bwlimit", "1000000", "-egresslimit", "3000000"});
  UdpClient a, b, c("127.0.1.2"), d("127.0.2.3"), f("127.0.0.4");
  struct Step {
    UdpClient& from;
    std::string ip;
    uint32_t count, size, rate;
    std::string bound;  // empty: started
  };
  const Step steps[] = {
      // 1200 bytes at 900 bit/s: 10.7 s apart.
      {a, "127.0.0.1", 2, 1200, 900, "bound of 10 s between packets"},
      // One datagram a second (125 bytes at 1000 bit/s): 3600 of them fit, 3601 do not.
      {a, "127.0.0.1", 3601, 125, 1000, "bound of 3600 s per stream"},
      {a, "127.0.0.1", 3600, 125, 1000, ""},
      {a, "127.0.0.1", 300, 1222, 1000000, ""},
      {b, "127.0.0.1", 300, 1222, 1000000, "sum of 2000000 bit/s per client"},
      {f, "127.0.0.4", 300, 1222, 1000000, "sum of 2000000 bit/s per network"},
      {c, "127.0.1.2", 300, 1222, 1000000, ""},
      // 40 bytes at 1 Mbit/s are 1.7 Mbit/s with the headers: more than any client holds, so
      // no client makes room for it.
      {d, "127.0.2.3", 300, 40, 1000000, "sum of 3000000 bit/s in all"},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.bound);
    uint32_t id = openDownload(s, k.count, k.size, k.rate, k.ip);
    ASSERT_TRUE(s.server.nextLine().has_value());  // the DOWNLOAD line
    start(s, k.from, id);
    EXPECT_EQ(s.server.nextLine(), k.bound.empty()
                                       ? startedLine(k.ip, k.from, k.count, k.size, id)
                                       : discardLine(k.ip, k.from, k.count, k.size, id, k.bound));
  }
}

// Under -bwlimit 0 an unpaced stream may send as fast as the host can: it counts as the whole
// server-wide sum and runs only alone.
TEST(StreamBudget, WithoutALimitAnUnpacedStreamRunsOnlyAlone) {
  RunningServer s({"-bwlimit", "0", "-egresslimit", "100000000"});
  UdpClient a, b("127.0.0.2");
  // One datagram a second: still running below.
  uint32_t slow = openDownload(s, 5, 125, 1000);
  uint32_t unpaced = openDownload(s, 5, 1200, 0, "127.0.0.2");
  s.server.linesWithin(200ms);
  start(s, a, slow);
  EXPECT_EQ(s.server.nextLine(), startedLine("127.0.0.1", a, 5, 125, slow));
  start(s, b, unpaced);
  EXPECT_EQ(s.server.nextLine(),
            discardLine("127.0.0.2", b, 5, 1200, unpaced, "sum of 100000000 bit/s in all"));
  EXPECT_FALSE(b.receive(200ms).has_value());
}

// 32 clients holding 32 streams each take every slot (4 clients in each of 8 /24s: 128 each,
// a /24's cap); a 33rd client still gets its stream, the largest holder's newest stream giving
// way, with one line.
TEST(StreamBudget, ANewClientGetsAStreamWhenEverySlotIsTaken) {
  RunningServer s;
  // 12 bytes at 11 bit/s: 8.7 s apart, so the holders send nothing while the test runs.
  std::vector<std::unique_ptr<UdpClient>> holders;
  std::vector<std::string> ips;
  for (int k = 0; k < 32; ++k) {
    ips.push_back("127.0." + std::to_string(1 + k / 4) + "." + std::to_string(10 + k % 4));
    holders.push_back(std::make_unique<UdpClient>(ips.back()));
    for (int session = 0; session < 4; ++session) {
      uint32_t id = openDownload(s, 2, 12, 11, ips.back());
      for (int n = 0; n < 8; ++n) start(s, *holders.back(), id);
    }
  }
  // A 33rd stream of a holder meets its client's cap.
  uint32_t more = openDownload(s, 2, 12, 11, ips[0]);
  start(s, *holders[0], more);
  ASSERT_TRUE(lineStartingWith(
      s.server, discardLine(ips[0], *holders[0], 2, 12, more, "cap of 32 streams per client")));
  // Past the second in which the 1024 start lines used up their budget.
  std::this_thread::sleep_for(1100ms);
  UdpClient newcomer("127.0.20.1");
  // Two datagrams 1 ms apart (12 bytes at 96 kbit/s).
  uint32_t id = openDownload(s, 2, 12, 96000, "127.0.20.1");
  start(s, newcomer, id);
  auto ended = lineStartingWith(s.server, "End stream to ");
  ASSERT_TRUE(ended.has_value()) << "no stream gave way";
  EXPECT_TRUE(
      ended->ends_with(" of 2 packets: all 1024 streams are running and its client holds "
                       "the largest share; its place goes to " +
                       ipPort("127.0.20.1", newcomer)))
      << *ended;
  EXPECT_TRUE(s.server.waitForLine(startedLine("127.0.20.1", newcomer, 2, 12, id)));
  EXPECT_EQ(newcomer.receive(), datagram(id, 0, 12));
  EXPECT_EQ(newcomer.receive(), datagram(id, 1, 12));
  // Only one stream gave way.
  EXPECT_FALSE(lineStartingWith(s.server, "End stream to ", 300ms).has_value());
}

// Two clients hold the whole sum in all; a third still gets its stream: the largest holder's
// newest stream gives way, with one line, and sends nothing more.
TEST(StreamBudget, ANewClientGetsAStreamWhenTheSumInAllIsReached) {
  RunningServer s({"-bwlimit", "1000000", "-egresslimit", "3000000"});
  UdpClient a1, a2, b("127.0.1.2"), c("127.0.2.3");
  // With the headers: 1222 bytes at 1 Mbit/s are 1022914 bit/s, 1000 bytes at 800 kbit/s
  // 822400 bit/s. a holds 1845314, b 1022914: 2868228 in all, and c's 822400 do not fit.
  uint32_t ids[] = {openDownload(s, 1000, 1222, 1000000), openDownload(s, 1000, 1000, 800000),
                    openDownload(s, 1000, 1222, 1000000, "127.0.1.2"),
                    openDownload(s, 300, 1000, 800000, "127.0.2.3")};
  s.server.linesWithin(200ms);
  start(s, a1, ids[0]);
  start(s, a2, ids[1]);
  start(s, b, ids[2]);
  EXPECT_EQ(s.server.nextLine(), startedLine("127.0.0.1", a1, 1000, 1222, ids[0]));
  EXPECT_EQ(s.server.nextLine(), startedLine("127.0.0.1", a2, 1000, 1000, ids[1]));
  EXPECT_EQ(s.server.nextLine(), startedLine("127.0.1.2", b, 1000, 1222, ids[2]));
  ASSERT_TRUE(a2.receive().has_value());
  start(s, c, ids[3]);
  EXPECT_EQ(s.server.nextLine(),
            "End stream to " + ipPort("127.0.0.1", a2) + " with session ID " +
                std::to_string(ids[1]) +
                " of 1000 packets: the streams' egress is at the sum of 3000000 bit/s in all and "
                "its client holds the largest share; its place goes to " +
                ipPort("127.0.2.3", c));
  EXPECT_EQ(s.server.nextLine(), startedLine("127.0.2.3", c, 300, 1000, ids[3]));
  EXPECT_EQ(c.receive(), datagram(ids[3], 0, 1000));
  EXPECT_EQ(c.receive(), datagram(ids[3], 1, 1000));
  // The ended stream sent a datagram every 10 ms; past what it sent before, nothing comes.
  for (int n = 0; a2.receive(50ms).has_value(); ++n) ASSERT_LT(n, 300) << "it still sends";
  EXPECT_FALSE(a2.receive(300ms).has_value());
  // The others keep theirs, and only one stream gave way.
  EXPECT_TRUE(a1.receive().has_value());
  EXPECT_TRUE(b.receive().has_value());
  EXPECT_FALSE(lineStartingWith(s.server, "End stream to ", 300ms).has_value());
}

// The addresses of one IPv6 /64 are one client: 33 streams from 33 of them run 32; another
// /64 is another client.
TEST(StreamBudget, TheAddressesOfOneSlash64AreOneClient) {
  std::vector<std::string> addresses;
  for (int k = 1; k <= 33; ++k) addresses.push_back("2001:db8:1::" + std::to_string(k));
  addresses.push_back("2001:db8:2::1");
  if (std::string why = enterPrivateNetwork(addresses); !why.empty()) GTEST_SKIP() << why;
  RunningServer s;
  std::vector<std::unique_ptr<UdpClient>> clients;
  std::vector<uint32_t> ids;
  for (const std::string& ip : addresses) {
    std::string reply = request(s.tcpPort, le32s({51, 2, 12, 11}), "::1", ip);
    ASSERT_EQ(reply.size(), 12u) << ip;
    ids.push_back(getLe32(reply, 8));
    clients.push_back(std::make_unique<UdpClient>(ip, true));
  }
  s.server.linesWithin(200ms);
  for (size_t k = 0; k < addresses.size(); ++k) {
    start(s, *clients[k], ids[k], true);
    std::string want = k == 32 ? discardLine(addresses[k], *clients[k], 2, 12, ids[k],
                                             "cap of 32 streams per client")
                               : startedLine(addresses[k], *clients[k], 2, 12, ids[k]);
    EXPECT_EQ(s.server.nextLine(), want) << addresses[k];
  }
}

// Streams of many datagrams: over a client's sum of datagrams per second (size 0 at the default
// limit of 1 Gbit/s is a datagram every 224 ns) and, with no limit, over the sum in all.
TEST(StreamBudget, AStreamOverADatagramSumIsDiscardedWithItsLine) {
  {
    RunningServer s;
    UdpClient a;
    uint32_t id = openDownload(s, 1000, 0, 0);
    s.server.linesWithin(200ms);
    start(s, a, id);
    EXPECT_EQ(s.server.nextLine(),
              discardLine("127.0.0.1", a, 1000, 0, id, "sum of 205000 datagrams/s per client"));
    EXPECT_FALSE(a.receive(200ms).has_value());
  }
  {
    RunningServer s({"-bwlimit", "0"});
    UdpClient a;
    // 12 bytes at 50 Mbit/s: a datagram every 1.92 us, 520,834 a second.
    uint32_t id = openDownload(s, 1000, 12, 50000000);
    s.server.linesWithin(200ms);
    start(s, a, id);
    EXPECT_EQ(s.server.nextLine(),
              discardLine("127.0.0.1", a, 1000, 12, id, "sum of 400000 datagrams/s in all"));
  }
}

// A /24 holds at most 128 streams, however many clients it holds: 4 clients at their cap of 32
// fill it, and a fifth is refused.
TEST(StreamBudget, ANetworkHoldsAtMostItsShareOfTheSlots) {
  RunningServer s;
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int k = 0; k < 5; ++k) {
    std::string ip = "127.0.3." + std::to_string(1 + k);
    clients.push_back(std::make_unique<UdpClient>(ip));
    if (k == 4) break;
    for (int session = 0; session < 4; ++session) {
      uint32_t id = openDownload(s, 2, 12, 11, ip);
      for (int n = 0; n < 8; ++n) start(s, *clients.back(), id);
      std::this_thread::sleep_for(5ms);
    }
  }
  // Past the second in which the 128 start lines used up their budget.
  std::this_thread::sleep_for(1100ms);
  s.server.linesWithin(300ms);
  uint32_t id = openDownload(s, 2, 12, 11, "127.0.3.5");
  ASSERT_TRUE(s.server.nextLine().has_value());  // the DOWNLOAD line
  start(s, *clients[4], id);
  EXPECT_EQ(s.server.nextLine(), discardLine("127.0.3.5", *clients[4], 2, 12, id,
                                             "cap of 128 streams per network"));
}

// A /48 holds at most 256 streams: 8 clients of two of its /56s (128 each, a network's cap)
// fill it, and a client of a third /56 is refused.
TEST(StreamBudget, ASlash48HoldsAtMostItsShareOfTheSlots) {
  std::vector<std::string> addresses;
  for (int net : {0, 1}) {
    for (int client = 1; client <= 4; ++client) {
      // 2001:db8:7:1::/64 .. :4:: in the first /56, :101:: .. :104:: in the second.
      addresses.push_back("2001:db8:7:" + std::to_string(net * 100 + client) + "::1");
    }
  }
  const std::string third = "2001:db8:7:201::1";
  addresses.push_back(third);
  if (std::string why = enterPrivateNetwork(addresses); !why.empty()) GTEST_SKIP() << why;
  RunningServer s;
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (size_t k = 0; k + 1 < addresses.size(); ++k) {
    clients.push_back(std::make_unique<UdpClient>(addresses[k], true));
    for (int session = 0; session < 4; ++session) {
      std::string reply = request(s.tcpPort, le32s({51, 2, 12, 11}), "::1", addresses[k]);
      ASSERT_EQ(reply.size(), 12u) << addresses[k];
      for (int n = 0; n < 8; ++n) start(s, *clients.back(), getLe32(reply, 8), true);
      std::this_thread::sleep_for(5ms);
    }
    s.server.linesWithin(1ms);
  }
  std::this_thread::sleep_for(1100ms);
  s.server.linesWithin(300ms);
  UdpClient last(third, true);
  std::string reply = request(s.tcpPort, le32s({51, 2, 12, 11}), "::1", third);
  ASSERT_EQ(reply.size(), 12u);
  const uint32_t id = getLe32(reply, 8);
  s.server.linesWithin(200ms);
  start(s, last, id, true);
  EXPECT_EQ(s.server.nextLine(),
            discardLine(third, last, 2, 12, id, "cap of 256 streams per /48"));
}

// A crowd: 1,024 addresses of 8 /24s hold one stream each, every slot; whichever is ended
// asks again every 50 ms. A victim in another /24, its address sorting after all of theirs,
// still gets its stream and receives all of it.
TEST(StreamBudget, ACrowdOfOneStreamHoldersCannotEndAVictimsStream) {
  RunningServer s;
  struct Holder {
    std::string ip;
    std::unique_ptr<UdpClient> socket;
    uint32_t id = 0;
  };
  std::vector<Holder> crowd(1024);
  std::map<std::string, size_t> byEndpoint;
  for (size_t k = 0; k < crowd.size(); ++k) {
    Holder& h = crowd[k];
    h.ip = "127.1." + std::to_string(k / 128) + "." + std::to_string(1 + k % 128);
    h.socket = std::make_unique<UdpClient>(h.ip);
    // 12 bytes at 10 bit/s: a datagram every 9.6 s, 300 of them.
    h.id = openDownload(s, 300, 12, 10, h.ip);
    byEndpoint[ipPort(h.ip, *h.socket)] = k;
    // The server writes its lines to a pipe: read them before it fills.
    if (k % 32 == 31) s.server.linesWithin(1ms);
  }
  // A few at a time, so that the measurement socket's queue takes every one.
  for (size_t k = 0; k < crowd.size(); ++k) {
    start(s, *crowd[k].socket, crowd[k].id);
    if (k % 32 == 31) std::this_thread::sleep_for(5ms);
  }
  // Every slot taken: the started lines pass their budget, so count the running streams.
  std::this_thread::sleep_for(1500ms);
  s.server.linesWithin(300ms);
  // The victim: 1,000 datagrams of 1200 bytes 2 ms apart (4.8 Mbit/s), 2 s.
  const std::string victimIp = "127.2.0.1";
  UdpClient victim(victimIp);
  const uint32_t count = 1000;
  uint32_t vid = openDownload(s, count, 1200, 4800000, victimIp);
  uint32_t received = 0;
  std::thread receiver([&] {
    while (victim.receive(1500ms).has_value()) ++received;
  });
  start(s, victim, vid);
  std::set<size_t> ended;
  bool victimEnded = false, victimStarted = false;
  uint32_t evictions = 0;
  auto until = Clock::now() + 3s;
  auto nextAsk = Clock::now();
  while (Clock::now() < until) {
    if (auto line = s.server.nextLine(10ms)) {
      if (line->rfind("End stream to ", 0) == 0) {
        ++evictions;
        std::string to = line->substr(14, line->find(' ', 14) - 14);
        if (to.rfind(victimIp + ":", 0) == 0) victimEnded = true;
        if (auto it = byEndpoint.find(to); it != byEndpoint.end()) ended.insert(it->second);
      } else if (line->rfind("DOWNLOAD_CONTINUE from " + victimIp + ":", 0) == 0) {
        victimStarted = true;
      } else if (line->rfind("DOWNLOAD_CONTINUE from ", 0) == 0) {
        std::string from = line->substr(23, line->find(' ', 23) - 23);
        if (auto it = byEndpoint.find(from); it != byEndpoint.end()) ended.erase(it->second);
      }
    }
    if (Clock::now() >= nextAsk) {
      for (size_t k : ended) start(s, *crowd[k].socket, crowd[k].id);
      nextAsk += 50ms;
    }
  }
  receiver.join();
  EXPECT_TRUE(victimStarted);
  EXPECT_FALSE(victimEnded);
  // A crowd stream gave way to the victim's, and the crowd's asking again ended its own.
  EXPECT_GE(evictions, 2u);
  EXPECT_GE(received, count * 99 / 100);
}

}  // namespace
}  // namespace e2e
