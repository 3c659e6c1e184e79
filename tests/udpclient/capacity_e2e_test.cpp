// udpclient capacity against the real udpserver: the document's shape on the plain loopback,
// and the capacity found on loopbacks shaped by a token bucket (tests/path/pathns).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace {

using namespace std::chrono_literals;

using e2e::ProgramRun;
using e2e::runProgram;

// The number after "key": in a JSON text, from position `from`; NaN when absent.
double number(const std::string& json, const std::string& key, size_t from = 0) {
  size_t at = json.find("\"" + key + "\":", from);
  if (at == std::string::npos) return std::nan("");
  return std::stod(json.substr(at + key.size() + 3));
}

TEST(CapacityE2E, DocumentShapeOnThePlainLoopback) {
  e2e::RunningServer server;
  std::vector<std::string> ports = {"-p", std::to_string(server.tcpPort), "-u",
                                    std::to_string(server.udpPort)};
  auto args = [&](std::vector<std::string> a) {
    a.insert(a.begin(), UDPCLIENT_BIN);
    a.insert(a.end(), ports.begin(), ports.end());
    return a;
  };
  // Both directions: one object each, with the same figures.
  ProgramRun r = runProgram(args({"capacity", "127.0.0.1", "-d", "0.4", "-j"}), 60s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out.rfind("{\"version\":\"", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("\"test\":\"capacity\""), std::string::npos);
  EXPECT_NE(r.Out.find("\"direction\":\"both\""), std::string::npos);
  size_t up = r.Out.find("\"up\":{"), down = r.Out.find("\"down\":{");
  ASSERT_NE(up, std::string::npos) << r.Out;
  ASSERT_NE(down, std::string::npos) << r.Out;
  for (size_t at : {up, down}) {
    for (const char* key : {"capacity_ip_bps", "capacity_payload_bps", "reached_s", "search_s",
                            "loss", "reordered", "delay_var_max_ns", "rtt_median_ns"}) {
      EXPECT_FALSE(std::isnan(number(r.Out, key, at))) << key << " in " << r.Out.substr(at, 400);
    }
    EXPECT_GT(number(r.Out, "capacity_ip_bps", at), 0);
    EXPECT_NEAR(number(r.Out, "capacity_payload_bps", at) / number(r.Out, "capacity_ip_bps", at),
                1200.0 / 1228, 1e-6);
    // The budget ends the search, though a trial begun within it runs to its end.
    EXPECT_LE(number(r.Out, "search_s", at), 5);
  }
  EXPECT_NE(r.Out.find("\"subintervals\":[{\"start_s\":"), std::string::npos);

  // One direction: the figures in the results themselves, live lines before the summary.
  r = runProgram(args({"capacity", "127.0.0.1", "--direction", "down", "-d", "0.3", "-i", "0.1",
                       "--json-lines"}),
                 60s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out.rfind("{\"type\":\"interval\",\"test\":\"capacity\"", 0), 0u) << r.Out;
  size_t summary = r.Out.find("{\"type\":\"summary\"");
  ASSERT_NE(summary, std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\"results\":{\"server\":\"127.0.0.1:", summary), std::string::npos);
  EXPECT_GT(number(r.Out, "capacity_ip_bps", summary), 0);
  EXPECT_EQ(r.Out.find("\"up\":{", summary), std::string::npos);

  r = runProgram(args({"capacity", "127.0.0.1", "--direction", "sideways"}), 10s);
  EXPECT_EQ(r.Exit, 2);
  EXPECT_NE(r.Err.find("--direction must be up, down or both"), std::string::npos) << r.Err;
}

// The capacity found each way on a loopback shaped to rateMbit, against the bucket's rate
// at the IP layer (the loopback's 14-byte link header counts in the bucket).
void expectCapacity(int rateMbit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer slows the senders below what the search needs to time a path";
#endif
  std::string pathns =
      std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../path/pathns";
  // Inside the namespace every port is free; the server is ended by its PID.
  std::string script = std::string(
      "\"$0\" -tcpport 6800 -udpport 6801 -4 127.0.0.1 >/dev/null "
      "2>&1 & s=$!; for i in $(seq 100); do \"$1\" version "
      "127.0.0.1 -w 0.2 >/dev/null 2>&1 && break; sleep 0.05; done; "
      "\"$1\" capacity 127.0.0.1 -j; rc=$?; kill $s; wait $s; "
      "exit $rc");
  ProgramRun r =
      runProgram({pathns, "--rate", std::to_string(rateMbit) + "mbit", "--burst", "32kb",
                  "--latency", "30ms", "--", "/bin/sh", "-c", script, UDPSERVER_BIN, UDPCLIENT_BIN},
                 60s);
  if (r.Exit == 77) GTEST_SKIP() << r.Err;
  ASSERT_EQ(r.Exit, 0) << r.Err << r.Out;
  double truth = rateMbit * 1e6 * 1228 / 1242;
  for (const char* direction : {"\"up\":{", "\"down\":{"}) {
    size_t at = r.Out.find(direction);
    ASSERT_NE(at, std::string::npos) << r.Out;
    EXPECT_NEAR(number(r.Out, "capacity_ip_bps", at) / truth, 1, 0.05) << direction << r.Out;
    EXPECT_NE(r.Out.find("\"saturated\":true", at), std::string::npos) << direction;
    EXPECT_LE(number(r.Out, "search_s", at), 3.5) << direction;
  }
}

TEST(CapacityPath, TwentyMegabit) { expectCapacity(20); }
TEST(CapacityPath, HundredMegabit) { expectCapacity(100); }

}  // namespace
