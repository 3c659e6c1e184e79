// Control connections that clients hold, stall or flood: the request deadline, the reply
// stall deadline, the per-address cap on waiting connections and the bound on their log
// lines, each run with short limits through acceptConnections.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.hpp"
#include "test_support.hpp"
#include "udpserver/control.hpp"
#include "udpserver/export_document.hpp"
#include "udpserver/fatal.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/sessions.hpp"

namespace {

using asio::ip::make_address;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitingConnections, CountsPerAddressUpToTheCap) {
  WaitingConnections w(2);
  const auto v4 = make_address("192.0.2.1");
  const auto mapped = make_address("::ffff:192.0.2.1");
  const auto otherV4 = make_address("192.0.2.2");
  const auto v6 = make_address("2001:db8:1:2::1");
  const auto sameSlash64 = make_address("2001:db8:1:2:ffff:ffff:ffff:ffff");
  const auto otherSlash64 = make_address("2001:db8:1:3::1");

  // The mapped form is the same address; one /64 is one address.
  EXPECT_TRUE(w.tryAdd(v4));
  EXPECT_TRUE(w.tryAdd(mapped));
  EXPECT_FALSE(w.tryAdd(v4));
  EXPECT_FALSE(w.tryAdd(mapped));
  EXPECT_TRUE(w.tryAdd(otherV4));
  EXPECT_TRUE(w.tryAdd(v6));
  EXPECT_TRUE(w.tryAdd(sameSlash64));
  EXPECT_FALSE(w.tryAdd(v6));
  EXPECT_TRUE(w.tryAdd(otherSlash64));
  EXPECT_EQ(w.count(v4), 2u);
  EXPECT_EQ(w.count(sameSlash64), 2u);
  EXPECT_EQ(w.addresses(), 4u);

  // A connection that leaves frees its place; an address with none is not kept.
  w.remove(mapped);
  EXPECT_TRUE(w.tryAdd(v4));
  for (const auto& a : {v4, v4, otherV4, v6, sameSlash64, otherSlash64}) w.remove(a);
  EXPECT_EQ(w.addresses(), 0u);
  EXPECT_EQ(w.count(v4), 0u);
}

TEST(WaitingConnections, ACapOfZeroAdmitsNothingAndKeepsNothing) {
  WaitingConnections w(0);
  EXPECT_FALSE(w.tryAdd(make_address("192.0.2.1")));
  EXPECT_EQ(w.addresses(), 0u);
}

// The places in all: the descriptor limit less the reserve, or less a quarter of a small
// limit, never none.
TEST(WaitingConnections, PlacesInAllFollowTheDescriptorLimit) {
  const std::pair<uint64_t, size_t> cases[] = {
      {65536, 65536 - DESCRIPTOR_RESERVE},
      {20000, 20000 - DESCRIPTOR_RESERVE},
      {4096, 4096 - DESCRIPTOR_RESERVE},
      {1024, 768},
      {64, 48},
      {1, 1},
      {0, 1},
  };
  for (const auto& [limit, places] : cases)
    EXPECT_EQ(waitingConnectionsInAll(limit), places) << limit;
}

// Shares of the places in all, and who gives way when all are taken: a crowd of one /48
// (two /56s) and of one /24 against newcomers. Caps: 3 per client, 4 per prefix, 6 per
// party, 10 in all.
TEST(WaitingConnections, TheLargestHolderGivesWayToANewcomer) {
  WaitingConnections w(ShareCaps{{3, 4, 6}, 10});
  std::vector<std::string> closed;
  auto admit = [&](const char* from, uint16_t port) {
    WaitingConnections::Admission a = w.admit(make_address(from), port);
    if (a.Admitted) {
      w.setGiveWay(*a.Admitted, [&closed, from, port] {
        closed.push_back(std::string(from) + " " + std::to_string(port));
      });
    }
    return a;
  };
  struct Row {
    const char* from;
    std::optional<BlockLevel> overCap;  // nullopt: admitted
  } rows[] = {
      {"2001:2:0:1::1", {}},
      {"2001:2:0:1::2", {}},
      {"2001:2:0:1::3", {}},
      {"2001:2:0:1::4", BlockLevel::Client},
      {"2001:2:0:2::1", {}},  // the /56 holds 4
      {"2001:2:0:3::1", BlockLevel::Prefix},
      {"2001:2:0:100::1", {}},
      {"2001:2:0:100::2", {}},  // the /48 holds 6
      {"2001:2:0:200::1", BlockLevel::Party},
      {"10.0.1.1", {}},
      {"10.0.1.2", {}},
      {"10.0.1.3", {}},
      {"10.0.1.4", {}},  // 10 in all
  };
  uint16_t port = 1000;
  for (const Row& r : rows) {
    WaitingConnections::Admission a = admit(r.from, ++port);
    EXPECT_EQ(a.OverCap, r.overCap) << r.from;
    EXPECT_EQ(a.Admitted.has_value(), !r.overCap) << r.from;
  }
  ASSERT_EQ(w.total(), 10u);
  // A newcomer: the /48 holds the most, its /56 of 4 more than the other's 2, and in it
  // 2001:2:0:1::/64 the most; its longest waiting connection gives way.
  WaitingConnections::Admission a = admit("192.0.2.1", 2000);
  ASSERT_TRUE(a.Admitted);
  ASSERT_TRUE(a.GaveWay);
  EXPECT_EQ(a.GaveWay->first, make_address("2001:2:0:1::1"));
  EXPECT_EQ(a.GaveWay->second, 1001);
  EXPECT_EQ(closed, std::vector<std::string>{"2001:2:0:1::1 1001"});
  EXPECT_EQ(w.count(make_address("2001:2:0:1::9")), 2u);
  // The /48 still holds the most (5): the next newcomer takes from it again, from its
  // largest /56 and in it the largest /64.
  a = admit("10.0.2.1", 2001);
  ASSERT_TRUE(a.GaveWay);
  EXPECT_EQ(closed.back(), "2001:2:0:1::2 1002");
  // Now the /48 and 10.0.1.0/24 hold 4 each: a member of the /48 takes nothing from either.
  a = admit("2001:2:0:100::3", 2002);
  EXPECT_FALSE(a.Admitted);
  EXPECT_FALSE(a.OverCap);
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_EQ(w.count(make_address("192.0.2.1")), 1u);
  EXPECT_EQ(w.total(), 10u);
  // A place that gave way is no longer held; removing it again changes nothing.
  w.remove(WaitingConnections::Place{0});
  EXPECT_EQ(w.total(), 10u);
}

// A client's replies beyond its places wait in the order they came and start as places
// free; other clients are not held up by them. Small budgets, one client per row.
TEST(ReplyBudget, PlacesPerClientAreTakenInOrder) {
  Metrics metrics;
  ReplyBudget budget(2, 1000, metrics);
  const auto a = make_address("192.0.2.1");
  const auto sameClient = make_address("::ffff:192.0.2.1");
  const auto other = make_address("2001:db8:1:2::1");
  std::vector<int> started;
  auto claim = [&](const asio::ip::address& from, int n) {
    return std::make_unique<ReplyBudget::Claim>(budget, from, 10,
                                                [&started, n] { started.push_back(n); });
  };
  auto c1 = claim(a, 1), c2 = claim(sameClient, 2), c3 = claim(a, 3), c4 = claim(a, 4);
  auto c5 = claim(other, 5);
  EXPECT_TRUE(c1->granted() && c2->granted() && c5->granted());
  EXPECT_FALSE(c3->granted() || c4->granted());
  EXPECT_EQ(metrics.RepliesInProgress.get(), 3);
  EXPECT_EQ(metrics.RepliesWaiting.get(), 2);

  c2.reset();
  EXPECT_EQ(started, std::vector<int>{3});
  // A waiting claim that gives up (its deadline passed) leaves its place in the queue.
  c4.reset();
  auto c6 = claim(a, 6);
  c1.reset();
  EXPECT_EQ(started, (std::vector<int>{3, 6}));
  EXPECT_EQ(metrics.RepliesInProgress.get(), 3);
  EXPECT_EQ(metrics.RepliesWaiting.get(), 0);
  EXPECT_EQ(metrics.ReplyBytes.get(), 30);
  c3.reset();
  c5.reset();
  c6.reset();
  EXPECT_EQ(budget.inProgress(), 0u);
  EXPECT_EQ(budget.bytes(), 0u);
}

// Replies wait for bytes in the order they began to wait: one as large as the largest holder
// takes nothing from it, and one that would fit is not let past it. A newcomer that with its
// reply holds less than the largest holder gets its room from that holder, even from one
// larger than the whole budget, which went alone.
TEST(ReplyBudget, BytesAreShared) {
  Metrics metrics;
  ReplyBudget budget(8, 100, metrics);
  std::vector<int> started;
  auto claim = [&](const char* from, uint64_t bytes, int n) {
    return std::make_unique<ReplyBudget::Claim>(budget, make_address(from), bytes,
                                                [&started, n] { started.push_back(n); });
  };
  auto c1 = claim("192.0.2.1", 60, 1);
  auto c2 = claim("192.0.2.2", 60, 2);
  auto c3 = claim("192.0.2.1", 10, 3);
  EXPECT_TRUE(c1->granted());
  EXPECT_FALSE(c2->granted() || c3->granted()) << "the small one waits behind the large one";
  c1->resize(40);
  // c2 goes first; then c3's client, with it 50, holds less than c2's 60: c2 gives way.
  EXPECT_EQ(started, (std::vector<int>{2, 3}));
  EXPECT_TRUE(c2->gaveWay());
  EXPECT_EQ(budget.bytes(), 50u);
  c1.reset();
  c2.reset();
  c3.reset();
  EXPECT_EQ(budget.bytes(), 0u);

  auto huge = claim("192.0.2.1", 500, 4);
  EXPECT_TRUE(huge->granted());
  auto next = claim("192.0.2.2", 1, 5);
  EXPECT_TRUE(next->granted());
  EXPECT_TRUE(huge->gaveWay());
  EXPECT_EQ(budget.bytes(), 1u);
}

// Exports of one session share its record chunks: the budget counts them once, for as long
// as any of the exports runs, and the largest snapshot's (every other is a prefix of it).
TEST(ReplyBudget, ASessionsRecordsCountOnce) {
  Metrics metrics;
  ReplyBudget budget(8, 1000, metrics);
  const auto a = make_address("192.0.2.1");
  auto claim = [&](uint32_t session, uint64_t records) {
    return std::make_unique<ReplyBudget::Claim>(budget, a, ReplyBudget::Cost{10, session, records},
                                                nullptr);
  };
  std::vector<std::unique_ptr<ReplyBudget::Claim>> same;
  for (int i = 0; i < 5; ++i) same.push_back(claim(7, 300));
  for (const auto& c : same) EXPECT_TRUE(c->granted());
  EXPECT_EQ(budget.bytes(), 5 * 10 + 300u);
  EXPECT_EQ(metrics.ReplyBytes.get(), 350);
  // The session grew before the next snapshot; an older claim learns its own size.
  auto grown = claim(7, 400);
  EXPECT_EQ(budget.bytes(), 6 * 10 + 400u);
  same[0]->resize(20, 300);
  EXPECT_EQ(budget.bytes(), 7 * 10 + 400u);
  auto other = claim(8, 500);
  EXPECT_TRUE(other->granted());
  EXPECT_EQ(budget.bytes(), 7 * 10 + 400u + 10 + 500u);
  grown.reset();
  EXPECT_EQ(budget.bytes(), 6 * 10 + 400u + 10 + 500u) << "kept while another export runs";
  same.clear();
  EXPECT_EQ(budget.bytes(), 10 + 500u);
  other.reset();
  EXPECT_EQ(budget.bytes(), 0u);
  // Records of no session are the reply's own, and go with it.
  auto alone = std::make_unique<ReplyBudget::Claim>(
      budget, a, ReplyBudget::Cost{10, std::nullopt, 300}, nullptr);
  EXPECT_EQ(budget.bytes(), 310u);
  alone->resize(20, 400);
  EXPECT_EQ(budget.bytes(), 420u);
  alone.reset();
  EXPECT_EQ(budget.bytes(), 0u);
  EXPECT_EQ(metrics.ReplyBytes.get(), 0);
  EXPECT_EQ(metrics.RepliesInProgress.get(), 0);
}

// The shares per client, prefix and party, and who gives way when the whole is full: a crowd
// from one /48 and from IPv4 /24s against newcomers. Caps: places 2 per client, 3 per prefix,
// 4 per party, 8 in all; bytes 100 per client, 150 per prefix, 200 per party, 400 in all.
TEST(ReplyBudget, SharesPerBlockAndTheLargestGivesWay) {
  Metrics metrics;
  ReplyBudget budget(ShareCaps{{2, 3, 4}, 8}, ShareCaps{{100, 150, 200}, 400}, metrics);
  std::vector<std::string> gaveWay;
  std::vector<std::unique_ptr<ReplyBudget::Claim>> held;
  auto claim = [&](const std::string& from, uint64_t bytes) {
    auto c = std::make_unique<ReplyBudget::Claim>(budget, make_address(from), bytes, nullptr);
    c->onGiveWay([&gaveWay, from] { gaveWay.push_back(from); });
    return c;
  };
  // Per block: a client's third place, a prefix's fourth, a party's fifth wait.
  struct Row {
    const char* from;
    uint64_t bytes;
    bool granted;
  } rows[] = {
      {"2001:2:0:1::1", 50, true},   {"2001:2:0:1::2", 50, true},
      {"2001:2:0:1::3", 50, false},   // the client's places
      {"2001:2:0:2::1", 50, true},    // its /56 holds 3 places and 150 bytes now
      {"2001:2:0:3::1", 10, false},   // the prefix's places
      {"2001:2:0:100::1", 40, true},  // another /56 of the /48: 190 bytes, 4 places
      {"2001:2:0:200::1", 1, false},  // the party's places
      {"192.0.2.1", 100, true},      {"192.0.2.2", 50, true},
      {"192.0.2.3", 1, false},  // the /24's bytes
  };
  for (const Row& r : rows) {
    held.push_back(claim(r.from, r.bytes));
    EXPECT_EQ(held.back()->granted(), r.granted) << r.from;
  }
  EXPECT_EQ(budget.inProgress(), 6u);
  EXPECT_EQ(budget.bytes(), 340u);
  // 340 + 90 > 400 in all, and the newcomer, with 90, holds less than the /48's 190: the
  // largest client of its largest /56 gives way its longest running reply, and no other.
  held.push_back(claim("198.51.100.1", 90));
  EXPECT_TRUE(held.back()->granted());
  EXPECT_EQ(gaveWay, std::vector<std::string>{"2001:2:0:1::1"});
  EXPECT_TRUE(held[0]->gaveWay());
  EXPECT_EQ(budget.bytes(), 380u);
  // One alone in its blocks may take a reply larger than their shares, but one that would
  // then hold as much as the largest holder (the /24's 150) takes nothing: it waits.
  held.push_back(claim("203.0.113.1", 150));
  EXPECT_FALSE(held.back()->granted());
  EXPECT_EQ(gaveWay.size(), 1u);
  held.clear();
  EXPECT_EQ(budget.inProgress(), 0u);
  EXPECT_EQ(budget.bytes(), 0u);
  EXPECT_EQ(metrics.RepliesWaiting.get(), 0);
}

// When every place in all is taken, a client holding fewer places than the largest holder
// takes one from it; among equal holders, the one holding longest gives way.
TEST(ReplyBudget, PlacesInAllGoToWhoHoldsFewer) {
  Metrics metrics;
  ReplyBudget budget(ShareCaps{{3, 3, 3}, 4}, ShareCaps{{1000, 1000, 1000}, 1000}, metrics);
  int gave = 0;
  std::vector<std::unique_ptr<ReplyBudget::Claim>> held;
  auto claim = [&](const char* from) {
    held.push_back(std::make_unique<ReplyBudget::Claim>(budget, make_address(from), 1, nullptr));
    held.back()->onGiveWay([&gave] { ++gave; });
    return held.back()->granted();
  };
  for (const char* from : {"10.0.1.1", "10.0.1.1", "10.0.1.1", "10.0.2.1"})
    EXPECT_TRUE(claim(from));
  EXPECT_TRUE(claim("10.0.2.1")) << "1 place is fewer than 3";
  EXPECT_EQ(gave, 1);
  EXPECT_TRUE(held[0]->gaveWay());
  EXPECT_FALSE(claim("10.0.2.1")) << "2 places are not fewer than 2";
  EXPECT_EQ(gave, 1);
  EXPECT_TRUE(claim("10.0.3.1"));
  EXPECT_EQ(gave, 2);
  EXPECT_TRUE(held[1]->gaveWay()) << "10.0.1.1 has held its places longest";
  EXPECT_EQ(budget.inProgress(), 4u);
}

// A reply's lifetime: its size at the lowest mean rate, never below the floor.
TEST(ReplyLifetime, FollowsTheSizeAboveTheFloor) {
  using namespace std::chrono;
  EXPECT_EQ(replyLifetime(1000, 1'000'000, 30s), 30s);
  EXPECT_EQ(replyLifetime(30'000'000, 1'000'000, 30s), 30s);
  EXPECT_EQ(replyLifetime(120'000'000, 1'000'000, 30s), 120s);
  EXPECT_EQ(replyLifetime(1'000'000, 0, 30s), steady_clock::duration::max());
}

// A reply must have delivered the minimum within each window; how it spread the bytes
// within a window does not matter.
TEST(ReplyProgress, AbandonsAReplyThatDeliversTooLittleInAWindow) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{};
  struct Case {
    const char* name;
    std::vector<std::pair<milliseconds, uint64_t>> checks;  // time, delivered so far
    bool keepsUp;                                           // after the last check
  } cases[] = {
      {"nothing within the first window", {{10s, 0}, {30s, 0}}, false},
      {"all at once", {{1s, 65536}, {30s, 65536}}, true},
      {"4 KB every 5 s", {{5s, 4096}, {10s, 8192}, {30s, 24576}}, false},
      {"just enough each window", {{30s, 65536}, {60s, 131072}}, true},
      {"the second window short", {{30s, 65536}, {45s, 131071}, {60s, 131071}}, false},
      {"not judged before the window ends", {{29s, 0}}, true},
  };
  for (const Case& c : cases) {
    ReplyProgress p(30s, 65536, t0);
    bool ok = true;
    for (auto [at, delivered] : c.checks) ok = p.keepsUp(t0 + at, delivered);
    EXPECT_EQ(ok, c.keepsUp) << c.name;
  }
}

// A blocking client socket from a given local address.
std::unique_ptr<tcp::socket> connectFrom(asio::io_context& io, const char* local, uint16_t port) {
  auto s = std::make_unique<tcp::socket>(io);
  s->open(tcp::v4());
  s->bind(tcp::endpoint(make_address(local), 0));
  s->connect(tcp::endpoint(make_address("127.0.0.1"), port));
  return s;
}

void sendAll(tcp::socket& s, std::string_view bytes) {
  std::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
}

// Reads until end of stream, a reset or the timeout; returns what arrived and whether the
// server ended the connection in time.
std::pair<std::string, bool> readToEnd(tcp::socket& s, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
      return {got, false};
    }
    char buf[65536];
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
}

// Waits until the server resets the connection, without reading from it.
bool waitReset(tcp::socket& s, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{s.native_handle(), 0, 0};
    if (poll(&p, 1, 20) == 1 && (p.revents & (POLLHUP | POLLERR))) return true;
  }
  return false;
}

// A listener on 127.0.0.1 under the given limits, run on its own thread; its log lines are
// gathered from a pipe.
class ControlConnectionsTest : public ::testing::Test {
 protected:
  // Standard output goes to the pipe until the test ends; so do the test's failures, which
  // TearDown shows on standard error.
  void start(ControlLimits limits) {
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ASSERT_EQ(pipe2(log_, O_CLOEXEC | O_NONBLOCK), 0);
    fcntl(log_[1], F_SETPIPE_SZ, 1 << 20);
    savedStdout_ = dup(STDOUT_FILENO);
    dup2(log_[1], STDOUT_FILENO);
    ::close(log_[1]);
    tcp::acceptor acceptor(io_, tcp::endpoint(make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    ControlContext context{parts.registry, parts.metrics, parts.log, 1000000000, parts.capLines};
    asio::co_spawn(
        io_, acceptConnections(std::move(acceptor), limits, context),
        [this](std::exception_ptr e, const Error&) { logEscapedException(parts.log, e); });
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
      dup2(savedStdout_, STDOUT_FILENO);
      ::close(savedStdout_);
      lines();
      ::close(log_[0]);
      // The failures were written to the pipe with the log lines: show them.
      if (HasFailure()) {
        for (const std::string& line : lines_) std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
  }

  Metrics& metrics() { return parts.metrics; }
  uint64_t sessionCount() { return parts.registry.registryCounts().Sessions; }

  // The log lines written so far.
  std::vector<std::string> lines() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(log_[0], buf, sizeof buf)) > 0) pending_.append(buf, n);
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return lines_;
  }

  // Waits until the lines meet `done`; returns whether they did in time.
  bool waitLines(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = 10s) {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      if (done(lines())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done(lines());
  }

  static size_t countOf(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Before the io_context, whose connections' tasks use it until it is gone.
  RegistryParts parts;
  asio::io_context io_;
  asio::io_context clientIo_;
  std::thread thread_;
  uint16_t port_ = 0;
  int log_[2] = {-1, -1};
  int savedStdout_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

constexpr std::string_view kDeadlineLine = "Error:  request not received within the deadline";

// Whatever part of a request a client sent, it is closed once the deadline from accept has
// passed, with one line each and no reply; a client that sends its request in time is
// answered as ever.
TEST_F(ControlConnectionsTest, RequestsNotDeliveredInTimeAreClosed) {
  const auto deadline = 300ms;
  start({.RequestDeadline = deadline});
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"part of the type code", std::string("\x32\x00", 2)},
      {"the type code of an upload", le({50})},
      {"an upload cut short", le({50, 1}) + "\x01"},
      {"the type code of an export", le({60})},
  };
  auto begin = Clock::now();
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (const Case& c : cases) {
    held.push_back(connectFrom(clientIo_, "127.0.0.1", port_));
    sendAll(*held.back(), c.sent);
  }
  auto inTime = connectFrom(clientIo_, "127.0.0.1", port_);
  std::this_thread::sleep_for(deadline / 3);
  sendAll(*inTime, le({51, 5, 1000, 8000}));
  auto [reply, ended] = readToEnd(*inTime, 10s);
  EXPECT_EQ(reply, le({55, 200, 0}));

  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto [got, closed] = readToEnd(*held[i], 10s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_GE(Clock::now() - begin, deadline);
  }
  EXPECT_TRUE(waitLines([&](const auto& l) { return countOf(l, kDeadlineLine) == held.size(); }));
  EXPECT_EQ(sessionCount(), 1u) << "only the request in time opened a session";
}

// Fills a session owned by `owner` with records; returns its ID.
uint32_t sessionWithRecords(SessionRegistry& registry, uint32_t count,
                            const char* ownerAddress = "127.0.0.1") {
  const auto owner = make_address(ownerAddress);
  uint32_t id = *registry.createSession(MessageType::Upload, count, 100, 0, owner, 0);
  for (uint32_t i = 0; i < count; ++i) {
    registry.appendPacket(id, owner, Packet{i, 100, 1600000000 + i});
  }
  return id;
}

// Bytes the process has allocated and not freed (on the main arena, where this test's
// records are allocated, and in mapped blocks).
size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// An export whose reader takes nothing is abandoned after the stall deadline: the
// connection is reset, and once the session is purged its records are freed.
TEST_F(ControlConnectionsTest, AStalledExportIsAbandonedAndLetsGoOfItsRecords) {
  start({.ReplyStallDeadline = 300ms});
  const size_t before = heapInUse();
  const uint32_t kRecords = 200000;
  uint32_t id = sessionWithRecords(parts.registry, kRecords);
  const size_t recordBytes = heapInUse() - before;
  const int64_t openBefore = metrics().ControlOpen.get();

  tcp::socket reader(clientIo_);
  reader.open(tcp::v4());
  // A small window, so that the document cannot all go into the socket buffers.
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect(tcp::endpoint(make_address("127.0.0.1"), port_));
  sendAll(reader, le({60, id}));
  EXPECT_TRUE(waitReset(reader, 10s)) << "the stalled export was not abandoned";
  for (auto until = Clock::now() + 10s;
       metrics().ControlOpen.get() > openBefore && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(metrics().ControlOpen.get(), openBefore);

  parts.registry.purgeExpired(2 * SESSION_LIFETIME_NS);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep their own account of the heap";
#endif
  ASSERT_GT(recordBytes, size_t{kRecords} * sizeof(Packet));
  const size_t after = heapInUse();
  EXPECT_LT(after, before + recordBytes / 4)
      << "the abandoned export still holds the records: " << after - before << " bytes";
}

// A reader that is slow but keeps taking bytes gets the whole document, however long the
// server's send buffer stays full: only a reader that takes nothing ends an export.
TEST_F(ControlConnectionsTest, ASlowReaderThatKeepsReadingGetsTheWholeExport) {
  const auto stall = 300ms;
  start({.ReplyStallDeadline = stall});
  // Larger than the socket buffers on both sides can hold.
  uint32_t id = sessionWithRecords(parts.registry, 200000);
  PacketSnapshot records;
  ASSERT_TRUE(parts.registry.copyPackets(id, make_address("127.0.0.1"), records));
  const std::string expected = le({61, 200}) + exportDocument(records);

  tcp::socket reader(clientIo_);
  reader.connect(tcp::endpoint(make_address("127.0.0.1"), port_));
  sendAll(reader, le({60, id}));
  // Slowly for several stall deadlines, then as fast as it comes.
  std::string got;
  auto slowUntil = Clock::now() + 4 * stall;
  while (Clock::now() < slowUntil) {
    std::this_thread::sleep_for(stall / 6);
    char buf[65536];
    ssize_t n = ::recv(reader.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_LT(got.size(), expected.size()) << "the reading was not slow";
  got += readToEnd(reader, 30s).first;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// A reader that takes nothing holds its export until abandoned.
std::unique_ptr<tcp::socket> exportNeverRead(asio::io_context& io, const char* local, uint16_t port,
                                             uint32_t id) {
  auto s = std::make_unique<tcp::socket>(io);
  s->open(tcp::v4());
  s->set_option(asio::socket_base::receive_buffer_size(4096));
  s->bind(tcp::endpoint(make_address(local), 0));
  s->connect(tcp::endpoint(make_address("127.0.0.1"), port));
  sendAll(*s, le({60, id}));
  return s;
}

// A client's exports beyond its places wait, still waiting connections, and are answered
// once one of its replies ends; another client's export is answered at once meanwhile.
TEST_F(ControlConnectionsTest, ExportsBeyondTheClientsPlacesWaitForOneToEnd) {
  start({.MaxWaitingPerClient = 2, .MaxRepliesPerClient = 2});
  const uint32_t large = sessionWithRecords(parts.registry, 200000);
  const uint32_t small = sessionWithRecords(parts.registry, 3);
  const uint32_t others = sessionWithRecords(parts.registry, 3, "127.0.0.2");
  PacketSnapshot records;
  ASSERT_TRUE(parts.registry.copyPackets(small, make_address("127.0.0.1"), records));
  const std::string smallReply = le({61, 200}) + exportDocument(records);

  auto held1 = exportNeverRead(clientIo_, "127.0.0.1", port_, large);
  auto held2 = exportNeverRead(clientIo_, "127.0.0.1", port_, large);
  for (auto until = Clock::now() + 10s; metrics().RepliesInProgress.get() < 2;) {
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  auto third = connectFrom(clientIo_, "127.0.0.1", port_);
  sendAll(*third, le({60, small}));
  auto other = connectFrom(clientIo_, "127.0.0.2", port_);
  sendAll(*other, le({60, others}));
  EXPECT_EQ(readToEnd(*other, 10s).first.substr(0, 8), le({61, 200}));
  EXPECT_EQ(readToEnd(*third, 300ms), std::make_pair(std::string(), false)) << "did not wait";
  EXPECT_EQ(metrics().RepliesWaiting.get(), 1);
  // Waiting, it still counts among the client's waiting connections: with one idle, the
  // cap of 2 is reached.
  auto idle = connectFrom(clientIo_, "127.0.0.1", port_);
  auto overCap = connectFrom(clientIo_, "127.0.0.1", port_);
  EXPECT_TRUE(readToEnd(*overCap, 10s).second) << "a third waiting connection was let in";

  held1->set_option(asio::socket_base::linger(true, 0));
  held1->close();
  auto [reply, ended] = readToEnd(*third, 10s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(reply == smallReply);
}

// A waiting export whose request deadline passes is closed like a request not delivered in
// time: the same line and count, no reply.
TEST_F(ControlConnectionsTest, AnExportWaitingPastTheRequestDeadlineIsClosed) {
  const auto deadline = 500ms;
  start({.RequestDeadline = deadline, .MaxRepliesPerClient = 1});
  const uint32_t large = sessionWithRecords(parts.registry, 200000);
  const uint64_t closedBefore = metrics().ControlClosedDeadline.get();
  auto held = exportNeverRead(clientIo_, "127.0.0.1", port_, large);
  for (auto until = Clock::now() + 10s; metrics().RepliesInProgress.get() < 1;) {
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  auto begin = Clock::now();
  auto waiting = connectFrom(clientIo_, "127.0.0.1", port_);
  sendAll(*waiting, le({60, large}));
  auto [got, closed] = readToEnd(*waiting, 10s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_GE(Clock::now() - begin, deadline / 2);
  EXPECT_EQ(metrics().ControlClosedDeadline.get(), closedBefore + 1);
  for (auto until = Clock::now() + 10s;
       metrics().RepliesWaiting.get() > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(metrics().RepliesWaiting.get(), 0);
  EXPECT_TRUE(waitLines([](const auto& l) { return countOf(l, kDeadlineLine) == 1; }));
}

// A reader that keeps taking a trickle (4 KB every 50 ms here, under the minimum of each
// window) is let go: reset, counted with the deadlines, its place freed.
TEST_F(ControlConnectionsTest, AReplyThatDeliversTooLittleIsAbandoned) {
  start({.MinReplyProgressBytes = 256 << 10, .ReplyProgressWindow = 400ms});
  const uint32_t large = sessionWithRecords(parts.registry, 200000);
  const uint64_t closedBefore = metrics().ControlClosedDeadline.get();
  auto reader = exportNeverRead(clientIo_, "127.0.0.1", port_, large);
  bool reset = false;
  size_t got = 0;
  for (auto until = Clock::now() + 20s; !reset && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    char buf[4096];
    ssize_t n = ::recv(reader->native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
    reset = n == 0 || (n < 0 && errno != EAGAIN);
  }
  EXPECT_TRUE(reset) << "the trickle reader was held after " << got << " bytes";
  EXPECT_EQ(metrics().ControlClosedDeadline.get(), closedBefore + 1);
  for (auto until = Clock::now() + 10s;
       metrics().RepliesInProgress.get() > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(metrics().RepliesInProgress.get(), 0);
  EXPECT_EQ(metrics().ReplyBytes.get(), 0);
}

// A reply that keeps the progress rule but would take longer than its lifetime is reset
// and counted as such.
TEST_F(ControlConnectionsTest, AReplyOutlivingItsLifetimeIsReset) {
  start({.ReplyProgressWindow = 2s, .MinReplyRate = 1'000'000'000'000, .MinReplyLifetime = 500ms});
  const uint32_t large = sessionWithRecords(parts.registry, 200000);
  const uint64_t deadlineBefore = metrics().ControlClosedDeadline.get();
  auto reader = exportNeverRead(clientIo_, "127.0.0.1", port_, large);
  bool reset = false;
  size_t got = 0;
  const auto start = Clock::now();
  // 4 KB every 20 ms: far above the progress rule, far below the whole document in 500 ms.
  for (auto until = start + 20s; !reset && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    char buf[4096];
    ssize_t n = ::recv(reader->native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
    reset = n == 0 || (n < 0 && errno != EAGAIN);
  }
  EXPECT_TRUE(reset) << "the reply outlived its lifetime after " << got << " bytes";
  EXPECT_EQ(metrics().ControlClosedLifetime.get(), 1u);
  EXPECT_EQ(metrics().ControlClosedDeadline.get(), deadlineBefore);
}

// When the reply budget in all is full, a client of another /24 holding nothing gets its
// export answered at once: the unread export that holds the most is reset for it.
TEST_F(ControlConnectionsTest, AnExportTakesItsRoomFromTheLargestHolder) {
  start({.MaxReplyBytesPerClient = 5'800'000, .MaxReplyBytes = 5'800'000});
  const uint32_t large = sessionWithRecords(parts.registry, 200000);
  const uint32_t victims = sessionWithRecords(parts.registry, 3, "127.0.1.1");
  PacketSnapshot records;
  ASSERT_TRUE(parts.registry.copyPackets(victims, make_address("127.0.1.1"), records));
  const std::string victimReply = le({61, 200}) + exportDocument(records);

  auto held = exportNeverRead(clientIo_, "127.0.0.1", port_, large);
  for (auto until = Clock::now() + 10s; metrics().RepliesInProgress.get() < 1;) {
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  // The crowd's second export of the same session adds only its piece, and fits.
  auto second = exportNeverRead(clientIo_, "127.0.0.1", port_, large);
  for (auto until = Clock::now() + 10s; metrics().RepliesInProgress.get() < 2;) {
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(metrics().ReplyBytes.get(), 5'800'000);
  auto victim = connectFrom(clientIo_, "127.0.1.1", port_);
  sendAll(*victim, le({60, victims}));
  auto [reply, ended] = readToEnd(*victim, 10s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(reply == victimReply);
  EXPECT_TRUE(waitReset(*held, 10s)) << "the longest running export did not give way";
  EXPECT_EQ(metrics().ControlClosedShare.get(), 1u);
}

// One address may hold only so many connections that have not yet sent their request; the
// next is closed at once with a line. Other addresses, and connections already answered
// and lingering, are not held against it.
TEST_F(ControlConnectionsTest, WaitingConnectionsAreCappedPerAddress) {
  start({.MaxWaitingPerClient = 3});
  const uint64_t closedBefore = metrics().ControlClosedCap.get();
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connectFrom(clientIo_, "127.0.0.1", port_));

  auto over = connectFrom(clientIo_, "127.0.0.1", port_);
  sendAll(*over, le({90}));
  auto [refused, closed] = readToEnd(*over, 10s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(refused, "");
  EXPECT_EQ(metrics().ControlClosedCap.get(), closedBefore + 1);

  auto other = connectFrom(clientIo_, "127.0.0.2", port_);
  sendAll(*other, le({90}));
  EXPECT_EQ(readToEnd(*other, 10s).first, le({2}));

  // One of the three is answered; while it lingers, its place is free again.
  sendAll(*idle[0], le({90}));
  EXPECT_EQ(readToEnd(*idle[0], 10s).first, le({2}));
  auto next = connectFrom(clientIo_, "127.0.0.1", port_);
  sendAll(*next, le({90}));
  EXPECT_EQ(readToEnd(*next, 10s).first, le({2}));

  EXPECT_TRUE(waitLines([](const auto& l) { return !l.empty(); }));
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("Closed connection from 127.0.0.1:", 0), 0u) << l[0];
  EXPECT_NE(l[0].find(" with 3 connections from its address waiting for a request"),
            std::string::npos)
      << l[0];
}

// Read failures caused by clients write at most the budget's lines per second; the rest
// are counted and reported once lines flow again.
TEST_F(ControlConnectionsTest, ReadFailureLinesAreBounded) {
  const uint32_t perSecond = 5;
  start({.LogLinesPerSecond = perSecond});
  const size_t kBurst = 40;
  auto begin = Clock::now();
  for (size_t i = 0; i < kBurst; ++i) connectFrom(clientIo_, "127.0.0.1", port_)->close();
  // Each of them has been read once a later request is answered.
  auto probe = connectFrom(clientIo_, "127.0.0.1", port_);
  sendAll(*probe, le({90}));
  EXPECT_EQ(readToEnd(*probe, 10s).first, le({2}));
  auto burstTime = Clock::now() - begin;
  size_t logged = countOf(lines(), "Error:  EOF");
  // Generous: the budget allows perSecond lines in each second the burst took, or began in.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(burstTime).count() + 2;
  EXPECT_LE(logged, perSecond * static_cast<size_t>(seconds));

  // A second later, the next line reports how many were held back: every failure is
  // either written or counted.
  std::this_thread::sleep_for(1100ms);
  connectFrom(clientIo_, "127.0.0.1", port_)->close();
  auto accounted = [](const std::vector<std::string>& l) {
    size_t n = countOf(l, "Error:  EOF");
    for (const std::string& line : l) {
      unsigned long long suppressed = 0;
      if (sscanf(line.c_str(), "Suppressed %llu more lines of this kind", &suppressed) == 1) {
        n += suppressed;
      }
    }
    return n;
  };
  EXPECT_TRUE(waitLines([&](const auto& l) { return accounted(l) >= kBurst + 1; }));
  EXPECT_EQ(accounted(lines()), kBurst + 1);
}

}  // namespace
