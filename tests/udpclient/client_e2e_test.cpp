// The udpclient program against the real udpserver on free loopback ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "protocol/protocol.hpp"
#include "udpclient/protocol.hpp"

namespace {

using namespace std::chrono_literals;

using ClientRun = e2e::ProgramRun;

// Runs udpclient with the arguments; kills it (and fails) if it outlives the limit, since
// the client must never hang. With withoutNetAdmin the client runs without the capability
// that lets it force a receive buffer beyond the system's maximum.
ClientRun runClient(std::vector<std::string> args, std::chrono::seconds limit = 20s,
                    bool withoutNetAdmin = false, const std::string& program = UDPCLIENT_BIN) {
  args.insert(args.begin(), program);
  auto dropNetAdmin = [] { prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0); };
  ClientRun r = e2e::runProgram(args, limit, withoutNetAdmin ? +dropNetAdmin : nullptr);
  if (r.TimedOut) ADD_FAILURE() << "udpclient still running after " << limit.count() << " s";
  return r;
}

// A number from the client's JSON: the first member of that name at or after `after`
// (by default in the results, past the parameters).
double jsonNumber(const std::string& json, const std::string& key,
                  const std::string& after = "\"results\":") {
  size_t from = json.find(after);
  if (from == std::string::npos) {
    ADD_FAILURE() << "no " << after << " in " << json;
    return -1;
  }
  std::smatch m;
  std::regex re("\"" + key + "\":(-?[0-9.eE+-]+)");
  std::string rest = json.substr(from);
  if (!std::regex_search(rest, m, re)) {
    ADD_FAILURE() << "no " << key << " in " << json;
    return -1;
  }
  return std::stod(m[1]);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// One server for the suite, with a limit that admits the modest test rates and refuses 10M.
class ClientE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new e2e::RunningServer({"-bwlimit", "2000000"}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  std::vector<std::string> ports() const {
    return {"--tcp-port", std::to_string(server_->tcpPort), "--udp-port",
            std::to_string(server_->udpPort)};
  }
  std::vector<std::string> with(std::vector<std::string> head,
                                std::vector<std::string> tail = {}) const {
    auto p = ports();
    head.insert(head.end(), p.begin(), p.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }
  std::string tempPath(const char* name) const {
    return testing::TempDir() + "udpclient_" + std::to_string(getpid()) + "_" + name;
  }
  static e2e::RunningServer* server_;
};

e2e::RunningServer* ClientE2E::server_ = nullptr;

TEST_F(ClientE2E, Version) {
  ClientRun r = runClient({"version", "127.0.0.1", "--tcp-port", std::to_string(server_->tcpPort)});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "protocol version 2\n");
  r = runClient({"version", "127.0.0.1", "--json", "--tcp-port", std::to_string(server_->tcpPort)});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(jsonNumber(r.Out, "protocol_version"), 2);
}

// 1 Mbit/s of 1200-byte datagrams: a pause of 9.6 ms, 105 datagrams in a second.
TEST_F(ClientE2E, UploadRecordsEveryDatagram) {
  std::string csv = tempPath("upload.csv");
  ClientRun r =
      runClient(with({"upload", "127.0.0.1"}, {"--rate", "1M", "--size", "1200", "--duration", "1",
                                               "--json", "--csv", csv}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(jsonNumber(r.Out, "pause_ns"), 9600000);
  EXPECT_EQ(jsonNumber(r.Out, "sent"), 105);
  EXPECT_EQ(jsonNumber(r.Out, "received"), 105);
  EXPECT_EQ(jsonNumber(r.Out, "lost"), 0);
  EXPECT_EQ(jsonNumber(r.Out, "duplicates"), 0);
  double rate = jsonNumber(r.Out, "rate_bps");
  EXPECT_GT(rate, 0.8e6);
  EXPECT_LT(rate, 1.25e6);
  EXPECT_EQ(lineCount(csv), 106u);
  std::remove(csv.c_str());
}

TEST_F(ClientE2E, UploadHumanSummary) {
  ClientRun r = runClient(with({"upload", "127.0.0.1"}, {"--rate", "100k", "--count", "5"}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("recorded     5: 0 lost (0.00 %), 0 duplicates, 0 reordered"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("delay var    median "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("above the fastest datagram (up, client to server)"), std::string::npos)
      << r.Out;
}

// A single datagram has no rate, jitter or delay variation: the report says so instead of
// "0.00 bit/s" and "0.00 ns", and JSON has null for them.
TEST_F(ClientE2E, SingleDatagramIsTooLittleToMeasure) {
  for (const char* sub : {"upload", "download", "echo"}) {
    ClientRun r = runClient(with({sub, "127.0.0.1"}, {"-c", "1"}));
    ASSERT_EQ(r.Exit, 0) << sub << ": " << r.Err;
    EXPECT_NE(r.Out.find("jitter       too little to measure"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("0.00 ns"), std::string::npos) << r.Out;
    // Not a live line over no time: none for so short a test, or one that lasted.
    EXPECT_EQ(r.Out.find("[  0.00-  0.00 s]"), std::string::npos) << r.Out;
    if (std::string(sub) != "echo") {
      EXPECT_TRUE(std::regex_search(r.Out, std::regex("\nrate +too little to measure|"
                                                      "\nserver rate  too little to measure")))
          << r.Out;
      EXPECT_NE(r.Out.find("delay var    too little to measure"), std::string::npos) << r.Out;
    }
    r = runClient(with({sub, "127.0.0.1"}, {"-c", "1", "-j"}));
    ASSERT_EQ(r.Exit, 0) << sub << ": " << r.Err;
    EXPECT_NE(r.Out.find("\"jitter_ns\":null"), std::string::npos) << r.Out;
    if (std::string(sub) != "echo") {
      EXPECT_NE(r.Out.find("\"rate_bps\":null"), std::string::npos) << r.Out;
      EXPECT_NE(r.Out.find("\"delay_var_median_ns\":null"), std::string::npos) << r.Out;
    }
  }
}

// The parameters say what ran, not what the options would have meant without --count.
TEST_F(ClientE2E, ParametersSayWhatRan) {
  ClientRun r = runClient(with({"echo", "127.0.0.1"}, {"-c", "50", "--spacing", "0.002", "-j"}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(jsonNumber(r.Out, "count", "\"parameters\":"), 50);
  EXPECT_DOUBLE_EQ(jsonNumber(r.Out, "duration_s", "\"parameters\":"), 0.1);
  r = runClient(with({"upload", "127.0.0.1"}, {"-r", "1M", "-d", "0.5", "-j"}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // 53 datagrams 9.6 ms apart.
  EXPECT_EQ(jsonNumber(r.Out, "count", "\"parameters\":"), 53);
  EXPECT_NEAR(jsonNumber(r.Out, "duration_s", "\"parameters\":"), 52 * 0.0096, 1e-9);
}

// Someone who can send from the client's address adds DATA to its session (the IDs are
// handed out in order): the report says the results were tampered with and exits with a
// status of its own instead of a rate the path never carried.
TEST_F(ClientE2E, UploadWithForgedRecordsIsReportedAsTampered) {
  const uint32_t before = e2e::openSession(server_->tcpPort, 50, 10, 1200, 1000);
  std::atomic<bool> done{false};
  std::thread forger([&] {
    e2e::UdpClient u;
    // The client's session is the next one; a few more in case another was opened between.
    for (int round = 0; round < 400 && !done; ++round) {
      for (uint32_t id = before + 1; id <= before + 3; ++id) {
        u.sendTo("127.0.0.1", server_->udpPort,
                 e2e::le32s({52, id, 1'000'000 + static_cast<uint32_t>(round)}));
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  ClientRun r = runClient(with({"upload", "127.0.0.1"}, {"-r", "1M", "-d", "1", "-j"}));
  done = true;
  forger.join();
  EXPECT_EQ(r.Exit, 5) << r.Err;
  EXPECT_NE(r.Err.find("the results were tampered with"), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("\"tampered\":true"), std::string::npos) << r.Out;
  // An honest run says so too.
  r = runClient(with({"upload", "127.0.0.1"}, {"-r", "1M", "-d", "0.3", "-j"}));
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("\"tampered\":false"), std::string::npos) << r.Out;
}

// The upload's intervals, after the server's records are in: what arrived of what was sent
// in each, adding up to the summary.
TEST_F(ClientE2E, UploadIntervalsReceived) {
  ClientRun r =
      runClient(with({"upload", "127.0.0.1"}, {"-r", "1M", "-d", "1.2", "-i", "0.25", "-j"}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  size_t at = r.Out.find("\"intervals_received\":[");
  ASSERT_NE(at, std::string::npos) << r.Out;
  std::string list = r.Out.substr(at, r.Out.find(']', at) - at);
  std::regex row(R"re("sent":([0-9]+),"received":([0-9]+),"lost":([0-9]+))re");
  size_t rows = 0, sent = 0, received = 0;
  for (std::sregex_iterator it(list.begin(), list.end(), row), end; it != end; ++it) {
    ++rows;
    sent += std::stoul((*it)[1]);
    received += std::stoul((*it)[2]);
    EXPECT_EQ(std::stoul((*it)[1]), std::stoul((*it)[2]) + std::stoul((*it)[3]));
  }
  EXPECT_GE(rows, 4u) << list;
  EXPECT_EQ(sent, jsonNumber(r.Out, "sent"));
  EXPECT_EQ(received, jsonNumber(r.Out, "received"));
}

// A server that stops in the middle of a test is not blamed on --udp-port, and what was
// measured before the failure stays in the document.
TEST_F(ClientE2E, ServerStoppedMidTest) {
  e2e::RunningServer own;
  ClientRun r;
  std::thread client([&] {
    r = runClient(
        {"echo", "127.0.0.1", "-u", std::to_string(own.udpPort), "-c", "300", "-i", "0.2", "-j"});
  });
  std::this_thread::sleep_for(1s);
  own.server.signal(SIGKILL);
  client.join();
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_NE(r.Err.find("in the middle of the test: the server stopped"), std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Err.find("--udp-port"), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("\"intervals\":[{\"start_s\":0,"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\"error\":{\"status\":1"), std::string::npos) << r.Out;
}

TEST_F(ClientE2E, DownloadReceivesEveryDatagramAtRate) {
  std::string csv = tempPath("download.csv");
  ClientRun r =
      runClient(with({"download", "127.0.0.1"}, {"--rate", "1M", "--size", "1200", "--duration",
                                                 "1", "--json", "--csv", csv}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // The server does not say what it sent: what was asked, and what the IDs show it sent.
  EXPECT_EQ(jsonNumber(r.Out, "requested"), 105);
  EXPECT_EQ(jsonNumber(r.Out, "sent_at_least"), 105);
  EXPECT_EQ(r.Out.find("\"sent\":", r.Out.find("\"results\":")), std::string::npos) << r.Out;
  EXPECT_EQ(jsonNumber(r.Out, "received"), 105);
  EXPECT_EQ(jsonNumber(r.Out, "lost"), 0);
  EXPECT_EQ(jsonNumber(r.Out, "stray"), 0);
  // The delay above the least late datagram, against the schedule.
  EXPECT_GE(jsonNumber(r.Out, "delay_var_median_ns"), 0);
  EXPECT_LE(jsonNumber(r.Out, "delay_var_median_ns"), jsonNumber(r.Out, "delay_var_p99_ns"));
  EXPECT_LE(jsonNumber(r.Out, "delay_var_p99_ns"), jsonNumber(r.Out, "delay_var_max_ns"));
  double ratio = jsonNumber(r.Out, "rate_ratio");
  EXPECT_GT(ratio, 0.8);
  EXPECT_LT(ratio, 1.25);
  // The schedule column is anchored at the datagram furthest ahead: none arrives before its
  // slot, and one arrives exactly in it.
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "index,schedule_ns,arrival_ns");
  size_t rows = 0;
  int64_t leastLate = INT64_MAX;
  while (std::getline(in, line)) {
    ++rows;
    long long index, schedule, arrival;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld,%lld", &index, &schedule, &arrival), 3) << line;
    EXPECT_GE(arrival, schedule) << line;
    leastLate = std::min<int64_t>(leastLate, arrival - schedule);
  }
  EXPECT_EQ(rows, 105u);
  EXPECT_EQ(leastLate, 0);
  std::remove(csv.c_str());
}

TEST_F(ClientE2E, Echo) {
  ClientRun r = runClient({"echo", "127.0.0.1", "--udp-port", std::to_string(server_->udpPort),
                           "--count", "20", "--spacing", "0.005", "--json"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(jsonNumber(r.Out, "received"), 20);
  EXPECT_EQ(jsonNumber(r.Out, "lost"), 0);
  EXPECT_GT(jsonNumber(r.Out, "rtt_min_ns"), 0);
  EXPECT_LE(jsonNumber(r.Out, "rtt_median_ns"), jsonNumber(r.Out, "rtt_max_ns"));
}

TEST_F(ClientE2E, ExportOfUnknownSessionIsSessionGone) {
  ServerAddress server;
  server.TcpPort = server_->tcpPort;
  ASSERT_TRUE(resolveServer("127.0.0.1", server).ok());
  std::vector<Arrival> records;
  Status st = exportRecords(server, 4000000000u, records);
  EXPECT_EQ(st.Kind, Fault::SessionGone);
  EXPECT_NE(st.Text.find("Session ID not found"), std::string::npos) << st.Text;
}

// Every way a run can fail: one line on standard error and the exit status for it.
TEST_F(ClientE2E, Failures) {
  uint16_t closed = e2e::freePort();
  // A listener that never accepts: connect succeeds, the reply never comes.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silentPort = std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    int Exit;
    std::string Message;
  };
  const std::string c = std::to_string(closed);
  const std::vector<Case> cases = {
      {"Unreachable",
       {"upload", "127.0.0.1", "--tcp-port", c, "--count", "3"},
       1,
       "udpclient: cannot connect to 127.0.0.1:" + c + ": "},
      {"UnreachableVersion", {"version", "127.0.0.1", "--tcp-port", c}, 1, "cannot connect"},
      {"NoReply",
       {"version", "127.0.0.1", "--tcp-port", silentPort, "--timeout", "0.5"},
       1,
       "no complete reply from 127.0.0.1:" + silentPort},
      // The system reports the closed port at once; the client says so instead of waiting
      // out its time or reporting total loss.
      {"NoEcho",
       {"echo", "127.0.0.1", "--udp-port", c, "--count", "3", "--timeout", "0.5"},
       1,
       "127.0.0.1:" + c +
           " unreachable (port unreachable): nothing listens there; check "
           "--udp-port or the firewall"},
      {"UploadToClosedPort",
       {"upload", "127.0.0.1", "-p", std::to_string(server_->tcpPort), "-u", c, "-r", "1M", "-c",
        "50"},
       1,
       "check --udp-port or the firewall"},
      {"DownloadToClosedPort",
       {"download", "127.0.0.1", "-p", std::to_string(server_->tcpPort), "-u", c, "-c", "5"},
       1,
       "check --udp-port or the firewall"},
      {"LoadedToClosedPort",
       {"loaded", "127.0.0.1", "-p", std::to_string(server_->tcpPort), "-u", c, "-r", "100k"},
       1,
       "check --udp-port or the firewall"},
      {"UploadRefused", with({"upload", "127.0.0.1"}, {"--rate", "10M"}), 3,
       "Server too busy; the requested rate (10.0 Mbit/s) is probably above the server's "
       "bandwidth limit"},
      {"DownloadRefused", with({"download", "127.0.0.1"}, {"--rate", "2000001"}), 3,
       "Server too busy; the requested rate (2.00 Mbit/s) is probably above"},
      // The server records and echoes at most 1500 bytes of a datagram.
      {"UploadTooLarge",
       {"upload", "127.0.0.1", "--size", "9000"},
       2,
       "--size 9000 is above 1500 bytes, the most of a datagram the server records"},
      {"EchoTooLarge",
       {"echo", "127.0.0.1", "--size", "2000"},
       2,
       "--size 2000 is above 1500 bytes, the most of a datagram the server echoes back"},
      {"LoadedTooLarge", {"loaded", "127.0.0.1", "--size", "1501"}, 2, "above 1500 bytes"},
      {"CountZero", {"upload", "127.0.0.1", "--count", "0"}, 2, "--count must be from 1"},
      {"EchoCountZero", {"echo", "127.0.0.1", "-c", "0"}, 2, "--count must be from 1"},
      {"TimeoutZero",
       {"version", "127.0.0.1", "--timeout", "0"},
       2,
       "--timeout must be from 0.001 to 3600 seconds"},
      {"TimeoutHuge",
       {"echo", "127.0.0.1", "--timeout", "1e300"},
       2,
       "--timeout must be from 0.001 to 3600 seconds"},
      {"PortTwice", {"version", "127.0.0.1:7000", "--tcp-port", "7001"}, 2, "given twice"},
      {"BadPort", {"version", "127.0.0.1:70000"}, 2, "not a port: 70000"},
      {"LoadedUploadOutlivesSession", {"loaded", "127.0.0.1", "-d", "9"}, 2, "within 8 s"},
      {"UploadOutlivesSession",
       {"upload", "127.0.0.1", "--rate", "1M", "--duration", "9"},
       2,
       "10 s"},
      {"BadRate", {"upload", "127.0.0.1", "--rate", "10X"}, 2, "not a rate"},
      {"RateBeyondRequestField", {"download", "127.0.0.1", "--rate", "5G"}, 2, "--rate"},
      {"SizeTooSmall", {"upload", "127.0.0.1", "--size", "11"}, 2, "--size"},
      {"SizeZero", {"upload", "127.0.0.1", "-s", "0"}, 2, "--size must be from 12 to 1500 bytes"},
      {"DurationZero",
       {"echo", "127.0.0.1", "-d", "0"},
       2,
       "--duration must be from 0.001 to 86400 seconds"},
      {"UnknownSubcommand", {"foo", "127.0.0.1"}, 2, "unknown subcommand foo: use upload, "},
      // Checked before the test, not after it has run.
      {"PlotUnwritable", with({"upload", "127.0.0.1"}, {"-d", "5", "--plot", "/nonexistent/x.svg"}),
       2, "cannot write /nonexistent/x.svg: No such file or directory"},
      {"NoHost", {"upload"}, 2, "host"},
  };
  for (const auto& k : cases) {
    auto begun = e2e::Clock::now();
    ClientRun r = runClient(k.Args);
    if (k.Exit == 2) {
      EXPECT_LT(r.End - begun, 2s) << k.Name << ": a test ran";
    }
    EXPECT_EQ(r.Exit, k.Exit) << k.Name << ": " << r.Err;
    EXPECT_NE(r.Err.find(k.Message), std::string::npos) << k.Name << ": " << r.Err;
    // At most the line that announces the test, printed before it started; no results.
    EXPECT_LE(linesOf(r.Out).size(), 1u) << k.Name << ": " << r.Out;
    if (k.Name != "NoHost") {
      // One line, besides a warning about this machine's receive buffer.
      size_t lines = 0;
      for (const std::string& line : linesOf(r.Err)) {
        if (line.rfind("udpclient: warning:", 0) != 0) ++lines;
      }
      EXPECT_EQ(lines, 1u) << k.Name << ": " << r.Err;
    }
  }
  close(silent);
}

}  // namespace

namespace {

// Every subcommand takes every option (those that do not concern it change nothing), in
// long and short form, so that one alias drives them all; the host may carry the port.
TEST_F(ClientE2E, EveryOptionOnEverySubcommand) {
  std::string tcp = std::to_string(server_->tcpPort), udp = std::to_string(server_->udpPort);
  std::string csv = tempPath("every.csv");
  const std::vector<std::string> longForm = {
      "--tcp-port", tcp,       "--udp-port", udp,          "--rate", "200k",      "--size",
      "100",        "--count", "4",          "--duration", "0.5",    "--spacing", "0.01",
      "--interval", "0",       "--timeout",  "2",          "--json", "--csv",     csv};
  const std::vector<std::string> shortForm = {"-p",  tcp,  "-u", udp,     "-r",  "200k", "-s",
                                              "100", "-c", "4",  "-d",    "0.5", "-i",   "0",
                                              "-w",  "2",  "-j", "--csv", csv};
  for (const char* sub : {"version", "echo", "upload", "download"}) {
    for (const auto* form : {&longForm, &shortForm}) {
      std::vector<std::string> args = {sub, "127.0.0.1"};
      args.insert(args.end(), form->begin(), form->end());
      ClientRun r = runClient(args);
      EXPECT_EQ(r.Exit, 0) << sub << ": " << r.Err;
      EXPECT_EQ(r.Out.rfind("{\"version\":\"", 0), 0u) << sub << ": " << r.Out;
      EXPECT_NE(r.Out.find("\"results\":"), std::string::npos) << sub << ": " << r.Out;
    }
  }
  std::remove(csv.c_str());
  // The control port with the host, the measurement port on its own.
  ClientRun r = runClient({"echo", "127.0.0.1:" + tcp, "-u", udp, "-c", "3", "-i", "0"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  r = runClient({"version", "127.0.0.1:" + tcp});
  EXPECT_EQ(r.Out, "protocol version 2\n") << r.Err;
  // IPv6 in brackets, where this machine has a loopback for it.
  int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  bool haveV6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&six), sizeof six) == 0;
  if (probe >= 0) close(probe);
  if (haveV6) {
    r = runClient({"version", "[::1]:" + tcp});
    EXPECT_EQ(r.Out, "protocol version 2\n") << r.Err;
  }
  r = runClient({"--version"});
  EXPECT_EQ(r.Exit, 0);
  EXPECT_EQ(r.Out, "udpclient 1.1.0 (protocol 2)\n");
}

// With --json a failure is still one document, with the error in it.
TEST_F(ClientE2E, JsonFailureIsADocument) {
  uint16_t closed = e2e::freePort();
  ClientRun r = runClient({"version", "127.0.0.1", "-p", std::to_string(closed), "--json"});
  EXPECT_EQ(r.Exit, 1);
  std::vector<std::string> lines = linesOf(r.Out);
  ASSERT_EQ(lines.size(), 1u) << r.Out;
  EXPECT_EQ(lines[0].rfind("{\"version\":\"1.1.0\",\"time\":\"20", 0), 0u) << r.Out;
  EXPECT_NE(lines[0].find("\"test\":\"version\",\"parameters\":{\"host\":\"127.0.0.1\""),
            std::string::npos)
      << r.Out;
  EXPECT_NE(lines[0].find("\"error\":{\"status\":1,\"message\":\"cannot connect to 127.0.0.1:"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(lines[0].find("\"results\""), std::string::npos) << r.Out;
  r = runClient({"upload", "127.0.0.1", "--size", "9000", "--json-lines"});
  EXPECT_EQ(r.Exit, 2);
  EXPECT_EQ(r.Out.rfind("{\"type\":\"error\",\"version\":", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("\"status\":2"), std::string::npos) << r.Out;
  // Even a command line that cannot be read.
  r = runClient({"echo", "--json", "--no-such-option"});
  EXPECT_EQ(r.Exit, 2);
  ASSERT_EQ(linesOf(r.Out).size(), 1u) << r.Out;
  EXPECT_NE(r.Out.find("\"test\":\"echo\""), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\"error\":{\"status\":2,\"message\":\""), std::string::npos) << r.Out;
}

// Each interval is a line of its own as it ends, and the intervals add up to the summary;
// the first one reaches a pipe long before the test ends.
TEST_F(ClientE2E, JsonLinesFollowTheTest) {
  ClientRun r =
      runClient(with({"download", "127.0.0.1"}, {"--rate", "1M", "--size", "1200", "--duration",
                                                 "2", "--interval", "0.25", "--json-lines"}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  std::vector<std::string> lines = linesOf(r.Out);
  ASSERT_GE(lines.size(), 6u) << r.Out;
  double received = 0, previousEnd = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("{\"type\":\"interval\",\"test\":\"download\",\"start_s\":", 0), 0u)
        << lines[i];
    EXPECT_NEAR(jsonNumber(lines[i], "start_s", "{"), previousEnd, 1e-9) << lines[i];
    previousEnd = jsonNumber(lines[i], "end_s", "{");
    received += jsonNumber(lines[i], "received", "{");
    EXPECT_GE(jsonNumber(lines[i], "loss_so_far", "{"), 0) << lines[i];
  }
  EXPECT_EQ(lines.back().rfind("{\"type\":\"summary\",\"version\":", 0), 0u) << lines.back();
  EXPECT_EQ(received, jsonNumber(lines.back(), "received"));
  EXPECT_EQ(jsonNumber(lines.back(), "received"), 209);
  EXPECT_GT(r.End - r.FirstOut, 1s) << "the first interval came only at the end";
}

// Text: the announcement and live lines as the test runs, then the summary.
TEST_F(ClientE2E, LiveLines) {
  ClientRun r =
      runClient(with({"echo", "127.0.0.1"}, {"-c", "60", "--spacing", "0.01", "-i", "0.2"}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  std::vector<std::string> lines = linesOf(r.Out);
  ASSERT_GE(lines.size(), 5u) << r.Out;
  EXPECT_EQ(lines[0].rfind("echo to 127.0.0.1:", 0), 0u) << r.Out;
  std::regex live(
      R"(\[ *[0-9.]+- *[0-9.]+ s\]  replies [0-9]+  rtt median .*, p99 .*  jitter .*  loss so far [0-9.]+ %)");
  size_t liveLines = 0, replies = 0;
  for (const std::string& line : lines) {
    if (!std::regex_match(line, live)) continue;
    ++liveLines;
    replies += std::stoul(line.substr(line.find("replies ") + 8));
  }
  EXPECT_GE(liveLines, 3u) << r.Out;
  EXPECT_EQ(replies, 60u) << r.Out;
  EXPECT_NE(r.Out.find("replies      60: 0 lost (0.00 %)"), std::string::npos) << r.Out;
}

// A download whose first datagram is far away says so before the wait.
TEST_F(ClientE2E, FarFirstDatagramNotice) {
  // 1200 bytes at 8 kbit/s: one datagram every 1.2 s.
  ClientRun r = runClient(with({"download", "127.0.0.1"}, {"--rate", "8k", "--count", "1"}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Err.find("it is due in 1.20 s, and the test takes about 1.20 s"), std::string::npos)
      << r.Err;
  r = runClient(with({"download", "127.0.0.1"}, {"--rate", "1M", "--count", "3"}));
  EXPECT_EQ(r.Err.find("due in"), std::string::npos) << r.Err;
}

// Without the right to force it past the system's maximum, the download's receive buffer
// ends up smaller than asked; the user hears of it and how to allow it.
TEST_F(ClientE2E, SmallReceiveBufferWarns) {
  std::ifstream max("/proc/sys/net/core/rmem_max");
  long rmemMax = 0;
  max >> rmemMax;
  if (rmemMax >= (32 << 20)) GTEST_SKIP() << "this system allows the whole buffer to anyone";
  ClientRun r =
      runClient(with({"download", "127.0.0.1"}, {"--rate", "1M", "--count", "3"}), 20s, true);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Err.find("udpclient: warning: the receive buffer is "), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("not the 32768 KiB asked for"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("sysctl -w net.core.rmem_max=33554432"), std::string::npos) << r.Err;
}

// The four phases, each with its probes and its load, against the idle phase.
TEST_F(ClientE2E, Loaded) {
  ClientRun r = runClient(
      with({"loaded", "127.0.0.1"}, {"--rate", "500k", "--duration", "0.6", "--json"}), 30s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  std::regex phase(R"re(\{"phase":"([a-z]+)")re");
  std::string results = r.Out.substr(r.Out.find("\"results\":"));
  std::vector<std::string> inResults;
  for (std::sregex_iterator it(results.begin(), results.end(), phase), end; it != end; ++it) {
    inResults.push_back((*it)[1]);
  }
  EXPECT_EQ(inResults, (std::vector<std::string>{"idle", "download", "upload", "both"})) << r.Out;
  for (const char* name : {"idle", "download", "upload", "both"}) {
    std::string at = std::string("{\"phase\":\"") + name + "\"";
    EXPECT_GT(jsonNumber(results, "probes_received", at), 30) << name;
    EXPECT_GT(jsonNumber(results, "rtt_median_ns", at), 0) << name;
    EXPECT_LE(jsonNumber(results, "rtt_median_ns", at), jsonNumber(results, "rtt_p99_ns", at));
  }
  EXPECT_EQ(jsonNumber(results, "increase_median_ns", "\"idle\""), 0);
  EXPECT_EQ(jsonNumber(results, "ratio_median", "\"idle\""), 1);
  // 1200-byte datagrams at 500 kbit/s for 0.6 s: 32 each way.
  EXPECT_EQ(jsonNumber(results, "requested", "\"download\":"), 32);
  // Each load's direction has its delay variation.
  EXPECT_GE(jsonNumber(results, "delay_var_p99_ns", "\"download\":"), 0);
  EXPECT_GE(jsonNumber(results, "delay_var_p99_ns", "\"upload\":"), 0);
  EXPECT_EQ(jsonNumber(results, "received", "\"download\":"), 32);
  EXPECT_EQ(jsonNumber(results, "received", "\"phase\":\"upload\""), 32);
  EXPECT_EQ(jsonNumber(results, "received", "\"phase\":\"both\","), 32);
  EXPECT_EQ(results.find("\"upload\":", results.find("\"phase\":\"download\"")),
            results.find("\"upload\":", results.find("\"phase\":\"upload\"")))
      << "the download phase carries no upload";
}

// The live intervals of the loaded test tile it, phase after phase, with no gap while a
// phase's load finishes; --csv writes one row per probe, with its phase.
TEST_F(ClientE2E, LoadedIntervalsTileAndCsv) {
  std::string csv = tempPath("loaded.csv");
  ClientRun r = runClient(
      with({"loaded", "127.0.0.1"},
           {"--rate", "500k", "--duration", "0.4", "-i", "0.25", "--json-lines", "--csv", csv}),
      30s);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  std::vector<std::string> lines = linesOf(r.Out);
  ASSERT_GE(lines.size(), 9u) << r.Out;
  double previousEnd = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_NEAR(jsonNumber(lines[i], "start_s", "{"), previousEnd, 1e-6) << lines[i];
    double end = jsonNumber(lines[i], "end_s", "{");
    EXPECT_GT(end, jsonNumber(lines[i], "start_s", "{")) << lines[i];
    previousEnd = end;
  }
  std::string results = lines.back().substr(lines.back().find("\"results\":"));
  EXPECT_NEAR(jsonNumber(results, "end_s", "{\"phase\":\"both\""), previousEnd, 1e-6);
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "phase,index,send_ns,arrival_ns");
  std::map<std::string, size_t> rows;
  while (std::getline(in, line)) ++rows[line.substr(0, line.find(','))];
  EXPECT_EQ(rows, (std::map<std::string, size_t>{
                      {"idle", 40}, {"download", 40}, {"upload", 40}, {"both", 40}}));
  std::remove(csv.c_str());
}

}  // namespace

namespace {

// A panel of the client's SVG, with its drawn series mapped back to the data's units.
struct DrawnPanel {
  std::string Title;
  std::map<std::string, std::vector<std::pair<double, double>>> Series;
};

double attribute(const std::string& tag, const std::string& name) {
  std::smatch m;
  std::regex re(" " + name + "=\"([^\"]+)\"");
  if (!std::regex_search(tag, m, re)) {
    ADD_FAILURE() << "no " << name << " in " << tag;
    return 0;
  }
  return std::stod(m[1]);
}

std::vector<DrawnPanel> drawnPanels(const std::string& svg) {
  std::vector<DrawnPanel> out;
  std::regex group(R"re(<g class="panel" data-title="([^"]*)"[^>]*>)re");
  std::regex series(R"re(data-series="([^"]+)" (?:data-points|points)="([^"]*)")re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), group), end; it != end; ++it) {
    std::string tag = (*it)[0];
    size_t from = static_cast<size_t>(it->position()), to = svg.find("</g>", from);
    std::string body = svg.substr(from, to - from);
    double x0 = attribute(tag, "data-x0"), x1 = attribute(tag, "data-x1");
    double y0 = attribute(tag, "data-y0"), y1 = attribute(tag, "data-y1");
    double left = attribute(tag, "data-left"), right = attribute(tag, "data-right");
    double top = attribute(tag, "data-top"), bottom = attribute(tag, "data-bottom");
    DrawnPanel panel{(*it)[1], {}};
    for (std::sregex_iterator s(body.begin(), body.end(), series); s != end; ++s) {
      std::istringstream points((*s)[2]);
      double px, py;
      char comma;
      while (points >> px >> comma >> py) {
        panel.Series[(*s)[1]].push_back({x0 + (px - left) / (right - left) * (x1 - x0),
                                         y0 + (bottom - py) / (bottom - top) * (y1 - y0)});
      }
    }
    out.push_back(panel);
  }
  return out;
}

// Rows of the client's CSV: index, send or schedule time, arrival time (-1 for none).
std::vector<std::array<int64_t, 3>> csvRows(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<std::array<int64_t, 3>> rows;
  while (std::getline(in, line)) {
    long long i = 0, t = 0, a = -1;
    int n = std::sscanf(line.c_str(), "%lld,%lld,%lld", &i, &t, &a);
    if (n >= 2) rows.push_back({i, t, n == 3 ? a : -1});
  }
  return rows;
}

// What the plots draw is what was measured: each echo's RTT at its send time, and each
// downloaded datagram's lateness against its slot of the schedule, as the CSV has them.
TEST_F(ClientE2E, PlotsDrawTheMeasuredData) {
  std::string csv = tempPath("plot.csv"), svg = tempPath("plot.svg");
  ClientRun r = runClient(
      with({"echo", "127.0.0.1"}, {"-c", "40", "--spacing", "0.005", "--csv", csv, "--plot", svg}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  std::ifstream in(svg);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_NE(text.find("</svg>"), std::string::npos);
  std::vector<DrawnPanel> panels = drawnPanels(text);
  ASSERT_EQ(panels.size(), 1u) << text.substr(0, 2000);
  const auto& rtt = panels[0].Series["rtt"];
  auto rows = csvRows(csv);
  ASSERT_EQ(rows.size(), 40u);
  std::vector<std::pair<double, double>> expected;
  for (const auto& row : rows) {
    if (row[2] < 0) continue;
    expected.push_back({static_cast<double>(row[1] - rows[0][1]) / 1e9,
                        static_cast<double>(row[2] - row[1]) / 1e6});
  }
  ASSERT_EQ(rtt.size(), expected.size());
  double xTolerance = 0.01 * 0.2 / 600 + 1e-6, yTolerance = 0.002;
  for (size_t i = 0; i < rtt.size(); ++i) {
    EXPECT_NEAR(rtt[i].first, expected[i].first, xTolerance) << i;
    EXPECT_NEAR(rtt[i].second, expected[i].second, yTolerance + expected[i].second * 0.001) << i;
  }

  r = runClient(
      with({"download", "127.0.0.1"}, {"-r", "1M", "-c", "60", "--csv", csv, "--plot", svg}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  in = std::ifstream(svg);
  text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  panels = drawnPanels(text);
  ASSERT_EQ(panels.size(), 2u);
  auto late = panels[1].Series["arrival after its slot"];
  rows = csvRows(csv);
  expected.clear();
  for (const auto& row : rows) {
    if (row[2] < 0) continue;
    expected.push_back({static_cast<double>(row[1] - rows[0][1]) / 1e9,
                        static_cast<double>(row[2] - row[1]) / 1e6});
  }
  std::sort(late.begin(), late.end());
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(late.size(), expected.size());
  for (size_t i = 0; i < late.size(); ++i) {
    EXPECT_NEAR(late[i].first, expected[i].first, 1e-3) << i;
    EXPECT_NEAR(late[i].second, expected[i].second, 0.01 + expected[i].second * 0.001) << i;
  }
  // The rate panel shows the stream near its rate, the last bin too (no spike from a short
  // bin or from arrivals piled into it).
  const auto& rate = panels[0].Series["received"];
  ASSERT_FALSE(rate.empty());
  for (const auto& [t, mbps] : rate) EXPECT_LT(mbps, 1.3) << t;

  // The upload's sent and received rates alike.
  r = runClient(with({"upload", "127.0.0.1"}, {"-r", "1M", "-c", "60", "--plot", svg}));
  ASSERT_EQ(r.Exit, 0) << r.Err;
  in = std::ifstream(svg);
  text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  panels = drawnPanels(text);
  ASSERT_EQ(panels.size(), 2u);
  for (const char* name : {"sent", "server received"}) {
    ASSERT_FALSE(panels[0].Series[name].empty()) << name;
    for (const auto& [t, mbps] : panels[0].Series[name]) EXPECT_LT(mbps, 1.3) << name << " " << t;
  }
  std::remove(csv.c_str());
  std::remove(svg.c_str());
}

}  // namespace

namespace {

// A measurement port that takes datagrams and never answers (as behind a firewall that drops
// them): no report of loss, but a failure that names the likely cause.
TEST_F(ClientE2E, SilentMeasurementPort) {
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  std::string tcp = std::to_string(server_->tcpPort);
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {{"upload", "127.0.0.1", "-p", tcp, "-u", port, "-r", "1M", "-c", "20"},
       "the server recorded none of the 20 datagrams sent to 127.0.0.1:" + port +
           ": check --udp-port or the firewall"},
      {{"download", "127.0.0.1", "-p", tcp, "-u", port, "-c", "5", "-w", "0.5"},
       "no datagram arrived from 127.0.0.1:" + port},
      {{"echo", "127.0.0.1", "-u", port, "-c", "5", "-w", "0.5"},
       "no echo came back from 127.0.0.1:" + port},
  };
  for (const Case& c : cases) {
    ClientRun r = runClient(c.Args);
    EXPECT_EQ(r.Exit, 1) << c.Args[0] << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << c.Args[0] << ": " << r.Err;
    EXPECT_NE(r.Err.find("check --udp-port or the firewall"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out.find("lost"), std::string::npos) << c.Args[0] << ": " << r.Out;
  }
  close(silent);
}

}  // namespace

namespace {

// The path harness beside this file's folder: tests/path/pathns.
std::string pathns() {
  std::string here = __FILE__;
  here = here.substr(0, here.rfind('/'));
  return here.substr(0, here.rfind('/')) + "/path/pathns";
}

// On a 20 Mbit/s token bucket with a 30 ms queue, the delay variation of the direction that
// is loaded past the path's rate is its queue; an upload below the rate has none to speak
// of. One direction at a time, since both share the namespace's one queue. (A download's
// variation is against its schedule, so a server that a busy machine holds up shows in it
// too: no bound is set on an unloaded one here.)
TEST(ClientPath, DelayVariationShowsTheQueuedDirection) {
  ClientRun check = runClient({"--check"}, 20s, false, pathns());
  if (check.Exit == 77) GTEST_SKIP() << check.Err;
  ASSERT_EQ(check.Exit, 0) << check.Err;
  const std::string script =
      "\"$1\" >/dev/null & s=$!; "
      "for i in $(seq 50); do \"$2\" version 127.0.0.1 -w 0.2 >/dev/null 2>&1 && break; "
      "sleep 0.1; done; "
      "\"$2\" \"$3\" 127.0.0.1 -r \"$4\" -d 1 -i 0 -j; rc=$?; kill $s; exit $rc";
  struct Case {
    std::string Test, Rate;
    bool Queued;
  };
  const std::vector<Case> cases = {
      {"upload", "25M", true},
      {"upload", "10M", false},
      {"download", "25M", true},
  };
  for (const Case& c : cases) {
    ClientRun r =
        runClient({"--rate", "20mbit", "--burst", "32kb", "--latency", "30ms", "--", "bash", "-c",
                   script, "_", UDPSERVER_BIN, UDPCLIENT_BIN, c.Test, c.Rate},
                  60s, false, pathns());
    ASSERT_EQ(r.Exit, 0) << c.Test << " " << c.Rate << ": " << r.Err;
    double median = jsonNumber(r.Out, "delay_var_median_ns") / 1e6;
    if (c.Queued) {
      EXPECT_GT(median, 20) << c.Test << " " << c.Rate << ": " << r.Out;
    } else {
      EXPECT_LT(median, 10) << c.Test << " " << c.Rate << ": " << r.Out;
    }
  }
}

}  // namespace
