// Download streams: DOWNLOAD_CONTINUE for sessions opened over TCP, and the paced DATA
// datagrams that come back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

int64_t wallNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A server, and a client on 127.0.0.1 that opens download sessions and starts their
// streams.
class DownloadTest : public ::testing::Test {
 protected:
  uint32_t open(uint32_t count, uint32_t size, uint32_t rate) {
    return openSession(s.tcpPort, 51, count, size, rate);
  }
  void start(uint32_t id, UdpClient& from) { from.sendTo("127.0.0.1", s.udpPort, le32s({56, id})); }
  static std::string startedLine(const UdpClient& from, uint32_t count, uint32_t size, uint32_t id,
                                 const std::string& ip = "127.0.0.1") {
    return "DOWNLOAD_CONTINUE from " + ip + ":" + std::to_string(from.port()) + " with " +
           std::to_string(count) + " packets of size " + std::to_string(size) +
           " with session ID " + std::to_string(id);
  }
  static std::string discardLine(const UdpClient& from, uint32_t id,
                                 const std::string& ip = "127.0.0.1") {
    return "Discard DOWNLOAD_CONTINUE from " + ip + ":" + std::to_string(from.port()) +
           " with 0 packets of size 0 on closed session ID " + std::to_string(id);
  }
  // The stream's datagram `index` for a size of 12 or more.
  static std::string datagram(uint32_t id, uint32_t index, uint32_t size) {
    return le32s({52, id, index}) + std::string(size - 12, '\0');
  }

  // No bandwidth limit: a limit refuses downloads that cannot be paced (size 0), and these
  // tests open streams of every size.
  RunningServer s{{"-bwlimit", "0"}};
  UdpClient c;
};

TEST_F(DownloadTest, SendsCountDatagramsWithTheirIndices) {
  uint32_t id = open(3, 12, 1000000);
  start(id, c);
  EXPECT_TRUE(s.server.waitForLine(startedLine(c, 3, 12, id)));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(c.receive(), datagram(id, i, 12)) << i;
  EXPECT_FALSE(c.receive(300ms).has_value());
}

TEST_F(DownloadTest, ACountOf0SendsNothingButIsLogged) {
  uint32_t id = open(0, 1400, 1000000);
  start(id, c);
  EXPECT_TRUE(s.server.waitForLine(startedLine(c, 0, 1400, id)));
  EXPECT_FALSE(c.receive(300ms).has_value());
}

TEST_F(DownloadTest, EachContinueRunsOneMoreStreamSideBySide) {
  // 200 ms between datagrams: 100 bytes at 4000 bit/s.
  uint32_t id = open(4, 100, 4000);
  start(id, c);
  start(id, c);
  EXPECT_TRUE(s.server.waitForLine(startedLine(c, 4, 100, id)));
  EXPECT_TRUE(s.server.waitForLine(startedLine(c, 4, 100, id)));
  std::vector<uint32_t> order;
  for (int n = 0; n < 8; ++n) {
    auto d = c.receive();
    ASSERT_TRUE(d.has_value()) << "after " << n << " datagrams";
    ASSERT_EQ(d->size(), 100u);
    EXPECT_EQ(d->substr(0, 8), le32s({52, id}));
    order.push_back(getLe32(*d, 8));
  }
  std::map<uint32_t, int> times;
  for (uint32_t index : order) ++times[index];
  EXPECT_EQ(times, (std::map<uint32_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
  // Interleaved, not one after the other: the second stream began before the first ended.
  auto secondStart = std::find(std::find(order.begin(), order.end(), 0u) + 1, order.end(), 0u);
  EXPECT_LT(secondStart - order.begin(), std::find(order.begin(), order.end(), 3u) - order.begin());
}

// A stream that falls further behind its schedule than its bound (its schedule, 1 s here)
// ends with a line, the rest of it unsent: the server stopped for 2 s.
TEST_F(DownloadTest, AStreamTooFarBehindItsScheduleEnds) {
  // 200 datagrams of 100 bytes 5 ms apart (160 kbit/s).
  uint32_t id = open(200, 100, 160000);
  start(id, c);
  EXPECT_TRUE(s.server.waitForLine(startedLine(c, 200, 100, id)));
  ASSERT_EQ(c.receive(), datagram(id, 0, 100));
  s.server.signal(SIGSTOP);
  std::this_thread::sleep_for(2s);
  s.server.signal(SIGCONT);
  auto line = s.server.nextLine();
  ASSERT_TRUE(line.has_value());
  const std::string head = "End stream to 127.0.0.1:" + std::to_string(c.port()) +
                           " with session ID " + std::to_string(id) + " after ";
  ASSERT_EQ(line->rfind(head, 0), 0u) << *line;
  // "N of 200 packets: X ms behind its schedule", X above the bound of 1 s.
  const std::string rest = line->substr(head.size());
  const size_t colon = rest.find("packets: ");
  ASSERT_NE(colon, std::string::npos) << *line;
  EXPECT_TRUE(rest.substr(0, colon).ends_with(" of 200 ")) << *line;
  EXPECT_TRUE(rest.ends_with(" ms behind its schedule")) << *line;
  EXPECT_GT(std::stol(rest.substr(colon + 9)), 1000) << *line;
  uint32_t got = 1;
  while (c.receive(300ms).has_value()) ++got;
  EXPECT_LT(got, 200u);
}

TEST_F(DownloadTest, AMissingSessionIsDiscarded) {
  start(7, c);
  EXPECT_EQ(s.server.nextLine(), discardLine(c, 7));
  EXPECT_FALSE(c.receive(300ms).has_value());
}

TEST_F(DownloadTest, OnlyTheOwnersAddressStartsAStream) {
  uint32_t id = open(2, 12, 1000000);
  UdpClient other("127.0.0.2");
  start(id, other);
  EXPECT_TRUE(s.server.waitForLine(discardLine(other, id, "127.0.0.2")));
  EXPECT_FALSE(other.receive(300ms).has_value());
  // The session is still there for its owner.
  start(id, c);
  EXPECT_TRUE(s.server.waitForLine(startedLine(c, 2, 12, id)));
  EXPECT_EQ(c.receive(), datagram(id, 0, 12));
  EXPECT_EQ(c.receive(), datagram(id, 1, 12));
}

TEST_F(DownloadTest, StreamsReachIPv6Clients) {
  std::string reply = request(s.tcpPort, le32s({51, 2, 20, 1000000}), "::1");
  ASSERT_EQ(reply.size(), 12u);
  uint32_t id = getLe32(reply, 8);
  UdpClient v6("::1", true);
  v6.sendTo("::1", s.udpPort, le32s({56, id}));
  EXPECT_TRUE(s.server.waitForLine(startedLine(v6, 2, 20, id, "[::1]")));
  EXPECT_EQ(v6.receive(), datagram(id, 0, 20));
  EXPECT_EQ(v6.receive(), datagram(id, 1, 20));
}

TEST_F(DownloadTest, SizesThatCannotHoldTheHeaderOrTheDatagramLeaveTheServerServing) {
  struct Case {
    uint32_t size;
    std::vector<std::string> datagrams;
  };
  const std::string header4("\x34\x00\x00\x00", 4);
  const Case cases[] = {
      {4, {header4, header4}},
      {0, {"", ""}},
      {70000, {}},
      {4000000000u, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("size " + std::to_string(k.size));
    uint32_t id = open(2, k.size, 1000000);
    start(id, c);
    EXPECT_TRUE(s.server.waitForLine(startedLine(c, 2, k.size, id)));
    for (const std::string& want : k.datagrams) EXPECT_EQ(c.receive(), want);
    EXPECT_FALSE(c.receive(300ms).has_value());
  }
  std::string echo = le32s({53, 0});
  c.sendTo("127.0.0.1", s.udpPort, echo);
  EXPECT_EQ(c.receive(), echo);
}

TEST_F(DownloadTest, NoDatagramLeavesBeforeItIsDue) {
  // 200 ms between datagrams: 100 bytes at 4000 bit/s.
  const int64_t pause = 200'000'000;
  uint32_t id = open(3, 100, 4000);
  int64_t sent = wallNanos();
  start(id, c);
  for (int64_t i = 0; i < 3; ++i) {
    auto d = c.receiveStamped(5s);
    ASSERT_TRUE(d.has_value()) << "datagram " << i;
    EXPECT_EQ(getLe32(d->first, 8), static_cast<uint32_t>(i));
    EXPECT_GE(d->second - sent, (i + 1) * pause) << "datagram " << i << " came early";
    EXPECT_LT(d->second - sent, (i + 1) * pause + 3'000'000'000) << "datagram " << i;
  }
}

TEST_F(DownloadTest, ContinuesBeyondACapAreDiscardedAndSendNothing) {
  // 8 streams per session, 32 per client: 4 sessions of 8 streams fill the client's cap.
  // 500 ms between datagrams (100 bytes at 1600 bit/s): every stream still runs at the end.
  std::vector<uint32_t> ids;
  for (int k = 0; k < 4; ++k) ids.push_back(open(2, 100, 1600));
  for (uint32_t id : ids) {
    for (int n = 0; n < 8; ++n) start(id, c);
  }
  start(ids[0], c);
  UdpClient more;
  uint32_t fifth = open(2, 100, 1600);
  start(fifth, more);
  std::vector<std::string> lines;
  while (auto line = s.server.nextLine(2s)) lines.push_back(*line);
  std::string sessionCap = "Discard DOWNLOAD_CONTINUE from 127.0.0.1:" + std::to_string(c.port()) +
                           " with 2 packets of size 100 on session ID " + std::to_string(ids[0]) +
                           " over the cap of 8 streams per session";
  std::string addressCap =
      "Discard DOWNLOAD_CONTINUE from 127.0.0.1:" + std::to_string(more.port()) +
      " with 2 packets of size 100 on session ID " + std::to_string(fifth) +
      " over the cap of 32 streams per client";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), sessionCap), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), addressCap), 1);
  int started = 0;
  for (const auto& line : lines) started += line.rfind("DOWNLOAD_CONTINUE from", 0) == 0;
  EXPECT_EQ(started, 32);
  // 32 streams of 2 datagrams to the first client, nothing to the second.
  int got = 0;
  while (c.receive(500ms)) ++got;
  EXPECT_EQ(got, 64);
  EXPECT_FALSE(more.receive(100ms).has_value());
  // When they are done, their places are free again.
  start(ids[0], c);
  EXPECT_TRUE(s.server.waitForLine(startedLine(c, 2, 100, ids[0])));
}

// A UDP socket bound to 127.0.0.1:port, or -1 when the port is taken.
int bindUdp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(DownloadTest, AStreamEndsWhenItsClientClosesItsSocketAndNoOtherDoes) {
  // 10 ms between datagrams (100 bytes at 80,000 bit/s): the gone client's stream would run
  // for 1000 s, the listening one's for 3 s.
  uint32_t gone = open(100000, 100, 80000);
  uint32_t kept = open(300, 100, 80000);
  auto leaving = std::make_unique<UdpClient>();
  const uint16_t port = leaving->port();
  start(gone, *leaving);
  start(kept, c);
  ASSERT_TRUE(s.server.waitForLine(startedLine(*leaving, 100000, 100, gone)));
  ASSERT_TRUE(s.server.waitForLine(startedLine(c, 300, 100, kept)));
  ASSERT_TRUE(leaving->receive().has_value());
  leaving.reset();
  auto closed = Clock::now();
  // One line that names the destination and the session, within about a second.
  auto line = s.server.nextLine(3s);
  ASSERT_TRUE(line.has_value()) << "the stream to the closed port did not end";
  std::string head = "End stream to 127.0.0.1:" + std::to_string(port) + " with session ID " +
                     std::to_string(gone) + " after ";
  EXPECT_EQ(line->substr(0, head.size()), head);
  EXPECT_NE(line->find(" of 100000 packets: destination unreachable"), std::string::npos) << *line;
  EXPECT_LT(Clock::now() - closed, 2s);
  // Nothing more goes to that port.
  int fd = bindUdp(port);
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0) << "datagrams still sent to the closed port";
    close(fd);
  }
  // The client that kept listening got its whole stream, in order.
  for (uint32_t i = 0; i < 300; ++i) {
    auto d = c.receive(3s);
    ASSERT_TRUE(d.has_value()) << "datagram " << i;
    ASSERT_EQ(*d, datagram(kept, i, 100)) << "datagram " << i;
  }
  EXPECT_FALSE(s.server.nextLine(300ms).has_value());
  // And the receive loop still serves.
  std::string echo = le32s({53, 0});
  c.sendTo("127.0.0.1", s.udpPort, echo);
  EXPECT_EQ(c.receive(), echo);
}

TEST_F(DownloadTest, ReportsOfGoneClientsCostNoOtherClientADatagram) {
  // Each round, a client that is gone by the time the server answers (its reply brings a
  // port unreachable report, which the next send on the socket returns) and one that
  // listens: the listening one gets every echo and its whole stream.
  uint32_t kept = open(200, 100, 800000);
  start(kept, c);
  ASSERT_TRUE(s.server.waitForLine(startedLine(c, 200, 100, kept)));
  UdpClient echoer;
  int answered = 0;
  for (uint32_t round = 0; round < 200; ++round) {
    {
      UdpClient gone;
      gone.sendTo("127.0.0.1", s.udpPort, le32s({53, round}));
    }
    echoer.sendTo("127.0.0.1", s.udpPort, le32s({53, round}));
    auto d = echoer.receive(2s);
    answered += d == le32s({53, round});
  }
  EXPECT_EQ(answered, 200);
  for (uint32_t i = 0; i < 200; ++i) {
    auto d = c.receive(3s);
    ASSERT_TRUE(d.has_value()) << "datagram " << i;
    ASSERT_EQ(*d, datagram(kept, i, 100)) << "datagram " << i;
  }
}

// Takes some 14 s: the session is purged 10 to 11 s after it was opened.
TEST_F(DownloadTest, AStreamOutlivesItsSession) {
  // One datagram a second: 125 bytes at 1000 bit/s.
  uint32_t id = open(14, 125, 1000);
  start(id, c);
  EXPECT_TRUE(s.server.waitForLine(startedLine(c, 14, 125, id)));
  ASSERT_TRUE(s.server.waitForLine("Purged Session ID " + std::to_string(id), 15s));
  uint32_t before = 0;
  while (auto d = c.receive(0ms)) {
    EXPECT_EQ(getLe32(*d, 8), before);
    ++before;
  }
  ASSERT_LT(before, 14u) << "the stream ended before the session was purged";
  auto d = c.receive(3s);
  ASSERT_TRUE(d.has_value()) << "the stream stopped with its session";
  EXPECT_EQ(*d, datagram(id, before, 125));
  // A new start for the purged session is discarded.
  UdpClient late;
  start(id, late);
  EXPECT_TRUE(s.server.waitForLine(discardLine(late, id)));
  EXPECT_FALSE(late.receive(300ms).has_value());
}

// Sends ICMP port unreachable reports on loopback as if 127.0.0.1 had answered a datagram
// of the server's with them: a raw socket, as an attacker anywhere on the path could.
class IcmpForger {
 public:
  IcmpForger() : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
  ~IcmpForger() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reports port unreachable for a datagram from 127.0.0.1:from to 127.0.0.1:to whose payload
  // the report quotes.
  void portUnreachable(uint16_t from, uint16_t to, std::string_view quoted) {
    std::string packet(8 + sizeof(iphdr) + sizeof(udphdr), '\0');
    auto* icmp = reinterpret_cast<icmphdr*>(packet.data());
    icmp->type = ICMP_DEST_UNREACH;
    icmp->code = ICMP_PORT_UNREACH;
    auto* ip = reinterpret_cast<iphdr*>(packet.data() + 8);
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(sizeof(iphdr) + sizeof(udphdr) + quoted.size()));
    ip->saddr = htonl(INADDR_LOOPBACK);
    ip->daddr = htonl(INADDR_LOOPBACK);
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + 8 + sizeof(iphdr));
    udp->source = htons(from);
    udp->dest = htons(to);
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + quoted.size()));
    packet.append(quoted);
    // The append may have moved the bytes.
    reinterpret_cast<icmphdr*>(packet.data())->checksum = checksum(packet);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
        static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
  }

 private:
  // The Internet checksum of the bytes.
  static uint16_t checksum(std::string_view bytes) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      sum += uint32_t{static_cast<unsigned char>(bytes[i])} << 8 |
             static_cast<unsigned char>(bytes[i + 1]);
    }
    if (bytes.size() % 2) sum += uint32_t{static_cast<unsigned char>(bytes.back())} << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
  }

  int fd_;
};

TEST_F(DownloadTest, AForgedPortUnreachableEndsAStreamOnlyQuotingADatagramItSent) {
  IcmpForger forger;
  if (!forger.ok()) GTEST_SKIP() << "no raw ICMP socket here (needs CAP_NET_RAW)";
  // 10 ms between datagrams: the stream would run for 1000 s.
  uint32_t id = open(100000, 100, 80000);
  start(id, c);
  ASSERT_TRUE(s.server.waitForLine(startedLine(c, 100000, 100, id)));
  ASSERT_TRUE(c.receive().has_value());
  struct Case {
    const char* what;
    std::string quoted;
  };
  const Case forged[] = {
      {"another session", le32s({52, id + 1, 0})},
      {"an index not yet sent", le32s({52, id, 4000000000u})},
      {"not DATA", le32s({53, id, 0})},
      {"a quote too short", le32s({52, id})},
  };
  for (const Case& f : forged) forger.portUnreachable(s.udpPort, c.port(), f.quoted);
  // No line, and the stream goes on.
  EXPECT_TRUE(s.server.linesWithin(500ms).empty());
  while (c.receive(0ms)) {
  }
  auto d = c.receive(1s);
  ASSERT_TRUE(d.has_value()) << "a forged report quoting no datagram of the stream ended it";
  EXPECT_EQ(getLe32(*d, 4), id);
  // Its own first datagram, quoted, ends it.
  forger.portUnreachable(s.udpPort, c.port(), le32s({52, id, 0}));
  auto line = s.server.nextLine(3s);
  ASSERT_TRUE(line.has_value()) << "a report quoting the stream's datagram did not end it";
  std::string head = "End stream to 127.0.0.1:" + std::to_string(c.port()) + " with session ID " +
                     std::to_string(id) + " after ";
  EXPECT_EQ(line->substr(0, head.size()), head);
  std::this_thread::sleep_for(100ms);
  while (c.receive(0ms)) {
  }
  EXPECT_FALSE(c.receive(500ms).has_value()) << "datagrams still sent after the stream ended";
}

}  // namespace
}  // namespace e2e
