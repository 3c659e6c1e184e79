#include "udpserver/download.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/clock.hpp"
#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "test_support.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/pacer.hpp"
#include "udpserver/sessions.hpp"
#include "udpserver/stream_caps.hpp"
#include "udpserver/unreachable.hpp"

namespace {

using namespace std::chrono_literals;

TEST(PauseNanos, DropsTheFractionOfCalcPause) {
  struct Case {
    uint32_t rate, size;
    int64_t pause;
  };
  const Case cases[] = {
      {8000, 1000, 1000000000}, {1000000, 1250, 10000000},   {3, 1, 2666666666},
      {10000000, 1200, 959999}, {100000000, 1400, 111999},   {0, 1400, 0},
      {1000000, 0, 0},          {1, 65507, 524056000000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pauseNanos(c.size, c.rate), c.pause) << "rate " << c.rate << " size " << c.size;
  }
  // Far beyond what a sendable size gives, but the conversion must stay defined.
  EXPECT_EQ(pauseNanos(4000000000u, 1), INT64_MAX);
}

TEST(StreamPause, AStreamAskingForNoPauseIsPacedAtTheLimit) {
  struct Case {
    uint32_t size, rate;
    uint64_t limit;
    int64_t pause;
  };
  const Case cases[] = {
      // A rate of its own keeps its pause, also without a limit.
      {1200, 1000000, 1000000000, 9600000},
      {1200, 1000000, 0, 9600000},
      // Rate 0 under a limit: as if it asked for the limit.
      {1200, 0, 1000000000, 9600},
      {1400, 0, 1000000, 11200000},
      // Size 0 (any rate): its headers leave at the limit.
      {0, 0, 1000000000, 224},
      {0, 5000, 1000000, 224000},
      // Below 28 bytes the headers set the pause, so that the stream with its headers stays
      // within twice the limit.
      {1, 0, 1000000000, 224},
      {27, 0, 1000000000, 224},
      {28, 0, 1000000000, 224},
      {29, 0, 1000000000, 232},
      // A limit beyond 32 bits paces at the largest rate; the headers alone at least 1 ns.
      {1200, 0, 100000000000, 2235},
      {0, 0, UINT64_MAX, 1},
      // Without a limit an unpaced stream stays unpaced.
      {1200, 0, 0, 0},
      {0, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streamPause(c.size, c.rate, c.limit), c.pause)
        << "size " << c.size << " rate " << c.rate << " limit " << c.limit;
  }
}

TEST(TimingBound, APauseOrScheduleBeyondItsBoundIsCaughtAtTheEdge) {
  constexpr int64_t S = 1'000'000'000;
  struct Case {
    uint32_t count;
    int64_t pause;
    TimingBound want;
  };
  const Case cases[] = {
      {1, 10 * S, TimingBound::None},
      {1, 10 * S + 1, TimingBound::Pause},
      {360, 10 * S, TimingBound::None},
      {361, 10 * S, TimingBound::Schedule},
      {3600, S, TimingBound::None},
      {3601, S, TimingBound::Schedule},
      {4294967295u, 838, TimingBound::None},  // 3599.1 s
      {4294967295u, 839, TimingBound::Schedule},
      {4294967295u, 0, TimingBound::None},
      {4294967295u, 524056000000000, TimingBound::Pause},  // rate 1, size 65507
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timingBoundPassed(c.count, c.pause), c.want) << c.count << " x " << c.pause;
  }
}

TEST(ErrorReports, PortUnreachableEndsAStreamHostAndNetworkUnreachableOnlyPersisting) {
  using enum Unreachable;
  struct Case {
    uint8_t origin, type, code;
    Unreachable kind;
  };
  const Case cases[] = {
      {SO_EE_ORIGIN_ICMP, 3, 3, Port},            // port unreachable
      {SO_EE_ORIGIN_ICMP, 3, 1, HostOrNetwork},   // host unreachable
      {SO_EE_ORIGIN_ICMP, 3, 0, HostOrNetwork},   // network unreachable
      {SO_EE_ORIGIN_ICMP, 3, 4, None},            // fragmentation needed: the path, not the client
      {SO_EE_ORIGIN_ICMP, 11, 0, None},           // time exceeded
      {SO_EE_ORIGIN_ICMP6, 1, 4, Port},           // port unreachable
      {SO_EE_ORIGIN_ICMP6, 1, 3, HostOrNetwork},  // address unreachable
      {SO_EE_ORIGIN_ICMP6, 1, 0, HostOrNetwork},  // no route
      {SO_EE_ORIGIN_ICMP6, 1, 1, None},           // administratively prohibited
      {SO_EE_ORIGIN_ICMP6, 2, 0, None},           // packet too big
      {SO_EE_ORIGIN_ICMP6, 3, 0, None},           // time exceeded
      {SO_EE_ORIGIN_LOCAL, 3, 3, None},           // the local stack's own, not an ICMP report
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unreachableKind(c.origin, c.type, c.code), c.kind)
        << "origin " << int{c.origin} << " type " << int{c.type} << " code " << int{c.code};
  }
  for (int err : {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EHOSTDOWN}) {
    EXPECT_TRUE(isErrorReport(err)) << err;
  }
  for (int err : {EBADF, ENOMEM, EFAULT, EAGAIN, EINTR}) EXPECT_FALSE(isErrorReport(err)) << err;
}

// A UDP socket on 127.0.0.1 (or another loopback address) that receives what the streams
// send.
class Sink {
 public:
  explicit Sink(const char* ip = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for three of the largest datagrams at least, also without the right to force it.
    int big = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Sink() { close(fd_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  asio::ip::udp::endpoint endpoint(const char* ip = "127.0.0.1") const {
    return {asio::ip::make_address(ip), port_};
  }
  // Takes datagrams from 127.0.0.1:port only. Other processes send to loopback ports they do
  // not own (a test spraying a port range, a stream to a closed port), and one that lands on
  // this ephemeral port must not pass for the stream's.
  void onlyFrom(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Whatever came before.
    char byte;
    while (recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0) {
    }
  }
  // The receive buffer the kernel granted, in bytes it charges for datagrams.
  size_t bufferBytes() const {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, &len);
    return static_cast<size_t>(v);
  }
  // Returns the next datagram, or nothing after the timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 2s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    static std::vector<char> buf(70000);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The header of datagram `index` of session `id`, followed by zeros, cut to size bytes.
std::string expectedDatagram(uint32_t id, uint32_t index, uint32_t size) {
  std::string d(std::max<uint32_t>(size, 12), '\0');
  putU32(d.data(), code(MessageType::Data));
  putU32(d.data() + 4, id);
  putU32(d.data() + 8, index);
  d.resize(size);
  return d;
}

// Streams are sent on a socket of the test's own, like the measurement socket.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest() : out(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int off = 0;
    setsockopt(out, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Bound before it sends, so that the sinks take datagrams from its port only.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    bind(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(out, reinterpret_cast<sockaddr*>(&a), &len);
    outPort = ntohs(a.sin6_port);
    sink.onlyFrom(outPort);
  }
  ~StreamTest() override { close(out); }
  // Hands a stream to the test's pacer.
  void udpSend(int udpConn, const asio::ip::udp::endpoint& addr, uint32_t numPackets,
               uint32_t sessionId, uint32_t packetSize, uint32_t rate) {
    ::udpSend(pacer, udpConn, addr, numPackets, sessionId, packetSize, rate);
  }

  int out;
  uint16_t outPort = 0;
  Sink sink;
  Log log;
  Metrics metrics;
  Pacer pacer{metrics, log};
};

TEST_F(StreamTest, DatagramsCarryTheHeaderThatFitsThenZeros) {
  for (uint32_t size : {12u, 1400u, 65507u, 11u, 10u, 4u, 1u, 0u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    udpSend(out, sink.endpoint("::ffff:127.0.0.1"), 3, 0x01020304, size, 0);
    for (uint32_t i = 0; i < 3; ++i) {
      auto d = sink.receive();
      ASSERT_TRUE(d.has_value()) << "datagram " << i;
      EXPECT_EQ(*d, expectedDatagram(0x01020304, i, size)) << "datagram " << i;
    }
    EXPECT_FALSE(sink.receive(50ms).has_value());
  }
}

TEST_F(StreamTest, ACountOf0OrASizeTooLargeForADatagramSendsNothing) {
  udpSend(out, sink.endpoint("::ffff:127.0.0.1"), 0, 1, 12, 0);
  for (uint32_t size : {65508u, 70000u, 4000000000u, 4294967295u}) {
    udpSend(out, sink.endpoint("::ffff:127.0.0.1"), 5, 1, size, 0);
  }
  EXPECT_FALSE(sink.receive(300ms).has_value());
  // The pacer is still there for the next stream.
  udpSend(out, sink.endpoint("::ffff:127.0.0.1"), 1, 2, 12, 0);
  EXPECT_EQ(sink.receive(), expectedDatagram(2, 0, 12));
}

TEST_F(StreamTest, ATurnGoesOutInOneCallWithTheSameBytesOnTheWire) {
  // Unpaced, so that each turn hands a whole batch over: one GSO run (1400, 11), two (4000:
  // 16 per run), or one datagram per message (40000, 0).
  const uint32_t count = MAX_BATCH + 3;
  std::string unheld;
  for (uint32_t size : {1400u, 4000u, 11u, 40000u, 0u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    // A turn leaves faster than any reader takes it, so the sink's buffer must hold the whole
    // stream (the kernel charges some 830 bytes a datagram beyond its payload): one holding
    // less loses datagrams whenever this thread is not running at the time.
    if (size_t need = size_t{count} * (size + 2048); sink.bufferBytes() < need) {
      unheld += " " + std::to_string(size) + " (" + std::to_string(need) + " bytes)";
      continue;
    }
    udpSend(out, sink.endpoint("::ffff:127.0.0.1"), count, 77, size, 0);
    for (uint32_t i = 0; i < count; ++i) {
      auto d = sink.receive();
      ASSERT_TRUE(d.has_value()) << "datagram " << i;
      ASSERT_EQ(*d, expectedDatagram(77, i, size)) << "datagram " << i;
    }
    EXPECT_FALSE(sink.receive(50ms).has_value());
  }
  if (!unheld.empty()) {
    GTEST_SKIP() << "a receive buffer of " << sink.bufferBytes()
                 << " bytes cannot hold the streams of size" << unheld
                 << " (it needs CAP_NET_ADMIN or a larger net.core.rmem_max)";
  }
}

TEST(StreamFallback, WhereTheKernelRefusesGsoEachDatagramGoesAlone) {
  // UDP-Lite sockets take no UDP GSO (the send fails with EIO) but send datagrams as usual.
  int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE);
  int in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE);
  if (out < 0 || in < 0) {
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    GTEST_SKIP() << "no UDP-Lite here";
  }
  int big = 4 << 20;
  setsockopt(in, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(in, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(in, reinterpret_cast<sockaddr*>(&a), &len);
  Log log;
  Metrics metrics;
  {
    Pacer p(metrics, log);
    p.add(newStream(out, {asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port)}, 2 * MAX_BATCH, 5,
                    1400, 0));
    char buf[2000];
    for (uint32_t i = 0; i < 2 * MAX_BATCH; ++i) {
      pollfd pf{in, POLLIN, 0};
      ASSERT_EQ(poll(&pf, 1, 2000), 1) << "datagram " << i;
      ssize_t n = recv(in, buf, sizeof buf, 0);
      ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), expectedDatagram(5, i, 1400))
          << "datagram " << i;
    }
  }
  EXPECT_EQ(metrics.StreamSendErrors.get(), 0u);
  close(out);
  close(in);
}

TEST_F(StreamTest, PendingStreamsCostNoMemoryForTheirDatagramSize) {
  // A thousand streams of the largest datagrams whose first is due in six days, as one
  // client could ask for; held by a pacer of the test's own.
  size_t before = mallinfo2().uordblks;
  {
    Pacer p(metrics, log);
    for (uint32_t id = 0; id < 1000; ++id) {
      p.add(newStream(out, sink.endpoint("::ffff:127.0.0.1"), 4294967295u, id, 65507, 1));
    }
    size_t during = mallinfo2().uordblks;
    std::printf("1000 pending streams of 65507 bytes: %zu bytes\n", during - before);
    EXPECT_LT(during - before, size_t{1} << 20);
  }
  EXPECT_FALSE(sink.receive(50ms).has_value());
}

// A sink that is gone: a port that was bound and is closed again.
uint16_t closedPort() {
  Sink gone;
  return gone.endpoint().port();
}

TEST_F(StreamTest, AStreamToAClosedPortEndsAndTheOthersLoseNothing) {
  enableErrorReports(out);
  Pacer& p = pacer;
  const uint16_t dead = closedPort();
  std::vector<uint32_t> indices;
  auto lines = captureLines([&] {
    // Side by side, 1 ms apart (rate 96000 bit/s for 12 bytes): each datagram to the dead
    // port brings a report that the next send on the socket, the live stream's, returns.
    p.add(newStream(out, {asio::ip::make_address("::ffff:127.0.0.1"), dead}, 100000, 1, 12, 96000));
    p.add(newStream(out, sink.endpoint("::ffff:127.0.0.1"), 500, 2, 12, 96000));
    for (int n = 0; n < 500; ++n) {
      auto d = sink.receive(5s);
      if (!d) break;
      indices.push_back(getU32(d->data() + 8));
    }
  });
  std::vector<uint32_t> want(500);
  for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
  EXPECT_EQ(indices, want);
  EXPECT_EQ(metrics.StreamsEndedUnreachable.get(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  std::string head =
      "End stream to 127.0.0.1:" + std::to_string(dead) + " with session ID 1 after ";
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  EXPECT_NE(lines[0].find(" of 100000 packets: destination unreachable"), std::string::npos)
      << lines[0];
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(StreamTest, AThousandStreamsShareOneThread) {
  // One stream first, so that the pacer (and any thread a sanitizer starts beside the first
  // thread of a process) is running before the count.
  udpSend(out, sink.endpoint("::ffff:127.0.0.1"), 1, 5000, 12, 0);
  ASSERT_TRUE(sink.receive(5s).has_value());
  int before = threadCount();
  // Two datagrams each, 20 ms apart (rate 4800 bit/s for 12 bytes).
  for (uint32_t id = 0; id < 1000; ++id) {
    udpSend(out, sink.endpoint("::ffff:127.0.0.1"), 2, id, 12, 4800);
  }
  int during = threadCount();
  std::map<std::pair<uint32_t, uint32_t>, int> seen;
  for (int n = 0; n < 2000; ++n) {
    auto d = sink.receive(5s);
    ASSERT_TRUE(d.has_value()) << "after " << n << " datagrams";
    ASSERT_EQ(d->size(), 12u);
    ++seen[{getU32(d->data() + 4), getU32(d->data() + 8)}];
  }
  EXPECT_EQ(seen.size(), 2000u);  // every session's index 0 and 1, each once
  EXPECT_EQ(during, before);
}

// The start of a stream, against a registry of the test's own.
class StartDownloadTest : public StreamTest {
 protected:
  uint32_t createSession(MessageType direction, uint32_t numPackets, uint32_t packetSize,
                         uint32_t rate, const asio::ip::address& owner) {
    return *registry.createSession(direction, numPackets, packetSize, rate, owner, nowNanos());
  }
  void startDownload(uint32_t sessionId, const asio::ip::udp::endpoint& to, int socketFd) {
    starter.start(sessionId, to, socketFd, steadyNanos());
  }
  std::string port() const { return std::to_string(sink.endpoint().port()); }

  SessionRegistry registry{metrics, log};
  StreamCaps caps;
  // After the caps, so that its streams give their places back before the caps go.
  Pacer streams{metrics, log};
  DownloadStarter starter{registry, caps, streams, metrics, log};
};

TEST_F(StartDownloadTest, TheOwnerGetsTheStreamAlsoFromAMappedAddress) {
  uint32_t id = createSession(MessageType::Download, 2, 20, 0, asio::ip::make_address("127.0.0.1"));
  auto lines = captureLines([&] { startDownload(id, sink.endpoint("::ffff:127.0.0.1"), out); });
  EXPECT_EQ(lines, std::vector<std::string>{"DOWNLOAD_CONTINUE from 127.0.0.1:" + port() +
                                            " with 2 packets of size 20 with session ID 0"});
  EXPECT_EQ(sink.receive(), expectedDatagram(id, 0, 20));
  EXPECT_EQ(sink.receive(), expectedDatagram(id, 1, 20));
}

TEST_F(StartDownloadTest, AMissingSessionOrAnotherSourceIsDiscarded) {
  uint32_t id = createSession(MessageType::Download, 2, 20, 0, asio::ip::make_address("127.0.0.1"));
  auto lines = captureLines([&] {
    startDownload(id, sink.endpoint("::ffff:127.0.0.2"), out);
    startDownload(id + 1, sink.endpoint("::ffff:127.0.0.1"), out);
  });
  std::string tail = " with 0 packets of size 0 on closed session ID ";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Discard DOWNLOAD_CONTINUE from 127.0.0.2:" + port() + tail + "0",
                       "Discard DOWNLOAD_CONTINUE from 127.0.0.1:" + port() + tail + "1"}));
  EXPECT_FALSE(sink.receive(300ms).has_value());
}

TEST_F(StartDownloadTest, AContinueOverACapIsDiscardedWithItsReason) {
  struct Case {
    uint32_t perSession, perAddress, inAll;
    std::string reason;
  };
  const Case cases[] = {
      {1, 5, 5, "over the cap of 1 streams per session"},
      {5, 1, 5, "over the cap of 1 streams per client"},
      {5, 5, 1, "over the cap of 1 streams in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    StreamCaps caps(StreamBudget{c.perSession, c.perAddress, c.inAll});
    // Declared after the caps: its streams give their places back when it ends.
    Pacer pacer(metrics, log);
    DownloadStarter starter(registry, caps, pacer, metrics, log);
    // Two datagrams 100 ms apart (rate 960 bit/s for 12 bytes): still running at the second.
    uint32_t id =
        createSession(MessageType::Download, 2, 12, 960, asio::ip::make_address("127.0.0.1"));
    const uint64_t refused = metrics.StreamsRefusedCap.get();
    auto lines = captureLines([&] {
      starter.start(id, sink.endpoint("::ffff:127.0.0.1"), out, steadyNanos());
      starter.start(id, sink.endpoint("::ffff:127.0.0.1"), out, steadyNanos());
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Discard DOWNLOAD_CONTINUE from 127.0.0.1:" + port() +
                            " with 2 packets of size 12 on session ID " + std::to_string(id) + " " +
                            c.reason);
    EXPECT_EQ(metrics.StreamsRefusedCap.get() - refused, 1u);
    // Only the first stream runs; when it is done its place is free again.
    EXPECT_EQ(sink.receive(), expectedDatagram(id, 0, 12));
    EXPECT_EQ(sink.receive(), expectedDatagram(id, 1, 12));
    EXPECT_FALSE(sink.receive(300ms).has_value());
    EXPECT_EQ(caps.running(), 0u);
  }
}

// A stream beyond a bound on its timing or on an egress sum starts nothing and says which.
TEST_F(StartDownloadTest, AContinueOverABoundOrASumIsDiscardedWithItsReason) {
  struct Case {
    uint32_t count, size, rate;
    uint64_t bandwidthLimit;
    StreamBudget budget;
    std::string reason;
    const Counter& counter;
  };
  const Case cases[] = {
      // 12 bytes at 9 bit/s: a pause of 10.7 s.
      {2, 12, 9, 0, {}, "over the bound of 10 s between packets", metrics.StreamsRefusedPause},
      // 100 ms apart for 10 hours.
      {360000,
       12,
       960,
       0,
       {},
       "over the bound of 3600 s per stream",
       metrics.StreamsRefusedSchedule},
      // 12 + 28 bytes every 100 ms: 3200 bit/s with the headers.
      {2, 12, 960, 0, streamBudget(1599, 0), "over the sum of 3198 bit/s per client",
       metrics.StreamsRefusedClientEgress},
      {2, 12, 960, 0, streamBudget(0, 3199), "over the sum of 3199 bit/s in all",
       metrics.StreamsRefusedServerEgress},
      // Rate 0 at a limit of 960 kbit/s: 1228 bytes every 10 ms.
      {2, 1200, 0, 960000, streamBudget(960000, 982399), "over the sum of 982399 bit/s in all",
       metrics.StreamsRefusedServerEgress},
      // 12 bytes every 100 ms: 10 datagrams a second.
      {2, 12, 960, 0, StreamBudget{8, 32, 1024, 0, 0, 9, 0},
       "over the sum of 9 datagrams/s per client", metrics.StreamsRefusedClientDatagrams},
      {2, 12, 960, 0, StreamBudget{8, 32, 1024, 0, 0, 0, 9},
       "over the sum of 9 datagrams/s in all", metrics.StreamsRefusedServerDatagrams},
      // Size 0 at the default limit: a datagram every 224 ns.
      {2, 0, 0, 1'000'000'000, streamBudget(1'000'000'000, 0),
       "over the sum of 205000 datagrams/s per client", metrics.StreamsRefusedClientDatagrams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    StreamCaps caps(c.budget);
    Pacer pacer(metrics, log);
    DownloadStarter starter(registry, caps, pacer, metrics, log, c.bandwidthLimit);
    uint32_t id = createSession(MessageType::Download, c.count, c.size, c.rate,
                                asio::ip::make_address("127.0.0.1"));
    const uint64_t before = c.counter.get();
    auto lines = captureLines(
        [&] { starter.start(id, sink.endpoint("::ffff:127.0.0.1"), out, steadyNanos()); });
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Discard DOWNLOAD_CONTINUE from 127.0.0.1:" + port() + " with " +
                         std::to_string(c.count) + " packets of size " + std::to_string(c.size) +
                         " on session ID " + std::to_string(id) + " " + c.reason});
    EXPECT_EQ(c.counter.get() - before, 1u);
    EXPECT_EQ(caps.running(), 0u);
  }
  EXPECT_FALSE(sink.receive(300ms).has_value());
}

// With every place taken, a client holding fewer streams gets one: the largest holder's newest
// stream ends at once, with one line, and sends nothing more.
TEST_F(StartDownloadTest, AFullServerGivesTheLargestHoldersNewestPlaceToAClientHoldingFewer) {
  StreamCaps caps(StreamBudget{8, 8, 2});
  Pacer pacer(metrics, log);
  DownloadStarter starter(registry, caps, pacer, metrics, log);
  Sink other("127.0.0.2");
  other.onlyFrom(outPort);
  // Two streams of 127.0.0.1, a datagram every 200 ms (12 bytes at 480 bit/s).
  const auto owner = asio::ip::make_address("127.0.0.1");
  uint32_t first = createSession(MessageType::Download, 1000, 12, 480, owner);
  uint32_t newest = createSession(MessageType::Download, 1000, 12, 480, owner);
  uint32_t mine =
      createSession(MessageType::Download, 2, 12, 0, asio::ip::make_address("127.0.0.2"));
  const uint64_t evicted = metrics.StreamsEndedEvicted.get();
  auto lines = captureLines([&] {
    starter.start(first, sink.endpoint("127.0.0.1"), out, steadyNanos());
    starter.start(newest, sink.endpoint("127.0.0.1"), out, steadyNanos());
    starter.start(mine, other.endpoint("127.0.0.2"), out, steadyNanos());
  });
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "End stream to 127.0.0.1:" + port() + " with session ID " +
                          std::to_string(newest) +
                          " of 1000 packets: all 2 streams are running and its client holds the "
                          "largest share; its place goes to 127.0.0.2:" +
                          std::to_string(other.endpoint().port()));
  EXPECT_EQ(lines[3],
            "DOWNLOAD_CONTINUE from 127.0.0.2:" + std::to_string(other.endpoint().port()) +
                " with 2 packets of size 12 with session ID " + std::to_string(mine));
  EXPECT_EQ(metrics.StreamsEndedEvicted.get() - evicted, 1u);
  EXPECT_EQ(other.receive(), expectedDatagram(mine, 0, 12));
  EXPECT_EQ(other.receive(), expectedDatagram(mine, 1, 12));
  // Only the first stream of 127.0.0.1 goes on.
  std::map<uint32_t, int> seen;
  for (int n = 0; n < 4; ++n) {
    auto d = sink.receive();
    ASSERT_TRUE(d.has_value());
    ++seen[getU32(d->data() + 4)];
  }
  EXPECT_EQ(seen, (std::map<uint32_t, int>{{first, 4}}));
}

// At the egress sum in all, a client holding less gets its stream: the largest holder's newest
// streams end, as many as make room, each with its line.
TEST_F(StartDownloadTest, AtTheSumInAllTheLargestHoldersNewestStreamsMakeRoom) {
  // 12 + 28 bytes every 200 ms are 1600 bit/s; every 100 ms 3200 bit/s.
  StreamCaps caps(streamBudget(0, 4800));
  Pacer pacer(metrics, log);
  DownloadStarter starter(registry, caps, pacer, metrics, log);
  Sink other("127.0.0.2");
  other.onlyFrom(outPort);
  const auto owner = asio::ip::make_address("127.0.0.1");
  uint32_t held[3];
  for (uint32_t& id : held) id = createSession(MessageType::Download, 1000, 12, 480, owner);
  uint32_t mine =
      createSession(MessageType::Download, 2, 12, 960, asio::ip::make_address("127.0.0.2"));
  const uint64_t evicted = metrics.StreamsEndedEvicted.get();
  auto lines = captureLines([&] {
    for (uint32_t id : held) starter.start(id, sink.endpoint("127.0.0.1"), out, steadyNanos());
    starter.start(mine, other.endpoint("127.0.0.2"), out, steadyNanos());
  });
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  const std::string to = std::to_string(other.endpoint().port());
  for (int k : {0, 1}) {
    EXPECT_EQ(lines[3 + k], "End stream to 127.0.0.1:" + port() + " with session ID " +
                                std::to_string(held[2 - k]) +
                                " of 1000 packets: the streams' egress is at the sum of 4800 "
                                "bit/s in all and its client holds the largest share; its place goes to "
                                "127.0.0.2:" +
                                to);
  }
  EXPECT_EQ(lines[5], "DOWNLOAD_CONTINUE from 127.0.0.2:" + to +
                          " with 2 packets of size 12 with session ID " + std::to_string(mine));
  EXPECT_EQ(metrics.StreamsEndedEvicted.get() - evicted, 2u);
  EXPECT_EQ(caps.egress(), 4800u);
  EXPECT_EQ(other.receive(), expectedDatagram(mine, 0, 12));
  EXPECT_EQ(other.receive(), expectedDatagram(mine, 1, 12));
  // Only the first stream of 127.0.0.1 goes on.
  std::map<uint32_t, int> seen;
  for (int n = 0; n < 4; ++n) {
    auto d = sink.receive();
    ASSERT_TRUE(d.has_value());
    ++seen[getU32(d->data() + 4)];
  }
  EXPECT_EQ(seen, (std::map<uint32_t, int>{{held[0], 4}}));
}

TEST_F(StartDownloadTest, AFloodOfDiscardedContinuesWritesABoundedLog) {
  // Past any lines of other tests in this second.
  std::this_thread::sleep_for(1100ms);
  auto lines = captureLines([&] {
    for (int n = 0; n < 1000; ++n) startDownload(9, sink.endpoint("::ffff:127.0.0.1"), out);
  });
  EXPECT_EQ(lines.size(), size_t{MAX_LOG_LINES_PER_SECOND}) << lines.front() << "\n"
                                                            << lines.back();
  // The next line, a second later, first says how many were held back.
  std::this_thread::sleep_for(1100ms);
  lines = captureLines([&] { startDownload(9, sink.endpoint("::ffff:127.0.0.1"), out); });
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Suppressed " + std::to_string(1000 - MAX_LOG_LINES_PER_SECOND) +
                          " more lines of this kind");
  EXPECT_EQ(lines[1], "Discard DOWNLOAD_CONTINUE from 127.0.0.1:" + port() +
                          " with 0 packets of size 0 on closed session ID 9");
}

TEST_F(StartDownloadTest, AStreamRunsOnWhenItsSessionIsGone) {
  // Three datagrams 100 ms apart (rate 960 bit/s for 12 bytes).
  uint32_t id =
      createSession(MessageType::Download, 3, 12, 960, asio::ip::make_address("127.0.0.1"));
  captureLines([&] { startDownload(id, sink.endpoint("::ffff:127.0.0.1"), out); });
  captureLines([&] { registry.purgeExpired(nowNanos() + 2 * SESSION_LIFETIME_NS); });
  EXPECT_EQ(registry.registryCounts().Sessions, 0u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sink.receive(), expectedDatagram(id, i, 12));
}

}  // namespace
