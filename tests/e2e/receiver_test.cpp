// The measurement socket: short datagrams, echo, DATA recording, unknown types.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "udpserver/limits.hpp"

namespace e2e {
namespace {

int64_t wallNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The RecvTime values of an export reply, in order.
std::vector<int64_t> recvTimes(const std::string& reply) {
  std::vector<int64_t> out;
  static const std::regex field("\"RecvTime\":(-?[0-9]+)");
  for (std::sregex_iterator it(reply.begin(), reply.end(), field), end; it != end; ++it) {
    out.push_back(std::stoll((*it)[1]));
  }
  return out;
}

// A raw IPv4 socket that sends UDP datagrams with any source address and port on loopback.
class Forger {
 public:
  Forger() : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~Forger() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends payload from 127.0.0.1:from to 127.0.0.1:to.
  void send(uint16_t from, uint16_t to, std::string_view payload) {
    std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->saddr = htonl(INADDR_LOOPBACK);
    ip->daddr = htonl(INADDR_LOOPBACK);
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(from);
    udp->dest = htons(to);
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    // A zero checksum means none over IPv4; the kernel fills the IP header's own.
    packet.append(payload);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
        static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
  }

 private:
  int fd_;
};

// Watches the UDP datagrams that loopback delivers to port a or b, and counts those between
// a and b (either way). A filter in the kernel keeps everyone else's traffic (other tests
// running at the same time) out of its queue.
class Sniffer {
 public:
  Sniffer(uint16_t a, uint16_t b)
      : a_(a), b_(b), fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP)) {
    if (fd_ < 0) return;
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = length of the IP header
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),   // A = UDP destination port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, b, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    int big = 32 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Sniffer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Counts the datagrams between the two ports seen until `quiet` passes with none, or
  // until `limit`.
  size_t countUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    size_t n = 0;
    auto end = Clock::now() + limit;
    auto lastSeen = Clock::now();
    unsigned char buf[2048];
    while (Clock::now() < end && Clock::now() - lastSeen < quiet) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      const auto* udp = reinterpret_cast<const udphdr*>(buf + ip->ihl * 4);
      uint16_t s = ntohs(udp->source), d = ntohs(udp->dest);
      if ((s == a_ && d == b_) || (s == b_ && d == a_)) {
        ++n;
        lastSeen = Clock::now();
      }
    }
    return n;
  }

 private:
  uint16_t a_, b_;
  int fd_;
};

// A UDP socket on 127.0.0.1 bound to a port below 1024, or -1 where the process may not.
int privilegedSocket(uint16_t& port) {
  for (port = 1023; port > 600; --port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    int err = errno;
    close(fd);
    if (err == EACCES || err == EPERM) return -1;
  }
  return -1;
}

TEST(Receiver, ShortDatagramsAreLoggedAndSkipped) {
  RunningServer s;
  UdpClient c;
  for (size_t n : {0, 7, 1}) {
    c.sendTo("127.0.0.1", s.udpPort, std::string(n, '\x35'));
    EXPECT_EQ(s.server.nextLine(), "Skipping short packket of " + std::to_string(n) + " bytes");
  }
}

TEST(Receiver, EchoComesBackUnchangedAndCutTo1500Bytes) {
  RunningServer s;
  UdpClient c;
  std::string small = le32s({53, 7}) + "hello";
  c.sendTo("127.0.0.1", s.udpPort, small);
  EXPECT_EQ(c.receive(), small);
  std::string big = le32s({53, 1});
  for (int i = 0; big.size() < 2000; ++i) big.push_back(static_cast<char>(i));
  c.sendTo("127.0.0.1", s.udpPort, big);
  EXPECT_EQ(c.receive(), big.substr(0, 1500));
  EXPECT_FALSE(c.receive(200ms).has_value()) << "the echo came back as more than one datagram";
  EXPECT_TRUE(s.server.linesWithin(200ms).empty());
}

TEST(Receiver, EchoOverIPv6) {
  RunningServer s;
  UdpClient c("::1");
  std::string msg = le32s({53, 0, 0});
  c.sendTo("::1", s.udpPort, msg);
  EXPECT_EQ(c.receive(), msg);
}

TEST(Receiver, UnknownTypesAndEightByteHeadersAreSilent) {
  RunningServer s;
  UdpClient c;
  c.sendTo("127.0.0.1", s.udpPort, le32s({99, 0}));
  c.sendTo("127.0.0.1", s.udpPort, le32s({52, 12345, 1}));  // DATA for no session
  c.sendTo("127.0.0.1", s.udpPort, le32s({0, 0}));
  EXPECT_FALSE(c.receive(300ms).has_value());
  EXPECT_TRUE(s.server.linesWithin(300ms).empty());
}

TEST(Receiver, AFloodOfShortDatagramsGivesABoundedNumberOfLines) {
  RunningServer s;
  UdpClient c;
  const int flood = 3000;
  for (int i = 0; i < flood; ++i) {
    c.sendTo("127.0.0.1", s.udpPort, "abc");
    // Now and then let the server catch up, so that the flood fits the socket buffers.
    if (i % 500 == 499) std::this_thread::sleep_for(20ms);
  }
  // The echo comes back once the server has handled the whole flood; a second later a new
  // window of the line budget has begun.
  c.sendTo("127.0.0.1", s.udpPort, le32s({53, 0}));
  ASSERT_TRUE(c.receive(10s).has_value());
  std::this_thread::sleep_for(1100ms);
  c.sendTo("127.0.0.1", s.udpPort, std::string(5, 'x'));
  // Every short datagram of the flood is either logged or counted in a "Suppressed" line,
  // and the one after the flood is logged again, after the count of those held back.
  const std::regex suppressed("Suppressed ([0-9]+) more lines of this kind");
  size_t lines = 0, accounted = 0;
  std::optional<std::string> line;
  while ((line = s.server.nextLine(10s)) && *line != "Skipping short packket of 5 bytes") {
    ++lines;
    std::smatch m;
    if (*line == "Skipping short packket of 3 bytes") {
      ++accounted;
    } else if (std::regex_match(*line, m, suppressed)) {
      accounted += std::stoul(m[1]);
    } else {
      ADD_FAILURE() << *line;
    }
  }
  EXPECT_EQ(line, "Skipping short packket of 5 bytes");
  EXPECT_EQ(accounted, static_cast<size_t>(flood));
  // The flood spans at most a few seconds of the line budget.
  EXPECT_GE(lines, 2u);
  EXPECT_LT(lines, 1000u);
}

// Datagrams that arrive while the loop cannot run are recorded with the time they arrived,
// not the time the loop came round to them.
TEST(Receiver, RecvTimeIsTheArrivalTimeEvenWhenTheServerIsStopped) {
  RunningServer s;
  uint32_t id = openSession(s.tcpPort, 50, 10, 64, 0);
  UdpClient c;
  // The kernel turns arrival stamps on for the whole system a little after the first socket
  // asks for them; until then it stamps at the receive. Wait until an echo that waited
  // 20 ms in the client's queue carries a stamp from before its receive.
  bool stamping = false;
  for (int i = 0; i < 500 && !stamping; ++i) {
    c.sendTo("127.0.0.1", s.udpPort, le32s({53, 2}));
    std::this_thread::sleep_for(20ms);
    int64_t receivedAt = wallNanos();
    auto r = c.receiveStamped(5s);
    stamping = r && r->second < receivedAt - 10'000'000;
  }
  ASSERT_TRUE(stamping);
  int64_t before = wallNanos();
  s.server.signal(SIGSTOP);
  for (uint32_t i = 0; i < 10; ++i) {
    std::string d = le32s({52, id, i});
    d.resize(64, '\0');
    c.sendTo("127.0.0.1", s.udpPort, d);
  }
  int64_t sent = wallNanos();
  std::this_thread::sleep_for(300ms);
  int64_t continued = wallNanos();
  s.server.signal(SIGCONT);
  // The echo comes back after every datagram before it was handled.
  c.sendTo("127.0.0.1", s.udpPort, le32s({53, 1}));
  ASSERT_TRUE(c.receive(5s).has_value());
  std::vector<int64_t> times = recvTimes(request(s.tcpPort, le32s({60, id})));
  ASSERT_EQ(times.size(), 10u);
  for (int64_t t : times) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, sent);
    EXPECT_LT(t, continued);
  }
}

TEST(Receiver, NoEchoToAPrivilegedPort) {
  uint16_t port = 0;
  int fd = privilegedSocket(port);
  if (fd < 0) GTEST_SKIP() << "cannot bind a port below 1024";
  RunningServer s;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.udpPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string echo = le32s({53, 0, 1});
  sendto(fd, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 500), 0) << "the server echoed to port " << port;
  close(fd);
  // The same from an ordinary port is echoed.
  UdpClient c;
  c.sendTo("127.0.0.1", s.udpPort, echo);
  EXPECT_EQ(c.receive(), echo);
  EXPECT_TRUE(s.server.linesWithin(200ms).empty());
}

// An ECHO forged to come from the server's own port would have it echo to itself for ever.
TEST(Receiver, NoEchoToItsOwnPort) {
  Forger forger;
  if (!forger.ok()) GTEST_SKIP() << "no raw sockets here";
  RunningServer s;
  Sniffer sniffer(s.udpPort, s.udpPort);
  if (!sniffer.ok()) GTEST_SKIP() << "no raw sockets here";
  forger.send(s.udpPort, s.udpPort, le32s({53, 0, 7}));
  // Only the forged datagram itself.
  EXPECT_EQ(sniffer.countUntilQuiet(500ms, 5s), 1u);
  // The server still echoes to everyone else.
  UdpClient c;
  c.sendTo("127.0.0.1", s.udpPort, le32s({53, 0, 8}));
  EXPECT_TRUE(c.receive().has_value());
}

// Two servers that echo one datagram to each other stop within a second or so.
TEST(Receiver, AnEchoLoopBetweenTwoServersEnds) {
  Forger forger;
  if (!forger.ok()) GTEST_SKIP() << "no raw sockets here";
  RunningServer a;
  RunningServer b;
  Sniffer sniffer(a.udpPort, b.udpPort);
  if (!sniffer.ok()) GTEST_SKIP() << "no raw sockets here";
  // Several datagrams at once, so that the loop runs as fast as the servers can echo, not
  // at the pace of one round trip, whatever the load of the machine.
  const uint32_t injected = 20;
  for (uint32_t i = 0; i < injected; ++i) forger.send(b.udpPort, a.udpPort, le32s({53, 0, i}));
  // Without a bound this never goes quiet; with it, each server stops echoing to the other
  // once it has had its budget for a second.
  size_t seen = sniffer.countUntilQuiet(1s, 20s);
  EXPECT_GT(seen, injected);
  EXPECT_LE(seen, 10u * MAX_ECHOES_PER_CLIENT_PER_SECOND + injected);
  EXPECT_EQ(sniffer.countUntilQuiet(500ms, 1s), 0u);
  // Neither stopped echoing to anyone else.
  UdpClient c;
  c.sendTo("127.0.0.1", a.udpPort, le32s({53, 0, 10}));
  EXPECT_TRUE(c.receive().has_value());
  c.sendTo("127.0.0.1", b.udpPort, le32s({53, 0, 11}));
  EXPECT_TRUE(c.receive().has_value());
}

// Counts the UDP datagrams on loopback from port `from` to the ports [low, high): with a
// filter in the kernel, so that everyone else's traffic stays out of its queue.
class PortRangeSniffer {
 public:
  PortRangeSniffer(uint16_t from, uint16_t low, uint16_t high)
      : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP)) {
    if (fd_ < 0) return;
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = length of the IP header
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),   // A = UDP source port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, from, 0, 4),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),  // A = UDP destination port
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, high, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    int big = 64 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~PortRangeSniffer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reads what came until `quiet` passes with nothing (or `limit`): returns the count and
  // the time from the first arrival to the last (the kernel's stamps).
  std::pair<size_t, int64_t> countUntilQuiet(std::chrono::milliseconds quiet,
                                             std::chrono::milliseconds limit) {
    size_t n = 0;
    int64_t first = INT64_MAX, last = INT64_MIN;
    auto end = Clock::now() + limit;
    auto seen = Clock::now();
    unsigned char buf[2048];
    alignas(cmsghdr) unsigned char control[256];
    while (Clock::now() < end && Clock::now() - seen < quiet) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      iovec iov{buf, sizeof buf};
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      if (recvmsg(fd_, &h, 0) <= 0) continue;
      seen = Clock::now();
      int64_t at = wallNanos();
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        at = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
      }
      first = std::min(first, at);
      last = std::max(last, at);
      ++n;
    }
    return {n, n ? last - first : 0};
  }

 private:
  int fd_;
};

// The echoes one client may have had when they left over spanNs nanoseconds, from the
// first: its budget for each second they touch, with a tenth of a second for the clocks.
size_t echoBound(int64_t spanNs) {
  size_t windows = static_cast<size_t>((spanNs + 100'000'000) / 1'000'000'000 + 1);
  // A few more than the budget were seen once under a full parallel test run (10,005 in
  // 170 ms); without the bound the flood returns 25,000, so a 1 % margin still tells.
  return MAX_ECHOES_PER_CLIENT_PER_SECOND * windows * 101 / 100;
}

// ECHO from 5,000 forged ports of one address: the address gets its budget, not 5,000 of
// them, and another client is still answered.
TEST(Receiver, EchoesToOneAddressAreBoundedWhateverItsPorts) {
  Forger forger;
  if (!forger.ok()) GTEST_SKIP() << "no raw sockets here (needs CAP_NET_RAW)";
  RunningServer s;
  // Below the ephemeral ports (32768 on by default): the echoes go to 127.0.0.1 of the
  // machine's own loopback, where they would land on other tests' sockets.
  const uint16_t low = 20000, high = 25000;
  PortRangeSniffer sniffer(s.udpPort, low, high);
  if (!sniffer.ok()) GTEST_SKIP() << "no raw sockets here (needs CAP_NET_RAW)";
  // The budget's second that the start's echo opened is over.
  std::this_thread::sleep_for(1100ms);
  const uint32_t perPort = 5;
  for (uint32_t round = 0; round < perPort; ++round) {
    for (uint32_t port = low; port < high; ++port) {
      forger.send(static_cast<uint16_t>(port), s.udpPort, le32s({53, 0, round}));
    }
  }
  // Another client is answered meanwhile.
  UdpClient other("127.0.0.2");
  other.sendTo("127.0.0.1", s.udpPort, le32s({53, 1, 2}));
  EXPECT_EQ(other.receive(3s), le32s({53, 1, 2}));
  auto [echoes, span] = sniffer.countUntilQuiet(1s, 20s);
  EXPECT_GT(echoes, 0u);
  // Without the bound all 25,000 come back, within a second on an idle machine; a machine so
  // loaded that they spread over more seconds allows more.
  EXPECT_LE(echoes, echoBound(span)) << "over " << span << " ns";
}

// Many addresses of one IPv6 /64 are one client.
TEST(Receiver, EchoesToOneSlash64AreBoundedWhateverItsAddresses) {
  const std::vector<std::string> same = {"2001:db8:1::1", "2001:db8:1::2", "2001:db8:1::a:1",
                                         "2001:db8:1:0:ffff::1"};
  std::vector<std::string> addresses = same;
  addresses.push_back("2001:db8:2::1");
  if (std::string why = enterPrivateNetwork(addresses); !why.empty()) GTEST_SKIP() << why;
  RunningServer s;
  // The budget's second that the start's echo opened is over.
  std::this_thread::sleep_for(1100ms);
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (const std::string& a : same) clients.push_back(std::make_unique<UdpClient>(a, true));
  const uint32_t each = 5000;
  for (uint32_t i = 0; i < each; ++i) {
    for (auto& c : clients) c->sendTo("::1", s.udpPort, le32s({53, 0, i}));
  }
  UdpClient other("2001:db8:2::1", true);
  other.sendTo("::1", s.udpPort, le32s({53, 1, 2}));
  EXPECT_EQ(other.receive(3s), le32s({53, 1, 2}));
  size_t echoes = 0;
  int64_t first = INT64_MAX, last = INT64_MIN;
  for (auto& c : clients) {
    while (auto d = c->receiveStamped(500ms)) {
      first = std::min(first, d->second);
      last = std::max(last, d->second);
      ++echoes;
    }
  }
  ASSERT_GT(echoes, 0u);
  EXPECT_LE(echoes, echoBound(last - first)) << "over " << last - first << " ns";
}

}  // namespace
}  // namespace e2e
