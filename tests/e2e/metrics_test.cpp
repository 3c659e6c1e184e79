// The metrics endpoint: what it answers, how it bounds its clients, and the real Prometheus
// tools reading it, with the shipped rules and dashboard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Returns the full path of a program found on PATH, or "".
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The status line, header and body of one HTTP exchange on a new connection.
struct HttpReply {
  std::string status;
  std::string header;
  std::string body;
  bool closed = false;
};

// Sends the request on a new connection; a refused connection gives an empty reply, and a
// failure unless refusals are expected (a server still starting).
HttpReply httpExchange(uint16_t port, std::string_view request, bool mayBeRefused = false) {
  TcpClient c("127.0.0.1", port);
  EXPECT_TRUE(mayBeRefused || c.connected());
  if (!c.connected()) return {};
  c.send(request);
  std::string all = c.readAll();
  HttpReply r;
  r.closed = c.sawEof();
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.header = all.substr(0, end + 2);
  r.status = all.substr(0, all.find("\r\n"));
  r.body = all.substr(end + 4);
  return r;
}

HttpReply httpGet(uint16_t port, const std::string& target) {
  return httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Returns the value of the sample with exactly this name and labels in an exposition.
std::optional<double> sampleValue(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// A server with the metrics endpoint on a free loopback port.
class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest()
      : metricsPort(freePort()), s({"-metrics", "127.0.0.1:" + std::to_string(metricsPort)}) {}

  // Opens an upload session and records `count` DATA datagrams in it.
  void upload(uint32_t count) {
    uint32_t id = openSession(s.tcpPort, 50, count, 100, 1000000);
    UdpClient u;
    for (uint32_t i = 0; i < count; ++i) {
      std::string d = le32s({52, id, i});
      d.resize(100, '\0');
      u.sendTo("127.0.0.1", s.udpPort, d);
    }
    // The receiver handles datagrams in order: the echo comes back after all of them.
    u.sendTo("127.0.0.1", s.udpPort, le32s({53, 0xfeed}));
    EXPECT_TRUE(u.receive(5s).has_value()) << "no echo";
  }

  // Opens a download session and receives its whole stream.
  void download(uint32_t count) {
    uint32_t id = openSession(s.tcpPort, 51, count, 100, 1000000);
    UdpClient u;
    u.sendTo("127.0.0.1", s.udpPort, le32s({56, id}));
    for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(u.receive(5s).has_value()) << i;
  }

  uint16_t metricsPort;
  RunningServer s;
};

TEST_F(MetricsTest, ServesTheRegistryAndTheProcessAsText) {
  upload(25);
  s.server.linesWithin(200ms);
  HttpReply r = httpGet(metricsPort, "/metrics");
  EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
  EXPECT_NE(r.header.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << r.header;
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(sampleValue(r.body, "udpserver_sessions_open"), 1.0) << r.body;
  EXPECT_EQ(sampleValue(r.body, "udpserver_session_records"), 25.0) << r.body;
  // The server's own descriptors: at least the three standard ones and its sockets.
  EXPECT_GE(sampleValue(r.body, "process_open_fds").value_or(0), 5.0) << r.body;
  EXPECT_GT(sampleValue(r.body, "process_resident_memory_bytes").value_or(0), 0.0) << r.body;
  // The options that set the bounds, at their defaults (bit/s as bytes/s).
  EXPECT_EQ(sampleValue(r.body, "udpserver_bandwidth_limit_bytes_per_second"), 125e6) << r.body;
  EXPECT_EQ(sampleValue(r.body, "udpserver_egress_limit_bytes_per_second"), 125e7) << r.body;
  // The endpoint logs nothing.
  EXPECT_TRUE(s.server.linesWithin(200ms).empty());
}

TEST_F(MetricsTest, AnswersAnythingElseShortly) {
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpReply r = httpExchange(metricsPort, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_LT(r.body.size(), 64u);
    EXPECT_TRUE(r.closed);
  }
}

// The exposition is built at most once a second: a scrape within that second gets the very
// text of the one before, although counters moved between them; a scrape after it sees the
// new values.
TEST_F(MetricsTest, ServesOneBuildPerSecond) {
  const std::string echoes = "udpserver_datagrams_received_total{type=\"echo\"}";
  UdpClient u;
  auto echo = [&] {
    u.sendTo("127.0.0.1", s.udpPort, le32s({53, 0xfeed}));
    ASSERT_TRUE(u.receive(5s).has_value()) << "no echo";
  };
  // On a loaded machine the two scrapes may land in different seconds: then try again.
  bool within = false;
  for (int attempt = 0; attempt < 5 && !within; ++attempt) {
    std::this_thread::sleep_for(1100ms);  // the copy of any earlier scrape is out of date
    auto start = Clock::now();
    HttpReply first = httpGet(metricsPort, "/metrics");
    echo();
    HttpReply second = httpGet(metricsPort, "/metrics");
    within = Clock::now() - start < 900ms;
    if (!within) continue;
    ASSERT_EQ(first.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(second.body, first.body);
    std::optional<double> before = sampleValue(first.body, echoes);
    ASSERT_TRUE(before.has_value()) << first.body;

    std::this_thread::sleep_for(1500ms);
    HttpReply later = httpGet(metricsPort, "/metrics");
    EXPECT_GE(sampleValue(later.body, echoes).value_or(0), *before + 1) << later.body;
  }
  if (!within) GTEST_SKIP() << "no two scrapes came within a second in five attempts";
}

// A client that sends nothing, or an endless head, is closed; neither stops the next scrape.
TEST_F(MetricsTest, ClosesSilentAndOversizedClients) {
  TcpClient silent("127.0.0.1", metricsPort);
  TcpClient huge("127.0.0.1", metricsPort);
  ASSERT_TRUE(silent.connected() && huge.connected());
  huge.send("GET /metrics HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a'));

  EXPECT_EQ(httpGet(metricsPort, "/metrics").status, "HTTP/1.1 200 OK");
  // The huge head is refused at its size cap, well before the deadline.
  std::string hugeReply = huge.readAll(4s);
  EXPECT_TRUE(huge.sawEof());
  EXPECT_EQ(hugeReply.find("200 OK"), std::string::npos);
  // The silent one is closed at the deadline (a few seconds), not held.
  EXPECT_EQ(silent.readAll(20s), "");
  EXPECT_TRUE(silent.sawEof());
}

// Connections past the cap are closed at once; those within it are served.
TEST_F(MetricsTest, BoundsOpenConnections) {
  std::vector<std::unique_ptr<TcpClient>> idle;
  // From four clients of four /24s, each within its own cap.
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<TcpClient>("127.0.0.1", metricsPort,
                                               "127.0." + std::to_string(1 + i / 4) + ".1"));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Accepted in order on one thread: once the 17th is closed, all 16 are counted. It comes
  // from a client of the crowd, which takes no place from holders as large as itself.
  TcpClient over("127.0.0.1", metricsPort, "127.0.4.2");
  over.send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(over.readAll(4s), "");
  EXPECT_TRUE(over.sawEof());

  idle.front()->send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(idle.front()->readAll().find("HTTP/1.1 200 OK"), std::string::npos);
  idle.clear();
  // Freed slots serve again (closed connections are counted out as soon as seen).
  HttpReply r;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    r = httpGet(metricsPort, "/metrics");
    if (!r.status.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
}

// One client's connections past its cap are closed at once, while another client's are
// served: `held` opens as many as the cap allows, `over` (the same client) is refused and
// `other` (another client) scrapes; `server` is where the endpoint listens.
void checkPerClientCap(const std::string& server, const std::string& held, const std::string& over,
                       const std::string& other) {
  uint16_t port = freePort();
  std::string listen = server.find(':') == std::string::npos ? server : "[" + server + "]";
  RunningServer s({"-metrics", listen + ":" + std::to_string(port)});
  auto get = [&](const std::string& from) {
    TcpClient t(server, port, from);
    EXPECT_TRUE(t.connected()) << from;
    t.send("GET /metrics HTTP/1.1\r\n\r\n");
    return t.readAll();
  };
  std::vector<std::unique_ptr<TcpClient>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<TcpClient>(server, port, held));
    ASSERT_TRUE(open.back()->connected());
  }
  // Accepted in order on one thread: the client's 5th is closed without a reply.
  EXPECT_EQ(get(over), "");
  EXPECT_EQ(get(other).substr(0, 15), "HTTP/1.1 200 OK");
  // A held connection is served, and once it ends the client may scrape again.
  open.front()->send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(open.front()->readAll().substr(0, 15), "HTTP/1.1 200 OK");
  open.front().reset();
  std::string again;
  for (auto until = Clock::now() + 10s; Clock::now() < until && again.empty();) {
    again = get(over);
    if (again.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(MetricsPerClient, BoundsTheConnectionsOfOneIPv4Address) {
  checkPerClientCap("127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.1.2");
}

// All addresses of one /64 are one client; another /64 is another.
TEST(MetricsPerClient, BoundsTheConnectionsOfOneIPv6Slash64) {
  std::string why = enterPrivateNetwork({"2001:db8:1::1", "2001:db8:1::2", "2001:db8:2::1"});
  if (!why.empty()) GTEST_SKIP() << why;
  checkPerClientCap("::1", "2001:db8:1::1", "2001:db8:1::2", "2001:db8:2::1");
}

TEST(MetricsStartup, ABadOrTakenAddressIsFatal) {
  uint16_t taken = freePort();
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(taken);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(blocker, 1);
  struct Case {
    std::string address;
    std::string text;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(taken), "in use"},
      {"127.0.0.1", "missing port"},
      {"127.0.0.1:70000", "70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto args = Server::portArgs(freePort(), freePort());
    args.insert(args.end(), {"-metrics", c.address});
    Server s(args, false);
    auto line = s.nextLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("Error:  ", 0), 0u) << *line;
    EXPECT_NE(line->find(c.text), std::string::npos) << *line;
    auto status = s.waitExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
  }
  close(blocker);
}

// ---- The real Prometheus tools ----

// A temporary directory, removed with what it holds.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/udpserver-metrics-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

// Runs a command with standard input from a file; returns its exit status and output.
std::pair<int, std::string> runWithInput(const std::vector<std::string>& argv,
                                         const std::string& inputFile) {
  std::string command;
  for (const std::string& a : argv) command += "'" + a + "' ";
  command += "< '" + inputFile + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Returns a file's text, or "" when it cannot be read.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the metric families that a text (rules, a dashboard) names, each time it names
// one: whole words beginning udpserver_ or process_, a histogram's series by its family.
std::vector<std::string> metricNames(const std::string& text) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz_";
  std::vector<std::string> names;
  for (const std::string prefix : {"udpserver_", "process_"}) {
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      if (at > 0 && letters.find(text[at - 1]) != std::string::npos) continue;
      std::string name = text.substr(at, text.find_first_not_of(letters, at) - at);
      if (name.ends_with("_")) continue;
      for (const char* suffix : {"_bucket", "_count", "_sum"}) {
        if (name.ends_with(suffix) && name.find("_seconds") != std::string::npos) {
          name.resize(name.size() - std::string_view(suffix).size());
        }
      }
      names.push_back(name);
    }
  }
  return names;
}

TEST_F(MetricsTest, PromtoolAcceptsTheExposition) {
  std::string promtool = findProgram("promtool");
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool not found: install the Debian package prometheus "
                    "(scripts/setup prometheus)";
  }
  upload(3);
  download(3);
  HttpReply r = httpGet(metricsPort, "/metrics");
  ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
  TempDir dir;
  std::string file = dir.path + "/scrape.txt";
  std::ofstream(file) << r.body;
  auto [status, out] = runWithInput({promtool, "check", "metrics"}, file);
  // Lint findings also give status 1, so a clean exit means no finding at all.
  EXPECT_EQ(status, 0) << out;
}

// The shipped alerting rules are valid, fire as their unit tests say, and name only
// series that the server exposes.
TEST_F(MetricsTest, ShippedAlertingRulesHoldAgainstTheExposition) {
  std::string promtool = findProgram("promtool");
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool not found: install the Debian package prometheus "
                    "(scripts/setup prometheus)";
  }
  const std::string source = UDPSERVER_SOURCE_DIR;
  const std::string rules = source + "/packaging/prometheus/udpserver-rules.yml";
  for (auto argv :
       {std::vector<std::string>{promtool, "check", "rules", rules},
        std::vector<std::string>{promtool, "test", "rules",
                                 source + "/tests/prometheus/udpserver-rules-test.yml"}}) {
    auto [status, out] = runWithInput(argv, "/dev/null");
    EXPECT_EQ(status, 0) << argv[1] << " " << argv[2] << ":\n" << out;
  }

  HttpReply r = httpGet(metricsPort, "/metrics");
  ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
  std::vector<std::string> named = metricNames(readFile(rules));
  for (const std::string& name : named) {
    EXPECT_NE(r.body.find("# TYPE " + name + " "), std::string::npos) << name << " is not exposed";
  }
  EXPECT_GT(named.size(), 5u);
}

// A started program, ended by its PID.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
};

std::string urlEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Asks Prometheus for an instant query whose answer is one series; returns its value.
std::optional<double> promQuery(uint16_t port, const std::string& query) {
  HttpReply r = httpExchange(port,
                             "GET /api/v1/query?query=" + urlEncode(query) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                             true);
  size_t v = r.body.find("\"value\":[");
  if (r.status != "HTTP/1.1 200 OK" || v == std::string::npos) return std::nullopt;
  size_t open = r.body.find('"', r.body.find(',', v));
  size_t close = r.body.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  try {
    return std::stod(r.body.substr(open + 1, close - open - 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Polls a query until its value satisfies ok, the bound passes or stop() says to give up;
// returns the last value.
template <typename Ok>
std::optional<double> pollQuery(uint16_t port, const std::string& query, Ok ok,
                                std::chrono::seconds bound,
                                const std::function<bool()>& stop = {}) {
  std::optional<double> v;
  for (auto until = Clock::now() + bound; Clock::now() < until;) {
    v = promQuery(port, query);
    if (v && ok(*v)) break;
    if (stop && stop()) break;
    std::this_thread::sleep_for(250ms);
  }
  return v;
}

// A real Prometheus that scrapes an endpoint every second, its data in a temporary
// directory.
class RealPrometheus {
 public:
  // Starts it and waits until it has scraped the endpoint once; up() says whether it has.
  // The web port was free when chosen, but another test's connection may take it before
  // Prometheus binds it: Prometheus then exits, and starts again on another port.
  RealPrometheus(const std::string& program, uint16_t metricsPort) {
    std::ofstream(dir_.path + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: udpserver\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << metricsPort << "']\n";
    std::optional<double> up;
    for (int attempt = 0; attempt < 3 && up != 1.0; ++attempt) {
      webPort = freePort();
      child_.reset();
      child_ = std::make_unique<Child>(
          std::vector<std::string>{program, "--config.file=" + dir_.path + "/prometheus.yml",
                                   "--storage.tsdb.path=" + dir_.path + "/data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(webPort),
                                   "--log.level=warn"},
          dir_.path + "/prometheus.log");
      up = pollQuery(
          webPort, "up{job=\"udpserver\"}", [](double v) { return v == 1; }, 90s,
          [&] { return !child_->running(); });
    }
    up_ = up == 1.0;
  }

  bool up() const { return up_; }
  bool running() { return child_ && child_->running(); }
  std::string log() const { return readFile(dir_.path + "/prometheus.log"); }

  uint16_t webPort = 0;

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  bool up_ = false;
};

// A real Prometheus scrapes the endpoint every second while a client uploads and downloads;
// what it stored is what the server counted.
TEST_F(MetricsTest, ARealPrometheusScrapesTheCounters) {
  std::string prometheus = findProgram("prometheus");
  if (prometheus.empty()) {
    GTEST_SKIP() << "prometheus not found: install the Debian package prometheus "
                    "(scripts/setup prometheus)";
  }
  // Ready, and one scrape done, before the traffic: a slow start must not outlast sessions.
  RealPrometheus p(prometheus, metricsPort);
  ASSERT_TRUE(p.up()) << "Prometheus did not scrape the endpoint\n" << p.log();
  const uint16_t webPort = p.webPort;
  auto log = [&] { return p.log(); };

  upload(40);
  download(30);
  HttpReply direct = httpGet(metricsPort, "/metrics");
  ASSERT_EQ(direct.status, "HTTP/1.1 200 OK");

  // The registry is read at each scrape: both sessions, the upload's 40 records.
  auto within = 60s;
  EXPECT_EQ(pollQuery(
                webPort, "max_over_time(udpserver_sessions_open[10m])",
                [](double v) { return v >= 2; }, within),
            2.0);
  EXPECT_EQ(pollQuery(
                webPort, "max_over_time(udpserver_session_records[10m])",
                [](double v) { return v >= 40; }, within),
            40.0);
  // The counters count at least the traffic above (a stream's last datagrams may be counted
  // just after the client has them), and reach Prometheus as the server reports them.
  struct Expected {
    std::string series;
    double atLeast;
  };
  auto served = [&](const std::string& series) {
    return sampleValue(httpGet(metricsPort, "/metrics").body, series);
  };
  for (const Expected& e : {Expected{"udpserver_sessions_opened_total{direction=\"upload\"}", 1},
                            Expected{"udpserver_sessions_opened_total{direction=\"download\"}", 1},
                            Expected{"udpserver_datagrams_received_total{type=\"data\"}", 40},
                            Expected{"udpserver_stream_datagrams_sent_total", 30}}) {
    SCOPED_TRACE(e.series);
    std::optional<double> count;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !(count = served(e.series)) || *count < e.atLeast;) {
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(count.has_value()) << direct.body;
    EXPECT_GE(*count, e.atLeast);
    auto stored = pollQuery(
        webPort, e.series, [&](double v) { return v >= e.atLeast; }, within);
    ASSERT_TRUE(stored.has_value()) << log();
    EXPECT_GE(*stored, e.atLeast);
    EXPECT_LE(*stored, served(e.series).value_or(0));
  }
  EXPECT_TRUE(p.running()) << log();
}

// Returns the expressions of a dashboard's panel targets ("expr" strings, unescaped).
std::vector<std::string> dashboardExpressions(const std::string& json) {
  std::vector<std::string> out;
  const std::string key = "\"expr\": \"";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    std::string expr;
    // Expressions hold no escape but \" and \\.
    for (at += key.size(); at < json.size() && json[at] != '"'; ++at) {
      if (json[at] == '\\' && at + 1 < json.size()) ++at;
      expr.push_back(json[at]);
    }
    out.push_back(expr);
  }
  return out;
}

// The shipped Grafana dashboard names only what the server exposes, and every panel's
// query, with the dashboard's variables filled in, parses and returns data from a real
// Prometheus after real traffic.
TEST_F(MetricsTest, ShippedDashboardPanelsAnswerFromARealPrometheus) {
  std::string prometheus = findProgram("prometheus");
  if (prometheus.empty()) {
    GTEST_SKIP() << "prometheus not found: install the Debian package prometheus "
                    "(scripts/setup prometheus)";
  }
  const std::string json =
      readFile(std::string(UDPSERVER_SOURCE_DIR) + "/packaging/grafana/udpserver.json");
  ASSERT_FALSE(json.empty());
  for (const char* variable : {"\"name\": \"datasource\"", "\"name\": \"instance\""}) {
    EXPECT_NE(json.find(variable), std::string::npos) << variable;
  }
  HttpReply exposition = httpGet(metricsPort, "/metrics");
  ASSERT_EQ(exposition.status, "HTTP/1.1 200 OK");
  for (const std::string& name : metricNames(json)) {
    EXPECT_NE(exposition.body.find("# TYPE " + name + " "), std::string::npos)
        << name << " is not exposed";
  }

  RealPrometheus p(prometheus, metricsPort);
  ASSERT_TRUE(p.up()) << "Prometheus did not scrape the endpoint\n" << p.log();
  upload(40);
  download(30);

  std::vector<std::string> expressions = dashboardExpressions(json);
  EXPECT_GE(expressions.size(), 20u);
  const std::string instance = "127.0.0.1:" + std::to_string(metricsPort);
  for (std::string expr : expressions) {
    SCOPED_TRACE(expr);
    for (auto [variable, value] :
         {std::pair<std::string, std::string>{"$instance", instance}, {"$__rate_interval", "1m"}}) {
      for (size_t at; (at = expr.find(variable)) != std::string::npos;) {
        expr.replace(at, variable.size(), value);
      }
    }
    ASSERT_EQ(expr.find('$'), std::string::npos) << "a variable this test does not fill in";
    // A rate needs two scrapes after its series appeared.
    HttpReply r;
    for (auto until = Clock::now() + 60s; Clock::now() < until;) {
      r = httpExchange(p.webPort,
                       "GET /api/v1/query?query=" + urlEncode(expr) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                       true);
      if (r.status != "HTTP/1.1 200 OK" || r.body.find("\"result\":[]") == std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << r.body;
    EXPECT_NE(r.body.find("\"status\":\"success\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"result\":[{"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(p.running()) << p.log();
}

}  // namespace
}  // namespace e2e
