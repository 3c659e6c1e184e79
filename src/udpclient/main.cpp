// udpclient: upload, download, echo and version tests against a udpserver.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common.hpp"
#include "udpclient/measure.hpp"
#include "udpclient/protocol.hpp"
#include "udpclient/report.hpp"
#include "udpclient/stats.hpp"
#include "udpclient/units.hpp"
#include "wire.hpp"

namespace {

// Exit statuses, also listed in the help text.
constexpr int EXIT_NETWORK = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_BUSY = 3;
constexpr int EXIT_SESSION_GONE = 4;

// The server forgets a session 10 s after it opened it, and the records must be exported
// before that; the sending has to end well before, leaving room for the wait and the export.
constexpr double UPLOAD_MAX_SECONDS = 8;
// Datagrams still in flight after the last send get this long to arrive before the export.
constexpr auto UPLOAD_SETTLE = std::chrono::milliseconds(500);
// The receive buffer a fast download needs to ride out a busy moment of this process.
constexpr int DOWNLOAD_RECEIVE_BUFFER = 32 << 20;
constexpr uint32_t MAX_UDP_PAYLOAD = 65507;

struct Options {
  std::string Host;
  std::string RateText = "1M";
  uint32_t Size = 1200;
  uint64_t Count = 0;
  bool CountGiven = false;
  double Duration = 3;
  uint16_t TcpPort = 6800;
  uint16_t UdpPort = 6801;
  double Interval = 0.01;
  bool Json = false;
  std::string Csv;
  double Timeout = 3;
  // Derived.
  uint64_t Rate = 0;
};

int fail(int status, const std::string& text) {
  std::fprintf(stderr, "udpclient: %s\n", text.c_str());
  return status;
}

int failWith(const Status& st) {
  switch (st.Kind) {
    case Fault::Busy:
      return fail(EXIT_BUSY, st.Text);
    case Fault::SessionGone:
      return fail(EXIT_SESSION_GONE, st.Text);
    default:
      return fail(EXIT_NETWORK, st.Text);
  }
}

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

Progress progressFor(const char* what, uint64_t total) {
  Progress p;
  p.Enabled = isatty(STDERR_FILENO) == 1;
  p.What = what;
  p.Total = total;
  return p;
}

void printLine(const std::string& text) { std::printf("%s\n", text.c_str()); }

std::string percentText(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %%", ratio * 100);
  return buf;
}

std::string countText(uint64_t n) { return std::to_string(n); }

// Common checks of size, rate and count for the two stream tests; fills the pause and count.
bool planStream(const Options& o, int64_t& pauseNs, uint64_t& count, std::string& error) {
  if (o.Size < DATA_HEADER_SIZE || o.Size > MAX_UDP_PAYLOAD) {
    error = "--size must be between 12 and 65507 bytes";
    return false;
  }
  if (o.Rate > UINT32_MAX) {
    error = "--rate must be at most 4294967295 bit/s (4.29G)";
    return false;
  }
  if (!(o.Duration > 0)) {
    error = "--duration must be positive";
    return false;
  }
  // The server paces its streams with this pause, truncated to whole nanoseconds.
  pauseNs = static_cast<int64_t>(CalcPause(o.Size, static_cast<uint32_t>(o.Rate)));
  if (o.CountGiven) {
    count = o.Count;
  } else if (pauseNs > 0) {
    count = static_cast<uint64_t>(std::ceil(o.Duration * 1e9 / static_cast<double>(pauseNs)));
  } else {
    count = 0;
  }
  if (count > UINT32_MAX) {
    error = "the test would need more than 4294967295 datagrams";
    return false;
  }
  return true;
}

void openCsv(const Options& o, CsvFile& csv, const char* sendColumn, std::string& error) {
  if (o.Csv.empty()) return;
  if (!csv.open(o.Csv, sendColumn)) error = "cannot write " + o.Csv + ": " + std::strerror(errno);
}

int finishCsv(const Options& o, CsvFile& csv) {
  if (!csv.close()) return fail(EXIT_USAGE, "cannot write " + o.Csv);
  return 0;
}

int runUpload(Options& o) {
  int64_t pauseNs = 0;
  uint64_t count = 0;
  std::string error;
  if (!planStream(o, pauseNs, count, error)) return fail(EXIT_USAGE, error);
  // An unpaced upload (rate 0) runs for --duration or until --count, whichever comes first.
  bool bounded = pauseNs > 0 || o.CountGiven;
  double seconds =
      pauseNs > 0 ? static_cast<double>(count) * static_cast<double>(pauseNs) / 1e9 : o.Duration;
  if (seconds > UPLOAD_MAX_SECONDS) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "the upload would take %.1f s, but the server forgets a session 10 s after "
                  "opening it; keep it within %.0f s (lower --count or --duration)",
                  seconds, UPLOAD_MAX_SECONDS);
    return fail(EXIT_USAGE, buf);
  }
  CsvFile csv;
  openCsv(o, csv, "send_ns", error);
  if (!error.empty()) return fail(EXIT_USAGE, error);

  ServerAddress server{o.Host, {}, o.TcpPort, o.UdpPort, millis(o.Timeout)};
  Status st = resolveServer(o.Host, server);
  uint32_t sessionId = 0;
  if (st.ok()) {
    st = openSession(server, UPLOAD, bounded ? static_cast<uint32_t>(count) : 0, o.Size,
                     static_cast<uint32_t>(o.Rate), sessionId);
  }
  if (!st.ok()) return failWith(st);
  int64_t openedAt = monotonicNanos();

  asio::io_context ctx;
  asio::ip::udp::socket sock(ctx);
  st = openMeasurementSocket(server, sock);
  if (!st.ok()) return failWith(st);
  Progress progress = progressFor("upload", bounded ? count : 0);
  // Sending stops in time for the export even when the sender falls behind its schedule.
  int64_t limitNs = static_cast<int64_t>((pauseNs > 0 ? UPLOAD_MAX_SECONDS : o.Duration) * 1e9);
  PacedSend sent = sendPaced(sock.native_handle(), sessionId, o.Size, bounded ? count : UINT32_MAX,
                             pauseNs, limitNs, progress);
  progress.finish();
  if (bounded && sent.Sent < count) {
    std::fprintf(stderr, "udpclient: the sender fell behind: %llu of %llu datagrams sent\n",
                 static_cast<unsigned long long>(sent.Sent),
                 static_cast<unsigned long long>(count));
  }
  std::this_thread::sleep_for(UPLOAD_SETTLE);

  std::vector<Arrival> records;
  st = exportRecords(server, sessionId, records);
  if (!st.ok()) return failWith(st);
  double sessionAge = static_cast<double>(monotonicNanos() - openedAt) / 1e9;
  StreamStats s = streamStats(records, sent.Sent, sent.SendTimes);

  if (csv.isOpen()) {
    std::vector<int64_t> firstArrival(sent.Sent, -1);
    for (const Arrival& a : records) {
      if (a.Id < sent.Sent && firstArrival[a.Id] < 0) firstArrival[a.Id] = a.Time;
    }
    for (uint64_t i = 0; i < sent.Sent; ++i) {
      csv.row(i, sent.SendTimes[i], firstArrival[i], firstArrival[i] >= 0);
    }
    if (int rc = finishCsv(o, csv)) return rc;
  }

  double sendSeconds =
      sent.SendTimes.size() > 1
          ? static_cast<double>(sent.SendTimes.back() - sent.SendTimes.front()) / 1e9
          : 0;
  if (o.Json) {
    JsonObject j;
    j.add("test", "upload");
    j.add("server", endpointText(server.Candidates.front(), o.UdpPort));
    j.add("session", sessionId);
    j.add("size", o.Size);
    j.add("requested_rate_bps", o.Rate);
    j.add("pause_ns", pauseNs);
    j.add("sent", sent.Sent);
    j.add("send_errors", sent.SendErrors);
    j.add("send_seconds", sendSeconds);
    j.add("recorded", s.Received);
    j.add("lost", s.Lost);
    j.add("loss", s.LossRatio);
    j.add("duplicates", s.Duplicates);
    j.add("reordered", s.Reordered);
    j.add("foreign", s.Foreign);
    j.add("rate_bps", s.RateBps);
    j.add("jitter_ns", s.JitterNs);
    j.add("export_after_s", sessionAge);
    printLine(j.text());
    return 0;
  }
  printLine("upload to " + endpointText(server.Candidates.front(), o.UdpPort) + ", session " +
            std::to_string(sessionId) + ": " + std::to_string(o.Size) + "-byte datagrams at " +
            (o.Rate ? formatRate(static_cast<double>(o.Rate)) + " (pause " +
                          formatNanos(static_cast<double>(pauseNs)) + ")"
                    : std::string("full speed")));
  printLine("sent         " + countText(sent.Sent) + " in " + formatNanos(sendSeconds * 1e9) +
            (sent.SendErrors ? ", " + countText(sent.SendErrors) + " send errors" : ""));
  printLine("recorded     " + countText(s.Received) + ": " + countText(s.Lost) + " lost (" +
            percentText(s.LossRatio) + "), " + countText(s.Duplicates) + " duplicates, " +
            countText(s.Reordered) + " reordered");
  printLine("server rate  " + formatRate(s.RateBps) +
            (o.Rate ? " (" + percentText(s.RateBps / static_cast<double>(o.Rate)) + " of requested)"
                    : ""));
  printLine("jitter       " + formatNanos(s.JitterNs));
  return 0;
}

int runDownload(Options& o) {
  int64_t pauseNs = 0;
  uint64_t count = 0;
  std::string error;
  if (!planStream(o, pauseNs, count, error)) return fail(EXIT_USAGE, error);
  if (pauseNs == 0 && !o.CountGiven) {
    return fail(EXIT_USAGE, "a download at full speed (--rate 0) needs --count");
  }
  CsvFile csv;
  openCsv(o, csv, "schedule_ns", error);
  if (!error.empty()) return fail(EXIT_USAGE, error);

  ServerAddress server{o.Host, {}, o.TcpPort, o.UdpPort, millis(o.Timeout)};
  Status st = resolveServer(o.Host, server);
  uint32_t sessionId = 0;
  if (st.ok()) {
    st = openSession(server, DOWNLOAD, static_cast<uint32_t>(count), o.Size,
                     static_cast<uint32_t>(o.Rate), sessionId);
  }
  if (!st.ok()) return failWith(st);

  asio::io_context ctx;
  asio::ip::udp::socket sock(ctx);
  st = openMeasurementSocket(server, sock);
  if (!st.ok()) return failWith(st);
  int fd = sock.native_handle();
  prepareReceiver(fd, DOWNLOAD_RECEIVE_BUFFER);
  unsigned char start[DATAGRAM_HEADER_SIZE];
  putDatagramHeader(start, DOWNLOAD_CONTINUE, sessionId);
  std::error_code ec;
  sock.send(asio::buffer(start), 0, ec);
  if (ec) return fail(EXIT_NETWORK, "cannot send to the measurement port: " + ec.message());

  Progress progress = progressFor("download", count);
  auto pause = std::chrono::nanoseconds(pauseNs);
  auto firstWait = millis(o.Timeout) + std::chrono::ceil<std::chrono::milliseconds>(pause);
  auto idle = std::max<std::chrono::milliseconds>(
      std::chrono::seconds(1), std::chrono::ceil<std::chrono::milliseconds>(10 * pause));
  ReceivedStream got = receiveStream(fd, sessionId, count, firstWait, idle, progress);
  progress.finish();
  if (got.Arrivals.empty() && count > 0) {
    return fail(EXIT_NETWORK, "no datagram arrived from " +
                                  endpointText(server.Candidates.front(), o.UdpPort) + " within " +
                                  formatNanos(static_cast<double>(firstWait.count()) * 1e6));
  }
  // The server's send times are unknown; the nominal schedule stands in for them, so the
  // jitter says how unevenly the stream kept to its pace.
  std::vector<int64_t> schedule(count);
  for (uint64_t i = 0; i < count; ++i) schedule[i] = static_cast<int64_t>(i) * pauseNs;
  StreamStats s = streamStats(got.Arrivals, count, schedule);
  GapStats g = gapStats(got.Arrivals, static_cast<double>(pauseNs));
  double ratio = o.Rate ? s.RateBps / static_cast<double>(o.Rate) : 0;

  if (csv.isOpen()) {
    // The schedule is anchored where the stream was furthest ahead, so that no datagram
    // shows as early and the rows show how far each one fell behind.
    int64_t origin = INT64_MAX;
    for (const Arrival& a : got.Arrivals) {
      if (a.Id < count) origin = std::min(origin, a.Time - static_cast<int64_t>(a.Id) * pauseNs);
    }
    if (origin == INT64_MAX) origin = 0;
    std::vector<int64_t> firstArrival(count, -1);
    for (const Arrival& a : got.Arrivals) {
      if (a.Id < count && firstArrival[a.Id] < 0) firstArrival[a.Id] = a.Time;
    }
    for (uint64_t i = 0; i < count; ++i) {
      csv.row(i, origin + schedule[i], firstArrival[i], firstArrival[i] >= 0);
    }
    if (int rc = finishCsv(o, csv)) return rc;
  }

  if (o.Json) {
    JsonObject j;
    j.add("test", "download");
    j.add("server", endpointText(server.Candidates.front(), o.UdpPort));
    j.add("session", sessionId);
    j.add("size", o.Size);
    j.add("requested_rate_bps", o.Rate);
    j.add("pause_ns", pauseNs);
    j.add("expected", count);
    j.add("received", s.Received);
    j.add("lost", s.Lost);
    j.add("loss", s.LossRatio);
    j.add("duplicates", s.Duplicates);
    j.add("reordered", s.Reordered);
    j.add("stray", got.Stray);
    j.add("rate_bps", s.RateBps);
    j.add("rate_ratio", ratio);
    j.add("jitter_ns", s.JitterNs);
    j.add("gap_samples", g.Samples);
    j.add("gap_error_median_ns", g.ErrorMedianNs);
    j.add("gap_error_p99_ns", g.ErrorP99Ns);
    j.add("gap_ratio_median", g.RatioMedian);
    j.add("kernel_timestamps", got.KernelStamps);
    printLine(j.text());
    return 0;
  }
  printLine("download from " + endpointText(server.Candidates.front(), o.UdpPort) + ", session " +
            std::to_string(sessionId) + ": " + countText(count) + " " + std::to_string(o.Size) +
            "-byte datagrams at " +
            (o.Rate ? formatRate(static_cast<double>(o.Rate)) + " (pause " +
                          formatNanos(static_cast<double>(pauseNs)) + ")"
                    : std::string("full speed")));
  printLine("received     " + countText(s.Received) + ": " + countText(s.Lost) + " lost (" +
            percentText(s.LossRatio) + "), " + countText(s.Duplicates) + " duplicates, " +
            countText(s.Reordered) + " reordered");
  printLine("rate         " + formatRate(s.RateBps) +
            (o.Rate ? " (" + percentText(ratio) + " of requested)" : ""));
  printLine("jitter       " + formatNanos(s.JitterNs));
  if (g.Samples > 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", g.RatioMedian);
    printLine("gap error    median " + formatNanos(g.ErrorMedianNs) + ", p99 " +
              formatNanos(g.ErrorP99Ns) + " (gap/pause median " + buf + ")");
  }
  return 0;
}

int runEchoTest(Options& o) {
  if (o.Size < ECHO_MIN_SIZE || o.Size > MAX_UDP_PAYLOAD) {
    return fail(EXIT_USAGE, "--size must be between 16 and 65507 bytes for echo");
  }
  if (!(o.Interval > 0) || !(o.Duration > 0)) {
    return fail(EXIT_USAGE, "--interval and --duration must be positive");
  }
  int64_t intervalNs = static_cast<int64_t>(o.Interval * 1e9);
  uint64_t count = o.CountGiven
                       ? o.Count
                       : std::max<uint64_t>(1, static_cast<uint64_t>(o.Duration / o.Interval));
  if (count == 0 || count > UINT32_MAX) return fail(EXIT_USAGE, "--count must be 1 to 4294967295");
  CsvFile csv;
  std::string error;
  openCsv(o, csv, "send_ns", error);
  if (!error.empty()) return fail(EXIT_USAGE, error);

  ServerAddress server{o.Host, {}, o.TcpPort, o.UdpPort, millis(o.Timeout)};
  Status st = resolveServer(o.Host, server);
  asio::io_context ctx;
  asio::ip::udp::socket sock(ctx);
  if (st.ok()) st = openMeasurementSocket(server, sock);
  if (!st.ok()) return failWith(st);
  Progress progress = progressFor("echo", count);
  EchoRun run =
      runEcho(sock.native_handle(), count, intervalNs, o.Size, millis(o.Timeout), progress);
  progress.finish();

  std::vector<double> rtts;
  for (uint64_t i = 0; i < count; ++i) {
    if (run.Replies[i] >= 0) rtts.push_back(static_cast<double>(run.Replies[i] - run.SendTimes[i]));
    csv.row(i, run.SendTimes[i], run.Replies[i], run.Replies[i] >= 0);
  }
  if (int rc = finishCsv(o, csv)) return rc;
  std::string where = endpointText(server.Candidates.front(), o.UdpPort);
  if (rtts.empty()) {
    return fail(EXIT_NETWORK,
                "no echo came back from " + where + " within " + formatNanos(o.Timeout * 1e9));
  }
  Spread r = spreadOf(rtts);
  uint64_t lost = count - r.Count;
  double loss = static_cast<double>(lost) / static_cast<double>(count);
  if (o.Json) {
    JsonObject j;
    j.add("test", "echo");
    j.add("server", where);
    j.add("size", o.Size);
    j.add("interval_ns", intervalNs);
    j.add("sent", count);
    j.add("received", r.Count);
    j.add("lost", lost);
    j.add("loss", loss);
    j.add("rtt_min_ns", r.Min);
    j.add("rtt_median_ns", r.Median);
    j.add("rtt_p99_ns", r.P99);
    j.add("rtt_max_ns", r.Max);
    printLine(j.text());
    return 0;
  }
  printLine("echo to " + where + ": " + countText(count) + " datagrams of " +
            std::to_string(o.Size) + " bytes every " +
            formatNanos(static_cast<double>(intervalNs)));
  printLine("replies      " + countText(r.Count) + ": " + countText(lost) + " lost (" +
            percentText(loss) + ")");
  printLine("rtt          min " + formatNanos(r.Min) + ", median " + formatNanos(r.Median) +
            ", p99 " + formatNanos(r.P99) + ", max " + formatNanos(r.Max));
  return 0;
}

int runVersion(Options& o) {
  ServerAddress server{o.Host, {}, o.TcpPort, o.UdpPort, millis(o.Timeout)};
  Status st = resolveServer(o.Host, server);
  uint32_t version = 0;
  if (st.ok()) st = queryVersion(server, version);
  if (!st.ok()) return failWith(st);
  if (o.Json) {
    JsonObject j;
    j.add("test", "version");
    j.add("server", endpointText(server.Candidates.front(), o.TcpPort));
    j.add("version", version);
    printLine(j.text());
  } else {
    printLine("protocol version " + std::to_string(version));
  }
  return 0;
}

// Options shared by the subcommands that use them.
void addCommon(CLI::App* cmd, Options& o, bool tcp, bool udp) {
  cmd->add_option("host", o.Host, "Server name or address")->required();
  if (tcp) cmd->add_option("--tcp-port", o.TcpPort, "Control port")->capture_default_str();
  if (udp) cmd->add_option("--udp-port", o.UdpPort, "Measurement port")->capture_default_str();
  cmd->add_option("--timeout", o.Timeout, "Seconds to wait for a connection, a reply or data")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cmd->add_flag("--json", o.Json, "Print one JSON object instead of the summary");
}

void addStream(CLI::App* cmd, Options& o, CLI::Option*& countOption) {
  addCommon(cmd, o, true, true);
  cmd->add_option("--rate", o.RateText, "Rate in bit/s, with k, M or G (0: full speed)")
      ->capture_default_str();
  cmd->add_option("--size", o.Size, "Datagram size in bytes")->capture_default_str();
  countOption = cmd->add_option("--count", o.Count, "Datagrams to send (default: from --duration)");
  cmd->add_option("--duration", o.Duration, "Seconds the test lasts")->capture_default_str();
  cmd->add_option("--csv", o.Csv, "Write one row per datagram to this file");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Measures a network path against a udpserver."};
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 done, 1 server unreachable or no answer, 2 bad usage, 3 server too busy, "
      "4 session gone.");
  CLI::Option* uploadCount = nullptr;
  CLI::Option* downloadCount = nullptr;
  CLI::Option* echoCount = nullptr;
  auto* upload = app.add_subcommand("upload", "Send a paced stream; the server records it");
  addStream(upload, o, uploadCount);
  auto* download = app.add_subcommand("download", "Receive a paced stream from the server");
  addStream(download, o, downloadCount);
  auto* echo = app.add_subcommand("echo", "Round-trip times of echoed datagrams");
  addCommon(echo, o, false, true);
  echoCount = echo->add_option("--count", o.Count, "Echoes to send (default: from --duration)");
  echo->add_option("--interval", o.Interval, "Seconds between echoes")->capture_default_str();
  echo->add_option("--duration", o.Duration, "Seconds the test lasts")->capture_default_str();
  echo->add_option("--size", o.Size, "Datagram size in bytes (default 64)");
  echo->add_option("--csv", o.Csv, "Write one row per echo to this file");
  auto* version = app.add_subcommand("version", "Ask the server for its protocol version");
  addCommon(version, o, true, false);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : EXIT_USAGE;
  }
  auto rate = parseRate(o.RateText);
  if (!rate) return fail(EXIT_USAGE, "--rate: not a rate: " + o.RateText);
  o.Rate = *rate;
  if (upload->parsed()) {
    o.CountGiven = uploadCount->count() > 0;
    return runUpload(o);
  }
  if (download->parsed()) {
    o.CountGiven = downloadCount->count() > 0;
    return runDownload(o);
  }
  if (echo->parsed()) {
    o.CountGiven = echoCount->count() > 0;
    if (echo->get_option("--size")->count() == 0) o.Size = 64;
    return runEchoTest(o);
  }
  return runVersion(o);
}
