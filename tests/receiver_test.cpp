#include "udpserver/receiver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/clock.hpp"
#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "test_support.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/metrics.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;
const asio::ip::address kOwner = asio::ip::make_address("192.0.2.1");
const asio::ip::address kOther = asio::ip::make_address("192.0.2.2");

// A UDP socket on 127.0.0.1 with a free port.
struct LoopbackSocket {
  explicit LoopbackSocket(int receiveBuffer = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~LoopbackSocket() { close(fd); }
  void sendTo(const LoopbackSocket& to, const std::string& bytes) const {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr),
           sizeof to.addr);
  }
  int fd;
  sockaddr_in addr{};
};

// The kernel turns arrival stamps on for the whole system a little after the first socket
// asks for them (until then it stamps at the receive). Returns once a datagram sent 20 ms
// before its receive carries a stamp from before the receive, or false after 10 s.
bool waitForArrivalStamps(DatagramReader& reader, const LoopbackSocket& rx,
                          const LoopbackSocket& tx) {
  for (int i = 0; i < 500; ++i) {
    tx.sendTo(rx, "probe");
    std::this_thread::sleep_for(20ms);
    int64_t receivedAt = nowNanos();
    if (reader.receive() == 1 && reader[0].RecvTime < receivedAt - 10'000'000) return true;
  }
  return false;
}

TEST(DatagramReader, RecvTimeIsTheKernelsArrivalStampNotTheReceive) {
  LoopbackSocket rx, tx;
  DatagramReader reader(rx.fd);
  ASSERT_TRUE(waitForArrivalStamps(reader, rx, tx));
  int64_t before = nowNanos();
  tx.sendTo(rx, le({52, 1, 2}));
  tx.sendTo(rx, le({52, 1, 3}));
  int64_t sent = nowNanos();
  std::this_thread::sleep_for(200ms);
  int64_t receivedAt = nowNanos();
  ASSERT_EQ(reader.receive(), 2);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GE(reader[i].RecvTime, before);
    EXPECT_LE(reader[i].RecvTime, sent);
    EXPECT_LT(reader[i].RecvTime, receivedAt);
  }
  EXPECT_EQ(reader[0].From->port(), ntohs(tx.addr.sin_port));
}

TEST(DatagramReader, ShortDatagramsReadAsZeroPaddedWhateverCameBefore) {
  LoopbackSocket rx, tx;
  DatagramReader reader(rx.fd);
  // A full buffer first, so that stale bytes would show in the next receive into it.
  tx.sendTo(rx, std::string(1600, '\xff'));
  ASSERT_EQ(reader.receive(), 1);
  EXPECT_EQ(reader[0].Size, RECEIVE_BUFFER_SIZE);
  for (size_t n : {0, 1, 7, 8, 11}) {
    tx.sendTo(rx, std::string(n, '\x01'));
    ASSERT_EQ(reader.receive(), 1);
    EXPECT_EQ(reader[0].Size, n);
    for (size_t k = n; k < 12; ++k) EXPECT_EQ(reader[0].Data[k], 0) << n << " byte " << k;
  }
}

TEST(DatagramReader, KernelDropsAccountForWhatTheQueueCouldNotHold) {
  // The smallest receive buffer the kernel grants holds only a few datagrams.
  LoopbackSocket rx(1), tx;
  DatagramReader reader(rx.fd);
  const int sent = 500;
  for (int i = 0; i < sent; ++i) tx.sendTo(rx, le({52, 0, static_cast<uint32_t>(i)}));
  int received = 0;
  for (int got; (got = reader.receive()) > 0;) {
    received += got;
    // Nothing more arrives: stop once the queue is empty.
    if (recv(rx.fd, nullptr, 0, MSG_PEEK | MSG_DONTWAIT) < 0) break;
  }
  ASSERT_LT(received, sent);
  // The kernel hands its count over with the next datagram it queues.
  EXPECT_FALSE(reader.kernelDrops().has_value());
  tx.sendTo(rx, le({52, 0, 0}));
  ASSERT_EQ(reader.receive(), 1);
  ASSERT_TRUE(reader.kernelDrops().has_value());
  EXPECT_EQ(*reader.kernelDrops() + received, static_cast<uint32_t>(sent));
}

// What the handler asked of its output.
struct RecordingOutput : DatagramOutput {
  int send(const unsigned char* data, size_t n, const asio::ip::udp::endpoint& to) override {
    sends.push_back({std::string(reinterpret_cast<const char*>(data), n), to});
    if (onSend) onSend();
    if (failures.empty()) return 0;
    int err = failures.front();
    failures.erase(failures.begin());
    return err;
  }
  void startDownload(uint32_t sessionId, const asio::ip::udp::endpoint& from) override {
    downloads.push_back({sessionId, from});
  }
  std::vector<std::pair<std::string, asio::ip::udp::endpoint>> sends;
  std::vector<std::pair<uint32_t, asio::ip::udp::endpoint>> downloads;
  // errno values the next sends return, in order.
  std::vector<int> failures;
  // Called at each send, before it returns: sees what was done before the datagram left.
  std::function<void()> onSend;
};

constexpr uint16_t kOwnPort = 6801;

// A handler over a recording output, with datagrams built from strings.
class HandlerTest : public ::testing::Test {
 protected:
  // Hands the datagrams to the handler as one batch at steady time now.
  void handle(const std::vector<std::pair<std::string, asio::ip::udp::endpoint>>& batch,
              int64_t now = kSecond, int64_t recvTime = 1000) {
    bufs.assign(batch.size(), std::vector<unsigned char>(RECEIVE_BUFFER_SIZE));
    std::vector<Datagram> ds;
    for (size_t i = 0; i < batch.size(); ++i) {
      std::copy(batch[i].first.begin(), batch[i].first.end(), bufs[i].begin());
      ds.push_back(Datagram{bufs[i].data(), batch[i].first.size(), &batch[i].second,
                            recvTime + static_cast<int64_t>(i)});
    }
    handler.handle(ds.data(), ds.size(), now);
  }
  static asio::ip::udp::endpoint from(const asio::ip::address& a, uint16_t port = 40000) {
    return {a, port};
  }
  std::vector<int64_t> records(uint32_t id, const asio::ip::address& owner,
                               std::vector<int64_t>* times = nullptr) {
    PacketSnapshot snap;
    EXPECT_TRUE(parts.registry.copyPackets(id, owner, snap));
    std::vector<int64_t> ids;
    snap.forEach([&](const Packet& p) {
      ids.push_back(p.PacketId);
      if (times) times->push_back(p.RecvTime);
    });
    return ids;
  }

  uint32_t createSession(const asio::ip::address& owner) {
    return *parts.registry.createSession(MessageType::Upload, 0, 0, 0, owner, 0);
  }
  Metrics& metrics() { return parts.metrics; }

  RegistryParts parts;
  RecordingOutput out;
  DatagramHandler handler{kOwnPort, out, parts.registry, parts.metrics, parts.log};
  std::vector<std::vector<unsigned char>> bufs;
};

TEST_F(HandlerTest, EchoGoesBackUnlessTheSourcePortCouldAnswerOrLoop) {
  struct Case {
    uint16_t port;
    bool echoed;
  } cases[] = {{7, false},           {19, false},       {53, false},  {123, false},
               {1023, false},        {kOwnPort, false}, {1024, true}, {kOwnPort - 1, true},
               {kOwnPort + 1, true}, {65535, true},     {40000, true}};
  for (const Case& c : cases) {
    out.sends.clear();
    uint64_t sent = metrics().EchoesSent.get(), dropped = metrics().EchoesDropped.get();
    handle({{le({53, 9, 9}), from(kOwner, c.port)}});
    ASSERT_EQ(out.sends.size(), c.echoed ? 1u : 0u) << "port " << c.port;
    EXPECT_EQ(metrics().EchoesSent.get() - sent, c.echoed ? 1u : 0u) << c.port;
    EXPECT_EQ(metrics().EchoesDropped.get() - dropped, c.echoed ? 0u : 1u) << c.port;
    if (c.echoed) {
      EXPECT_EQ(out.sends[0].first, le({53, 9, 9}));
      EXPECT_EQ(out.sends[0].second, from(kOwner, c.port));
    }
  }
}

TEST_F(HandlerTest, AnEchoFailedByAPendingReportIsSentOnceMore) {
  struct Case {
    std::vector<int> failures;
    size_t attempts;
    bool sent;
  } cases[] = {{{}, 1, true},
               {{ECONNREFUSED}, 2, true},
               {{EHOSTUNREACH}, 2, true},
               {{ENETUNREACH}, 2, true},
               {{ECONNREFUSED, ECONNREFUSED}, 2, false},
               {{EAGAIN}, 1, false},
               {{EBADF}, 1, false}};
  for (const Case& c : cases) {
    out.sends.clear();
    out.failures = c.failures;
    uint64_t sent = metrics().EchoesSent.get();
    handle({{le({53, 0}), from(kOwner)}});
    EXPECT_EQ(out.sends.size(), c.attempts) << c.failures.size();
    EXPECT_EQ(metrics().EchoesSent.get() - sent, c.sent ? 1u : 0u);
  }
}

TEST_F(HandlerTest, EchoBudgetIsPerClientWhateverItsPortsAndPerSecond) {
  std::string echo = le({53, 1});
  // One client from a new port each time.
  for (uint32_t i = 0; i < MAX_ECHOES_PER_CLIENT_PER_SECOND + 5; ++i) {
    handle({{echo, from(kOwner, static_cast<uint16_t>(1024 + i % 60000))}}, kSecond);
  }
  EXPECT_EQ(out.sends.size(), MAX_ECHOES_PER_CLIENT_PER_SECOND);
  out.sends.clear();
  auto other = from(kOther, 40000);
  handle({{echo, other}, {echo, from(kOwner, 50000)}}, kSecond + kSecond / 2);
  ASSERT_EQ(out.sends.size(), 1u);
  EXPECT_EQ(out.sends[0].second, other);
  out.sends.clear();
  handle({{echo, from(kOwner, 50000)}}, 2 * kSecond);
  EXPECT_EQ(out.sends.size(), 1u);
}

TEST(EchoBudget, CountsByClientAnIPv6Slash64OrAnIPv4Address) {
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    EchoBudget budget;
    auto first = asio::ip::make_address(c.first), second = asio::ip::make_address(c.second);
    for (uint32_t i = 0; i < MAX_ECHOES_PER_CLIENT_PER_SECOND; ++i) {
      ASSERT_TRUE(budget.allow(first, kSecond));
    }
    EXPECT_FALSE(budget.allow(first, kSecond));
    // Unless the two happen to share a counter, which a random key makes rare.
    if (budget.slotOf(first) != budget.slotOf(second) || c.shared) {
      EXPECT_EQ(budget.allow(second, kSecond), !c.shared);
    }
  }
}

// A fixed key, so that which clients share a counter is the same in every run.
constexpr HashKey kFixedKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// Address of client `i` of a crowd, each in its own /24 (so no prefix share binds).
asio::ip::address crowd(uint32_t i, uint32_t host = 1) {
  return asio::ip::make_address_v4(0x0a000000 + (i << 8) + host);
}

// Past the bound in all only parties below their share are answered, so the sum stays under
// twice the bound, and those at or above it get no more.
TEST(EchoBudget, AllClientsTogetherGetAtMostTwiceTheBoundAndEachItsShare) {
  EchoBudget budget(kFixedKey);
  constexpr uint32_t clients = 3 * MAX_ECHOES_PER_SECOND / 1000;
  std::vector<uint32_t> allowed(clients, 0);
  // Far more clients than the bound needs, each within its own, asking in turn.
  for (uint32_t i = 0; i < 1000; ++i) {
    for (uint32_t c = 0; c < clients; ++c) allowed[c] += budget.allow(crowd(c), kSecond);
  }
  uint32_t sum = 0;
  for (uint32_t n : allowed) {
    sum += n;
    EXPECT_LE(n, MAX_ECHOES_PER_SECOND / clients + 1);
  }
  EXPECT_GE(sum, MAX_ECHOES_PER_SECOND);
  EXPECT_LT(sum, 2 * MAX_ECHOES_PER_SECOND);
  // A second later the server echoes again.
  EXPECT_TRUE(budget.allow(crowd(0), 2 * kSecond));
}

// Eleven and twenty sources, each at 5,500 a second (within its own bound), and a victim
// sending 100 a second in their midst: the victim loses none.
TEST(EchoBudget, BusySourcesCannotTakeAQuietClientsEchoes) {
  for (uint32_t sources : {11u, 20u}) {
    SCOPED_TRACE(sources);
    EchoBudget budget(kFixedKey);
    const asio::ip::address victim = asio::ip::make_address("2001:db8:77::1");
    uint32_t victimAnswered = 0, crowdAnswered = 0;
    // One second in 5,500 steps: each source sends one echo per step, the victim one in 55.
    for (uint32_t step = 0; step < 5500; ++step) {
      const int64_t now = kSecond + step * (kSecond / 5500);
      for (uint32_t s = 0; s < sources; ++s) crowdAnswered += budget.allow(crowd(s), now);
      if (step % 55 == 0) victimAnswered += budget.allow(victim, now);
    }
    EXPECT_EQ(victimAnswered, 100u);
    EXPECT_LE(crowdAnswered, 2 * MAX_ECHOES_PER_SECOND);
  }
}

// A prefix and a party take at most their shares of the bound in all, however many clients
// they hold.
TEST(EchoBudget, APrefixGetsItsShareOfTheWhole) {
  struct Case {
    const char* base;
    uint32_t step;  // between clients, in the address's last 32 bits
    uint64_t share;
  };
  const Case cases[] = {
      {"10.9.9.0", 1, MAX_ECHOES_PER_SECOND / PREFIX_SHARE_DIVISOR},                 // a /24
      {"2001:db8:5:100::", 1, MAX_ECHOES_PER_SECOND / PREFIX_SHARE_DIVISOR},         // a /56
      {"2001:db8:5::", 0x100, MAX_ECHOES_PER_SECOND / PARTY_SHARE_DIVISOR},          // a /48
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EchoBudget budget(kFixedKey);
    uint64_t allowed = 0;
    const asio::ip::address base = asio::ip::make_address(c.base);
    for (uint32_t client = 0; client < 64; ++client) {
      asio::ip::address a;
      if (base.is_v4()) {
        a = asio::ip::make_address_v4(base.to_v4().to_uint() + client * c.step);
      } else {
        // The client's /64 in bytes 6-7: the step moves it within the /56 or across /56s.
        asio::ip::address_v6::bytes_type b = base.to_v6().to_bytes();
        const uint32_t n = (uint32_t{b[6]} << 8 | b[7]) + client * c.step;
        b[6] = static_cast<unsigned char>(n >> 8);
        b[7] = static_cast<unsigned char>(n);
        a = asio::ip::address_v6(b);
      }
      for (uint32_t i = 0; i < 2000; ++i) allowed += budget.allow(a, kSecond);
    }
    EXPECT_EQ(allowed, c.share);
  }
}

// The counter a client counts in follows from a random key: who knows the hash cannot pick
// a source that shares a victim's counter in another process.
TEST(EchoBudget, TheSlotsOfClientsDifferFromOneBudgetToAnother) {
  EchoBudget a, b;
  EchoBudget sameKeyA(HashKey{1, 2}), sameKeyB(HashKey{1, 2});
  size_t differ = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    auto client = asio::ip::make_address_v4(0xc0000200 + i);
    differ += a.slotOf(client) != b.slotOf(client);
    EXPECT_EQ(sameKeyA.slotOf(client), sameKeyB.slotOf(client));
  }
  // 16 equal slots out of 65536 by chance: never in practice.
  EXPECT_GT(differ, 0u);
  EXPECT_LT(a.slotOf(asio::ip::make_address("2001:db8::1")), ECHO_BUDGET_SLOTS);
}

TEST(KeyedHash, IsSipHash24) {
  // The reference test vector: key 00..0f, message 00..0e.
  HashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  unsigned char message[15];
  for (unsigned char i = 0; i < sizeof message; ++i) message[i] = i;
  EXPECT_EQ(sipHash24(key, message, sizeof message), 0xa129ca6149be45e5ULL);
  // The empty message, from the same reference's table.
  EXPECT_EQ(sipHash24(key, message, 0), 0x726fdb47dd0e0e31ULL);
  HashKey drawn = randomHashKey(), again = randomHashKey();
  EXPECT_FALSE(drawn.K0 == again.K0 && drawn.K1 == again.K1);
}

TEST_F(HandlerTest, DataOfABatchIsRecordedInOrderWithItsArrivalTime) {
  uint32_t a = createSession(kOwner);
  uint32_t b = createSession(kOther);
  auto o = from(kOwner), x = from(kOther);
  auto mapped = from(asio::ip::make_address("::ffff:192.0.2.1"));
  uint64_t noSession = metrics().DataNoSession.get(), notOwner = metrics().DataNotOwner.get();
  uint64_t data = metrics().DatagramsData.get(), echoes = metrics().DatagramsEcho.get();
  // Runs of one session interleaved with others, refused records and other kinds.
  handle({{le({52, a, 1}), o},
          {le({52, a, 2}), o},
          {le({52, b, 10}), x},
          {le({53, a}), o},
          {le({52, a, 3}), x},
          {le({52, a, 4}), mapped},
          {le({52, 777, 5}), o},
          {le({52, 777, 6}), o},
          {le({52, b, 11}), x},
          {le({52, a, 5}), o}},
         kSecond, 5000);
  std::vector<int64_t> times;
  EXPECT_EQ(records(a, kOwner, &times), (std::vector<int64_t>{1, 2, 4, 5}));
  // Each record carries its own datagram's arrival time.
  EXPECT_EQ(times, (std::vector<int64_t>{5000, 5001, 5005, 5009}));
  EXPECT_EQ(records(b, kOther), (std::vector<int64_t>{10, 11}));
  EXPECT_EQ(metrics().DataNoSession.get() - noSession, 2u);
  EXPECT_EQ(metrics().DataNotOwner.get() - notOwner, 1u);
  EXPECT_EQ(metrics().DatagramsData.get() - data, 9u);
  EXPECT_EQ(metrics().DatagramsEcho.get() - echoes, 1u);
  EXPECT_EQ(out.sends.size(), 1u);
}

// An echo that came after DATA leaves only once that DATA is recorded: a client may export
// its upload as soon as the echo is back.
TEST_F(HandlerTest, AnEchoLeavesOnlyAfterTheDataBeforeItIsRecorded) {
  uint32_t a = createSession(kOwner);
  auto o = from(kOwner);
  std::vector<std::vector<int64_t>> seenAtEchoes;
  out.onSend = [&] { seenAtEchoes.push_back(records(a, kOwner)); };
  handle({{le({52, a, 1}), o},
          {le({52, a, 2}), o},
          {le({53, a, 1}), o},
          {le({52, a, 3}), o},
          {le({53, a, 2}), o},
          {le({52, a, 4}), o}});
  ASSERT_EQ(seenAtEchoes.size(), 2u);
  EXPECT_EQ(seenAtEchoes[0], (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(seenAtEchoes[1], (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(records(a, kOwner), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(HandlerTest, KindsAreCountedAndContinueIsHandedOn) {
  Metrics& m = metrics();
  uint64_t shortOnes = m.DatagramsShort.get(), cont = m.DatagramsDownloadContinue.get(),
           other = m.DatagramsOther.get();
  std::string log = captureStdout([&] {
    handle({{std::string(7, 'x'), from(kOwner)},
            {le({56, 42}), from(kOwner, 5000)},
            {le({99, 0}), from(kOwner)},
            {le({0, 0}), from(kOwner)},
            {std::string(), from(kOwner)}});
  });
  EXPECT_EQ(log, "Skipping short packket of 7 bytes\nSkipping short packket of 0 bytes\n");
  EXPECT_EQ(m.DatagramsShort.get() - shortOnes, 2u);
  EXPECT_EQ(m.DatagramsDownloadContinue.get() - cont, 1u);
  EXPECT_EQ(m.DatagramsOther.get() - other, 2u);
  ASSERT_EQ(out.downloads.size(), 1u);
  EXPECT_EQ(out.downloads[0].first, 42u);
  EXPECT_EQ(out.downloads[0].second, from(kOwner, 5000));
  EXPECT_TRUE(out.sends.empty());
}

TEST_F(HandlerTest, ShortLinesAreBoundedPerSecondAndTheRestCounted) {
  std::vector<std::pair<std::string, asio::ip::udp::endpoint>> flood(
      MAX_LOG_LINES_PER_SECOND + 30, {std::string(3, 'x'), from(kOwner)});
  std::string first = captureStdout([&] { handle(flood, 10 * kSecond); });
  std::string line = "Skipping short packket of 3 bytes\n";
  std::string expected;
  for (uint32_t i = 0; i < MAX_LOG_LINES_PER_SECOND; ++i) expected += line;
  EXPECT_EQ(first, expected);
  std::string later = captureStdout([&] { handle({{"ab", from(kOwner)}}, 11 * kSecond); });
  EXPECT_EQ(later, "Suppressed 30 more lines of this kind\nSkipping short packket of 2 bytes\n");
}

}  // namespace
