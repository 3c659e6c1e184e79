// Start-up: fatal socket errors, addresses to bind, signals and the log pipe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "harness.hpp"

namespace e2e {
namespace {

// Expects the server to write one "Error:  ..." line containing `text` and exit with 1.
void expectFatal(Server& s, std::string_view text) {
  auto line = s.nextLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind("Error:  ", 0), 0u) << *line;
  EXPECT_NE(line->find(text), std::string::npos) << *line;
  auto status = s.waitExit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_FALSE(s.nextLine(100ms).has_value());
}

int bindBlocker(int type, uint16_t port) {
  int fd = socket(AF_INET6, type, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (type == SOCK_STREAM) listen(fd, 1);
  return fd;
}

TEST(Startup, FatalErrorsLogOneLineAndExitWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int blockType;  // 0: no port held by another socket
    bool blockTcp;
    const char* text;
  } cases[] = {
      // The line says which socket: the protocol, address and port it could not bind.
      {"TCP port in use", {}, SOCK_STREAM, true, "TCP "},
      {"UDP port in use", {}, SOCK_DGRAM, false, "UDP "},
      {"TCP port out of range", {"-tcpport", "70000"}, 0, true, "70000"},
      {"UDP port out of range", {"-udpport", "-1"}, 0, false, "-1"},
      {"unbracketed IPv6", {"-4", "::1"}, 0, true, "too many colons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t tcp = freePort(), udp = freePort();
    int blocker = c.blockType ? bindBlocker(c.blockType, c.blockTcp ? tcp : udp) : -1;
    auto a = Server::portArgs(tcp, udp);
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    Server s(a, false);
    std::string text = c.text;
    if (c.blockType) {
      text += "[::]:" + std::to_string(c.blockTcp ? tcp : udp) + ": Address already in use";
    }
    expectFatal(s, text);
    if (blocker >= 0) close(blocker);
  }
}

TEST(Startup, BracketedIPv6AndHostNamesBind) {
  for (std::string host : {"[::1]", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    uint16_t tcp = freePort(), udp = freePort();
    auto a = Server::portArgs(tcp, udp);
    a.insert(a.end(), {"-4", host});
    if (host == "[::1]") {
      // Only the IPv6 loopback is bound: answer an echo there.
      Server s(a, false);
      UdpClient c("::1");
      std::optional<std::string> back;
      for (int i = 0; i < 100 && !back; ++i) {
        c.sendTo("::1", udp, le32s({53, 0}));
        back = c.receive(50ms);
      }
      EXPECT_TRUE(back.has_value());
      // The control listener opens on its own thread, maybe after the measurement socket.
      bool connected = false;
      for (int i = 0; i < 100 && !connected; ++i) {
        connected = TcpClient("::1", tcp).connected();
        if (!connected) std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(connected);
    } else {
      Server s(a);
      EXPECT_EQ(request(tcp, le32(90)), le32(2));
    }
  }
}

TEST(Startup, NothingIsPrintedAtStart) {
  RunningServer s;
  EXPECT_TRUE(s.server.linesWithin(300ms).empty());
}

TEST(Startup, UserSignalsAreIgnoredAndTermEndsTheProcess) {
  RunningServer s;
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) s.server.signal(sig);
  EXPECT_EQ(request(s.tcpPort, le32(90)), le32(2));
  s.server.signal(SIGTERM);
  auto status = s.server.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// A parent may leave these signals ignored (a shell's background job, nohup, a service
// manager's wrapper); the server still ends on each of them.
TEST(Startup, TerminationSignalsEndTheServerWhenItsParentIgnoredThem) {
  const std::vector<std::string> ignoring = {"sh", "-c",
                                             "trap '' INT HUP TERM; exec \"$0\" \"$@\""};
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig);
    uint16_t tcp = freePort(), udp = freePort();
    Server s(Server::portArgs(tcp, udp), true, ignoring);
    s.signal(sig);
    auto status = s.waitExit();
    ASSERT_TRUE(status.has_value()) << "the signal did not end the server";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig);
  }
}

TEST(Startup, ALogLineToAClosedPipeEndsTheProcessByBrokenPipe) {
  RunningServer s;
  s.server.closeStdout();
  EXPECT_FALSE(s.server.waitExit(300ms).has_value()) << "ended before any log line";
  UdpClient c;
  c.sendTo("127.0.0.1", s.udpPort, "x");  // a short datagram writes a log line
  auto status = s.server.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE);
}

}  // namespace
}  // namespace e2e
