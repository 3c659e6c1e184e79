// Per-client budgets against the real server: the caps on sessions and the places of
// replies, each attack kept to a second or two.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

// The log lines so far, read without waiting, so that the server never blocks on its pipe.
void drain(Server& s, std::vector<std::string>& lines) {
  while (auto l = s.nextLine(0ms)) lines.push_back(*l);
}

// Returns the first line that starts with prefix and ends with suffix, or "".
std::string findLine(Server& s, std::vector<std::string>& lines, const std::string& prefix,
                     const std::string& suffix) {
  for (auto until = Clock::now() + 5s;;) {
    for (const std::string& l : lines) {
      if (l.starts_with(prefix) && l.ends_with(suffix)) return l;
    }
    if (Clock::now() > until) return "";
    if (auto l = s.nextLine(100ms)) lines.push_back(*l);
  }
}

// Opens n upload sessions from each of the local addresses in turn.
void openSessions(RunningServer& s, const std::string& host, const std::vector<std::string>& locals,
                  int n, std::vector<std::string>& lines) {
  for (int i = 0; i < n; ++i) {
    std::string reply = request(s.tcpPort, le32s({50, 1, 100, 0}), host, locals[i % locals.size()]);
    ASSERT_EQ(reply.substr(4, 4), le32(200)) << "session " << i;
    if (i % 100 == 0) drain(s.server, lines);
  }
}

const std::string kRefusal = le32s({54, 400, 0}) + "Server too busy";

// One client's 1001st live session is refused with the bytes of a refusal and a line that
// names the cap; another client is still admitted.
TEST(Budgets, SessionsPerClientAreCapped) {
  RunningServer s;
  std::vector<std::string> lines;
  openSessions(s, "127.0.0.1", {"127.0.0.5"}, 1000, lines);
  EXPECT_EQ(request(s.tcpPort, le32s({50, 1, 100, 0}), "127.0.0.1", "127.0.0.5"), kRefusal);
  EXPECT_NE(findLine(s.server, lines, "UPLOAD from 127.0.0.5:",
                     " refused: over the cap of 1000 sessions per client"),
            "");
  std::string other = request(s.tcpPort, le32s({51, 1, 100, 1000}), "127.0.0.1", "127.0.0.6");
  EXPECT_EQ(other, le32s({55, 200, 1000}));
}

// The addresses of one /64 are one client: their sessions add up to its cap; another /64
// is another client.
TEST(Budgets, SessionsOfOneSlash64AddUp) {
  if (std::string why = enterPrivateNetwork({"2001:db8:1::1", "2001:db8:1::2", "2001:db8:2::1"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  RunningServer s;
  std::vector<std::string> lines;
  openSessions(s, "2001:db8:1::1", {"2001:db8:1::1", "2001:db8:1::2"}, 1000, lines);
  EXPECT_EQ(request(s.tcpPort, le32s({50, 1, 100, 0}), "2001:db8:1::1", "2001:db8:1::2"), kRefusal);
  EXPECT_NE(findLine(s.server, lines, "UPLOAD from [2001:db8:1::2]:",
                     " refused: over the cap of 1000 sessions per client"),
            "");
  EXPECT_EQ(request(s.tcpPort, le32s({50, 1, 100, 0}), "2001:db8:1::1", "2001:db8:2::1"),
            le32s({54, 200, 1000}));
}

// A connection that asks for an export and never reads it.
std::unique_ptr<TcpClient> unreadExport(uint16_t port, const std::string& local, uint32_t id) {
  auto c = std::make_unique<TcpClient>("127.0.0.1", port, local);
  int small = 4096;
  setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c->send(le32s({60, id}));
  return c;
}

// Eight exports that one client never reads take its places: its ninth waits while another
// client's export is answered at once, and is answered once one of the eight goes.
TEST(Budgets, ExportsBeyondTheClientsPlacesWait) {
  RunningServer s;
  const std::string attacker = "127.0.0.7";
  const uint32_t large = openSession(s.tcpPort, 50, 100000, 12, 0, attacker);
  const uint32_t small = openSession(s.tcpPort, 50, 1, 12, 0, attacker);
  const uint32_t others = openSession(s.tcpPort, 50, 1, 12, 0, "127.0.0.8");
  {
    UdpClient u(attacker);
    for (uint32_t i = 0; i < 100000; ++i) {
      u.sendTo("127.0.0.1", s.udpPort, le32s({52, large, i}));
    }
  }
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < 8; ++i) held.push_back(unreadExport(s.tcpPort, attacker, large));
  std::this_thread::sleep_for(300ms);

  TcpClient ninth("127.0.0.1", s.tcpPort, attacker);
  ninth.send(le32s({60, small}));
  auto begin = Clock::now();
  EXPECT_EQ(request(s.tcpPort, le32s({60, others}), "127.0.0.1", "127.0.0.8"),
            le32s({61, 200}) + "[]");
  EXPECT_LT(Clock::now() - begin, 2s);
  EXPECT_EQ(ninth.readAll(500ms), "");
  EXPECT_FALSE(ninth.sawEof());

  held[0]->abort();
  EXPECT_EQ(ninth.readAll(5s), le32s({61, 200}) + "[]");
}

}  // namespace
}  // namespace e2e
