// Pacing precision of download streams on loopback, and the cost of a schedule turn.
//
// For each rate, one stream of 1400-byte datagrams runs for a few seconds through udpSend
// and the pacer, from a dual-stack socket set up like the measurement socket, to a socket
// with a large receive buffer that takes kernel arrival stamps (SO_TIMESTAMPNS). Printed:
// achieved/requested rate, loss, gap p50/p99 relative to the pause, how far the earliest
// datagram came before its due time (never, if negative) and the p99 lateness. Where iperf3
// is installed it runs in UDP reverse mode at the same rate and size for comparison.
//
//   pacing_bench [--seconds=N] [--no-iperf] [benchmark options]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "udpserver/download.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/pacer.hpp"

namespace {

// The pacer the streams of this program run on.
Log benchLog;
Metrics benchMetrics;
Pacer streams(benchMetrics, benchLog);

constexpr uint32_t SIZE = 1400;

int64_t wallNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

uint16_t boundPort(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

// Receives datagrams of one session until `want` arrived or nothing came for a second;
// returns the arrival stamp of each index (0 where it never came).
std::vector<int64_t> receiveStream(int fd, uint32_t sessionId, uint32_t want) {
  std::vector<int64_t> stamps(want, 0);
  std::vector<char> buf(2048);
  char control[256];
  for (uint32_t got = 0; got < want;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 12 || getU32(buf.data() + 4) != sessionId) continue;
    uint32_t index = getU32(buf.data() + 8);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && index < want) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        if (stamps[index] == 0) ++got;
        stamps[index] = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
      }
    }
  }
  return stamps;
}

double percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

struct Result {
  double Achieved = 0;  // fraction of the requested rate
  double Loss = 0;      // fraction of the datagrams
  double GapP50 = 0;    // in pauses
  double GapP99 = 0;
  double EarlyMaxUs = 0;  // how far the earliest datagram came before it was due
  double LateP99Us = 0;
};

Result runStream(int sender, int receiver, uint16_t port, uint32_t rate, double seconds,
                 uint32_t sessionId) {
  auto count = static_cast<uint32_t>(rate * seconds / (SIZE * 8.0));
  int64_t pause = pauseNanos(SIZE, rate);
  asio::ip::udp::endpoint to(asio::ip::make_address("::ffff:127.0.0.1"), port);
  std::vector<int64_t> stamps;
  std::thread rx([&] { stamps = receiveStream(receiver, sessionId, count); });
  // Read before the stream starts, so the due times taken from it are never later than
  // the pacer's own.
  int64_t start = wallNanos();
  udpSend(streams, sender, to, count, sessionId, SIZE, rate);
  rx.join();

  Result r;
  std::vector<int64_t> gaps, late;
  int64_t last = 0, prev = 0;
  uint32_t got = 0;
  r.EarlyMaxUs = -1e18;
  for (uint32_t i = 0; i < count; ++i) {
    if (stamps[i] == 0) {
      prev = 0;
      continue;
    }
    ++got;
    last = stamps[i];
    if (prev != 0) gaps.push_back(stamps[i] - prev);
    prev = stamps[i];
    int64_t due = start + (int64_t{i} + 1) * pause;
    r.EarlyMaxUs = std::max(r.EarlyMaxUs, (due - stamps[i]) / 1e3);
    late.push_back(stamps[i] - due);
  }
  // Over the stream's whole life: count pauses from the start to the last datagram.
  if (got > 0) r.Achieved = got * SIZE * 8.0 / ((last - start) / 1e9) / rate;
  r.Loss = 1.0 - static_cast<double>(got) / count;
  r.GapP50 = percentile(gaps, 0.50) / static_cast<double>(pause);
  r.GapP99 = percentile(gaps, 0.99) / static_cast<double>(pause);
  r.LateP99Us = percentile(late, 0.99) / 1e3;
  return r;
}

struct IperfResult {
  double Achieved = 0;
  double JitterMs = 0;
  double LossPercent = 0;
};

double jsonNumber(const std::string& text, size_t from, const char* key) {
  size_t at = text.find(key, from);
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + std::strlen(key), nullptr);
}

// Runs iperf3 in UDP reverse mode on loopback; nothing when it cannot be run.
std::optional<IperfResult> runIperf(uint32_t rate, double seconds) {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
  std::string port = std::to_string(boundPort(probe));
  close(probe);
  pid_t server = fork();
  if (server == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("iperf3", "iperf3", "-s", "-1", "-p", port.c_str(), nullptr);
    _exit(127);
  }
  usleep(300000);
  std::string command = "iperf3 -c 127.0.0.1 -p " + port + " -u -R -J -l " + std::to_string(SIZE) +
                        " -b " + std::to_string(rate) + " -t " +
                        std::to_string(static_cast<int>(seconds + 0.5)) + " 2>/dev/null";
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  int status = 0;
  for (int i = 0; i < 50 && waitpid(server, &status, WNOHANG) == 0; ++i) usleep(100000);
  if (waitpid(server, &status, WNOHANG) == 0) {
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
  }
  size_t at = out.find("\"sum_received\"");
  if (at == std::string::npos) return std::nullopt;
  IperfResult r;
  r.Achieved = jsonNumber(out, at, "\"bits_per_second\":") / rate;
  r.JitterMs = jsonNumber(out, at, "\"jitter_ms\":");
  r.LossPercent = jsonNumber(out, at, "\"lost_percent\":");
  return r;
}

void printPacingTable(double seconds, bool iperf) {
  // Set up like the measurement socket: dual stack, 8 MiB of send buffer.
  int sender = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0;
  setsockopt(sender, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int sendBuffer = 8 << 20;
  setsockopt(sender, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  bind(sender, reinterpret_cast<sockaddr*>(&any), sizeof any);

  int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int receiveBuffer = 64 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
  int on = 1;
  setsockopt(receiver, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t len = sizeof local;
  getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &len);
  uint16_t port = ntohs(local.sin_port);

  std::printf("Download pacing on loopback, %u-byte datagrams, %.0f s per rate\n", SIZE, seconds);
  std::printf("%-10s %9s %7s %8s %8s %10s %10s %s\n", "rate", "achieved", "loss", "gap p50",
              "gap p99", "early max", "late p99", iperf ? "| iperf3 achieved jitter loss" : "");
  const uint32_t rates[] = {1000000, 10000000, 100000000, 1000000000, 2000000000, 4000000000u};
  const char* names[] = {"1 Mbit/s", "10 Mbit/s", "100 Mbit/s", "1 Gbit/s", "2 Gbit/s", "4 Gbit/s"};
  for (size_t k = 0; k < std::size(rates); ++k) {
    Result r = runStream(sender, receiver, port, rates[k], seconds, static_cast<uint32_t>(k));
    std::printf("%-10s %8.2f%% %6.2f%% %7.2fx %7.2fx %8.1fus %8.1fus", names[k], 100 * r.Achieved,
                100 * r.Loss, r.GapP50, r.GapP99, r.EarlyMaxUs, r.LateP99Us);
    if (iperf) {
      if (auto i = runIperf(rates[k], seconds)) {
        std::printf(" | %14.2f%% %5.3fms %5.2f%%", 100 * i->Achieved, i->JitterMs, i->LossPercent);
      } else {
        std::printf(" | not run");
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  close(sender);
  close(receiver);
}

// One turn of the schedule with `range(0)` streams all due, sending to nowhere: the
// pacer's own cost per datagram, beside the send itself.
void BM_ScheduleTurn(benchmark::State& state) {
  Metrics metrics;
  Schedule schedule(metrics);
  for (int64_t k = 0; k < state.range(0); ++k) {
    auto s = std::make_unique<Stream>();
    s->Size = SIZE;
    s->Count = 4000000000u;
    s->Pause = 1000;
    s->Due = k;
    schedule.add(std::move(s));
  }
  int64_t now = 0;
  int64_t sent = 0;
  for (auto _ : state) {
    now += 1000;
    sent += schedule.serve([&] { return now; },
                           [](Stream& s, uint32_t n) {
                             benchmark::DoNotOptimize(s.Next);
                             return n;
                           });
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_ScheduleTurn)->Arg(1)->Arg(1000)->Arg(100000);

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  bool iperf = true;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else if (std::strcmp(argv[i], "--no-iperf") == 0) {
      iperf = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (iperf && std::system("command -v iperf3 >/dev/null 2>&1") != 0) iperf = false;
  printPacingTable(seconds, iperf);
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
