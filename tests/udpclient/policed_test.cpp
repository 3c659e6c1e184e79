// Downloads and uploads on a path policed by a token bucket with a shallow queue (the
// loopback of a private network namespace, shaped by tc): a paced stream well below the
// bucket's rate must lose (next to) nothing, which it does only if it leaves without bursts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

namespace {

struct PathRun {
  int Exit = -1;
  std::string Out;
};

// Runs the server and one udpclient command in a namespace whose loopback is shaped by
// `tc ... tbf rate 100mbit burst 16kb limit LIMIT`; returns the client's JSON document.
PathRun runPoliced(const std::string& limit, const std::string& command) {
  // The namespace is private: fixed ports cannot meet anyone else's.
  const std::string ports = " 127.0.0.1 --tcp-port 6800 --udp-port 6801";
  const std::string script =
      "\"$0\" -4 127.0.0.1 -tcpport 6800 -udpport 6801 -bwlimit 0 >/dev/null 2>&1 & "
      "trap \"kill $!\" EXIT; "
      "for i in $(seq 100); do \"$1\" version" +
      ports +
      " >/dev/null 2>&1 && break; sleep 0.1; done; "
      "\"$1\" " +
      command + ports + " --size 1200 --json";
  const std::string argv = std::string(PATHNS) + " --rate 100mbit --burst 16kb --limit " + limit +
                           " -- bash -c '" + script + "' " + UDPSERVER_BIN + " " + UDPCLIENT_BIN +
                           " 2>&1";
  PathRun r;
  FILE* p = popen(argv.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
  int status = pclose(p);
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Returns a number of the document's results, or -1 when it has none of that name.
double result(const std::string& json, const std::string& name) {
  size_t at = json.find("\"results\"");
  if (at == std::string::npos) return -1;
  std::smatch m;
  std::string rest = json.substr(at);
  if (!std::regex_search(rest, m, std::regex("\"" + name + "\": *(-?[0-9.eE+-]+)"))) return -1;
  return std::stod(m[1]);
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Loss bounds are generous against what a sender without bursts loses here (nothing at half
// the rate, a fraction of a percent at 90 %), and far below what one in bursts of a few
// datagrams loses (2 to 7 %).
TEST(Policed, StreamsBelowTheBucketsRateLoseNextToNothing) {
  if (sanitized()) {
    GTEST_SKIP() << "a sanitizer's build is too slow to pace a 100 Mbit/s stream evenly";
  }
  struct Case {
    const char* command;
    const char* limit;
    const char* rate;
    double maxLoss;
  };
  const Case cases[] = {
      {"download", "4kb", "50M", 0.003},
      {"download", "8kb", "90M", 0.015},
      {"upload", "4kb", "50M", 0.003},
      {"upload", "8kb", "90M", 0.015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " at " + c.rate + ", queue " + c.limit);
    PathRun r = runPoliced(c.limit, std::string(c.command) + " --rate " + c.rate + " -d 2");
    if (r.Exit == 77) GTEST_SKIP() << r.Out;
    ASSERT_EQ(r.Exit, 0) << r.Out;
    double loss = result(r.Out, "loss");
    ASSERT_GE(loss, 0) << r.Out;
    EXPECT_LE(loss, c.maxLoss) << r.Out;
  }
}

// A server stopped for a while in the middle of a download: its stream catches up on a few
// milliseconds of the stall, never in one burst of all of it, and gives up the rest of the
// schedule without skipping a datagram; the client says how far the stream fell behind.
TEST(Policed, AStalledStreamGivesUpScheduleAndTheClientSaysHowMuch) {
  using namespace std::chrono_literals;
  e2e::RunningServer server;
  const std::string argv = std::string(UDPCLIENT_BIN) + " download 127.0.0.1 --tcp-port " +
                           std::to_string(server.tcpPort) + " --udp-port " +
                           std::to_string(server.udpPort) +
                           " --rate 10M --size 1200 -d 3 -i 0.1 --json-lines 2>&1";
  FILE* p = popen(argv.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[8192];
  // The stall comes once the stream is seen to flow.
  bool flowing = false;
  while (!flowing && fgets(line, sizeof line, p)) {
    out += line;
    flowing = std::regex_search(line, std::regex("\"received\": *[1-9]"));
  }
  ASSERT_TRUE(flowing) << out;
  server.server.signal(SIGSTOP);
  std::this_thread::sleep_for(500ms);
  server.server.signal(SIGCONT);
  while (fgets(line, sizeof line, p)) out += line;
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(result(out, "lost"), 0) << out;
  // Behind by the stall less the few milliseconds caught up; more under a slow machine.
  double behind = result(out, "behind_ns");
  EXPECT_GE(behind, 400e6) << out;
  EXPECT_LE(behind, 3e9) << out;
  EXPECT_NE(out.find("the stream ended"), std::string::npos) << out;
}

}  // namespace
