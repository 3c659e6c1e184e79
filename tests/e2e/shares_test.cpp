// Fair shares against the real server: a crowd that holds every place of a budget in all,
// and a newcomer that still gets one from the largest holder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

// Returns the number of lines, read until none comes for a while, that start with prefix
// and contain part.
int countLines(Server& s, const std::string& prefix, const std::string& part) {
  int n = 0;
  for (const std::string& l : s.linesWithin(1s)) {
    if (l.starts_with(prefix) && l.find(part) != std::string::npos) ++n;
  }
  return n;
}

// A crowd holds every place for waiting connections (the descriptor limit, 200, less the
// quarter kept back: 150) and fills each place again as it frees. A newcomer's requests are
// all answered: each takes the place of the crowd's longest waiting connection, which is
// closed with a line. host: where the server is reached; crowd: the crowd's addresses, used
// in turn; newcomer: the newcomer's address and its text in the log.
void checkNewcomerGetsAWaitingPlace(const std::string& host, const std::vector<std::string>& crowd,
                                    const std::string& newcomer, const std::string& crowdText,
                                    const std::string& newcomerText) {
  const uint16_t tcpPort = freePort(), udpPort = freePort();
  Server s(Server::portArgs(tcpPort, udpPort), true, {"prlimit", "--nofile=200:200"});
  constexpr int kPlaces = 150;
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < kPlaces; ++i) {
    held.push_back(std::make_unique<TcpClient>(host, tcpPort, crowd[i % crowd.size()]));
    ASSERT_TRUE(held.back()->connected());
  }
  constexpr int kRequests = 10;
  for (int i = 0; i < kRequests; ++i) {
    // Accepted in order: the crowd's place is taken before the newcomer comes.
    if (i > 0) {
      held.push_back(std::make_unique<TcpClient>(host, tcpPort, crowd[i % crowd.size()]));
    }
    EXPECT_EQ(request(tcpPort, le32(90), host, newcomer).size(), 4u) << "request " << i;
  }
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(held[i]->readAll(5s), "");
    EXPECT_TRUE(held[i]->sawEof()) << "crowd connection " << i << " still open";
  }
  EXPECT_EQ(countLines(s, "Closed connection from " + crowdText,
                       " waiting for a request: all 150 places are taken and its network holds "
                       "the most; its place goes to " +
                           newcomerText),
            kRequests);
  // The crowd's connections that kept their places are still open.
  EXPECT_EQ(held[kRequests]->readAll(0ms), "");
  EXPECT_FALSE(held[kRequests]->sawEof());
}

TEST(Shares, ANewcomerGetsAWaitingPlaceFromAnIPv4Crowd) {
  checkNewcomerGetsAWaitingPlace("127.0.0.1", {"127.1.0.1"}, "127.2.0.1", "127.1.0.1:",
                                 "127.2.0.1:");
}

// A crowd of many /64s of one /56; the newcomer from another /56 of the same /48 (the one
// range these tests use), which holds less at the prefix's level.
TEST(Shares, ANewcomerGetsAWaitingPlaceFromAnIPv6Party) {
  std::vector<std::string> crowd;
  for (int i = 1; i <= 5; ++i) crowd.push_back("2001:2:0:" + std::to_string(i) + "::1");
  std::vector<std::string> addresses = crowd;
  addresses.push_back("2001:2:0:ff00::1");
  if (std::string why = enterPrivateNetwork(addresses); !why.empty()) GTEST_SKIP() << why;
  checkNewcomerGetsAWaitingPlace("::1", crowd, "2001:2:0:ff00::1", "[2001:2:0:",
                                 "[2001:2:0:ff00::1]:");
}

// Four /24s hold every scrape connection (16) and open another as soon as one closes; a
// lone scraper from elsewhere still gets its scrapes, each taking the place of the largest
// holder's oldest connection.
TEST(Shares, ALoneScraperGetsItsScrapesFromACrowd) {
  const uint16_t metricsPort = freePort();
  RunningServer s({"-metrics", "127.0.0.1:" + std::to_string(metricsPort)});
  auto crowdAddress = [](int i) { return "127.3." + std::to_string(1 + i / 4) + ".1"; };
  std::vector<std::unique_ptr<TcpClient>> crowd(16);
  auto refill = [&] {
    for (size_t i = 0; i < crowd.size(); ++i) {
      if (crowd[i]) {
        crowd[i]->readAll(0ms);
        if (!crowd[i]->sawEof()) continue;
      }
      crowd[i] = std::make_unique<TcpClient>("127.0.0.1", metricsPort, crowdAddress(i));
    }
  };
  refill();
  int served = 0;
  for (int scrape = 0; scrape < 25; ++scrape) {
    TcpClient scraper("127.0.0.1", metricsPort, "127.4.0.1");
    scraper.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (scraper.readAll(5s).starts_with("HTTP/1.1 200 OK")) ++served;
    refill();
  }
  EXPECT_GE(served, 24);
}

}  // namespace
}  // namespace e2e
