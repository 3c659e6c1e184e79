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

// A crowd from one address holds every place for waiting connections (the descriptor limit,
// 200, less the quarter kept back: 150) and fills each place again as it frees. A newcomer's
// requests are all answered: each takes the place of the crowd's longest waiting
// connection, which is closed with a line.
TEST(Shares, ANewcomerGetsAWaitingPlaceFromTheCrowd) {
  const uint16_t tcpPort = freePort(), udpPort = freePort();
  Server s(Server::portArgs(tcpPort, udpPort), true, {"prlimit", "--nofile=200:200"});
  constexpr int kPlaces = 150;
  std::vector<std::unique_ptr<TcpClient>> crowd;
  for (int i = 0; i < kPlaces; ++i) {
    crowd.push_back(std::make_unique<TcpClient>("127.0.0.1", tcpPort, "127.1.0.1"));
    ASSERT_TRUE(crowd.back()->connected());
  }
  constexpr int kRequests = 10;
  for (int i = 0; i < kRequests; ++i) {
    // Accepted in order: the crowd's place is taken before the newcomer comes.
    if (i > 0) crowd.push_back(std::make_unique<TcpClient>("127.0.0.1", tcpPort, "127.1.0.1"));
    EXPECT_EQ(request(tcpPort, le32(90), "127.0.0.1", "127.2.0.1").size(), 4u) << "request " << i;
  }
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(crowd[i]->readAll(5s), "");
    EXPECT_TRUE(crowd[i]->sawEof()) << "crowd connection " << i << " still open";
  }
  EXPECT_EQ(countLines(s, "Closed connection from 127.1.0.1:",
                       " waiting for a request: all 150 places are taken and its network holds "
                       "the most; its place goes to 127.2.0.1:"),
            kRequests);
  // The crowd's connections that kept their places are still open.
  EXPECT_EQ(crowd[kRequests]->readAll(0ms), "");
  EXPECT_FALSE(crowd[kRequests]->sawEof());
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
