// Latency under load: echo probes while the path is idle, then beside a download, an upload
// and both at once, each load a session of its own.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "protocol/protocol.hpp"
#include "protocol/wire.hpp"
#include "udpclient/run.hpp"
#include "udpclient/units.hpp"

namespace {

struct LoadFigures {
  bool Active = false;
  uint64_t Sent = 0, Received = 0, Lost = 0;
  double Loss = 0, RateBps = 0;
  Spread Delay;  // one-way delay variation of the load's direction
  // Datagrams planned; how far behind its schedule the stream ended (download) or its
  // sender went (upload); schedule the upload's sender gave up.
  uint64_t Planned = 0;
  int64_t BehindNs = 0, SlippedNs = 0;
};

struct Phase {
  Phase(const char* name, bool down, bool up) : Name(name), Down(down), Up(up) {}
  const char* Name;
  bool Down, Up;
  // Filled by the run, times in seconds since the test's start.
  double From = 0, To = 0;
  EchoRun Probes;
  Spread Rtt;
  uint64_t ProbesLost = 0;
  double ProbeLoss = 0;
  LoadFigures Download, Upload;
};

// Probes are small, like the packets of a call or a game that suffer from a full queue.
constexpr uint32_t PROBE_SIZE = 64;
// The probes' wait for late replies at the end of a phase.
constexpr auto PROBE_TAIL = std::chrono::milliseconds(1000);

// A download's count is what was asked of the server, which does not say what it sent.
JsonObject loadJson(const LoadFigures& f, const char* countName) {
  JsonObject j;
  j.add(countName, f.Sent);
  j.add("received", f.Received);
  j.add("lost", f.Lost);
  j.add("loss", f.Loss);
  j.add("rate_bps", f.RateBps);
  addDelayVariation(j, f.Delay);
  j.add("planned", f.Planned);
  j.add("behind_ns", f.BehindNs);
  j.add("sender_slipped_ns", f.SlippedNs);
  return j;
}

// A ratio to the idle phase in three significant digits, so that 708 fits its column.
std::string ratioText(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, x >= 99.95 ? "%.0f" : x >= 9.995 ? "%.1f" : "%.2f", x);
  return buf;
}

// "down 91.8 Mbit/s loss 0.00 % delay p99 +1.93 ms": the load, and how far its direction's
// one-way delay rose above the fastest datagram's.
std::string loadText(const char* direction, const LoadFigures& f) {
  std::string text =
      std::string(direction) + " " + formatRate(f.RateBps) + " loss " + percentText(f.Loss);
  if (f.Delay.Count >= 2) text += " delay p99 " + formatDelta(f.Delay.P99);
  return text;
}

// The whole test: the sockets and sessions of each phase, and what the plot needs.
class LoadedTest {
 public:
  LoadedTest(Options& o, Reporter& r) : o_(o), r_(r) {}
  int run();

 private:
  // Runs a phase from startMono (monotonic), where the one before it ended, so that the
  // phases and their intervals tile the test.
  Status runPhase(Phase& p, int64_t startMono);
  std::string plot() const;

  Options& o_;
  Reporter& r_;
  ServerAddress server_;
  StreamPlan plan_;
  asio::io_context ctx_;
  std::unique_ptr<asio::ip::udp::socket> probes_;
  int64_t startMono_ = 0, startWall_ = 0;
  bool warned_ = false;
  bool answered_ = false;  // a probe came back: the measurement port was there
  CsvFile csv_;
  // Arrival times of the load (ns since the start) and sizes, for the plot; the upload's on
  // the server's clock, moved onto this one by the fastest datagram's transit.
  std::vector<std::pair<double, double>> downBytes_, upBytes_;
  // The running phase's load, read by the live lines.
  const ReceivedStream* liveDown_ = nullptr;
  const PacedSend* liveUp_ = nullptr;
  std::vector<Phase> phases_ = {{"idle", false, false},
                                {"download", true, false},
                                {"upload", false, true},
                                {"both", true, true}};
};

Status LoadedTest::runPhase(Phase& p, int64_t startMono) {
  p.From = static_cast<double>(startMono - startMono_) / 1e9;
  uint32_t downId = 0, upId = 0;
  uint32_t rate = static_cast<uint32_t>(o_.Rate);
  Status st;
  if (p.Down)
    st = openSession(server_, MessageType::Download, static_cast<uint32_t>(plan_.Count), o_.Size,
                     rate, downId);
  if (st.ok() && p.Up) {
    st = openSession(server_, MessageType::Upload, static_cast<uint32_t>(plan_.Count), o_.Size,
                     rate, upId);
  }
  if (!st.ok()) return st;
  asio::ip::udp::socket downSock(ctx_), upSock(ctx_);
  if (p.Down) st = openMeasurementSocket(server_, downSock);
  if (st.ok() && p.Up) st = openMeasurementSocket(server_, upSock);
  if (!st.ok()) return st;
  if (p.Down) {
    int got = prepareReceiver(downSock.native_handle(), DOWNLOAD_RECEIVE_BUFFER);
    std::string warning = receiveBufferWarning(DOWNLOAD_RECEIVE_BUFFER, got);
    if (!warning.empty() && !warned_) Reporter::notice(warning);
    warned_ = true;
  }

  ReceivedStream down;
  PacedSend up;
  liveDown_ = p.Down ? &down : nullptr;
  liveUp_ = p.Up ? &up : nullptr;
  auto pause = std::chrono::nanoseconds(plan_.PauseNs);
  auto firstWait = millis(o_.Timeout) + std::chrono::ceil<std::chrono::milliseconds>(pause);
  auto idle = std::max<std::chrono::milliseconds>(
      std::chrono::seconds(1), std::chrono::ceil<std::chrono::milliseconds>(10 * pause));
  std::thread receiver, sender;
  if (p.Down) {
    receiver = std::thread([&] {
      unsigned char start[DATAGRAM_HEADER_SIZE];
      putDatagramHeader(start, MessageType::DownloadContinue, downId);
      std::error_code ec;
      downSock.send(asio::buffer(start), 0, ec);
      Ticker none;
      if (!ec) {
        receiveStream(downSock.native_handle(), downId, plan_.Count, firstWait, idle, none, down);
      }
      down.Unreachable = down.Unreachable || ec == asio::error::connection_refused;
    });
  }
  // The upload's records are fetched as soon as it has settled, not after the probes'
  // tail, so that the export comes well within the session's life.
  std::vector<Arrival> records;
  Status exported;
  if (p.Up) {
    sender = std::thread([&, control = server_]() mutable {
      Ticker none;
      int64_t limit = static_cast<int64_t>(uploadSeconds(plan_) * 1e9) + UPLOAD_OVERRUN_NS;
      sendPaced(upSock.native_handle(), upId, o_.Size, plan_.Count, plan_.PauseNs, limit, none, up);
      if (up.Unreachable) return;
      std::this_thread::sleep_for(UPLOAD_SETTLE);
      exported = exportRecords(control, upId, records);
    });
  }
  uint64_t count = std::max<uint64_t>(1, static_cast<uint64_t>(o_.Duration / o_.Spacing));
  EchoWindow window;
  uint64_t downSeen = 0, upSeen = 0;
  Intervals intervals(o_.Interval, [&](Span s) {
    s.From += p.From;
    s.To += p.From;
    window.take(p.Probes.SendTimes, p.Probes.Replies, p.Probes.Sent, nowNanos(),
                PROBE_TAIL.count() * 1'000'000);
    EchoWindow::Figures f = window.close();
    JsonObject j = echoJson(s, f);
    j.add("phase", p.Name);
    std::string line =
        spanText(s) + "  " + p.Name + "  " + echoLine(s, f).substr(spanText(s).size() + 2);
    double seconds = s.To - s.From;
    if (liveDown_) {
      uint64_t b = liveDown_->Bytes.load(std::memory_order_relaxed);
      double bps = static_cast<double>(b - downSeen) * 8 / seconds;
      downSeen = b;
      j.add("download_rate_bps", bps);
      line += "  down " + formatRate(bps);
    }
    if (liveUp_) {
      uint64_t b = liveUp_->Bytes.load(std::memory_order_relaxed);
      double bps = static_cast<double>(b - upSeen) * 8 / seconds;
      upSeen = b;
      j.add("upload_rate_bps", bps);
      line += "  up " + formatRate(bps);
    }
    r_.interval(line, j);
  });
  // The phase's intervals run from its start, the opening of its sessions included.
  Ticker ticker = intervals.ticker(startMono, static_cast<int64_t>(o_.Duration * 1e9));
  runEcho(probes_->native_handle(), count, static_cast<int64_t>(o_.Spacing * 1e9), PROBE_SIZE,
          std::min(PROBE_TAIL, millis(o_.Timeout)), ticker, p.Probes);
  if (receiver.joinable()) receiver.join();
  if (sender.joinable()) sender.join();
  // The last interval runs to the end of the phase: the load's tail and its export too.
  int64_t endMono = monotonicNanos();
  if (!p.Probes.Unreachable) intervals.finish(endMono);
  p.To = static_cast<double>(endMono - startMono_) / 1e9;
  liveDown_ = nullptr;
  liveUp_ = nullptr;
  answered_ = answered_ || repliesOf(p.Probes) > 0 || !down.Arrivals.empty();
  if (p.Probes.Unreachable || down.Unreachable || up.Unreachable) {
    return {Fault::Network, unreachableText(server_, answered_)};
  }
  csv_.lead(p.Name);
  for (uint64_t i = 0; i < p.Probes.Sent; ++i) {
    csv_.row(i, p.Probes.SendTimes[i], p.Probes.Replies[i], p.Probes.Replies[i] >= 0);
  }

  std::vector<double> rtts;
  for (uint64_t i = 0; i < p.Probes.Sent; ++i) {
    if (p.Probes.Replies[i] >= 0) {
      rtts.push_back(static_cast<double>(p.Probes.Replies[i] - p.Probes.SendTimes[i]));
    }
  }
  p.Rtt = spreadOf(rtts);
  p.ProbesLost = p.Probes.Sent - p.Rtt.Count;
  p.ProbeLoss =
      p.Probes.Sent ? static_cast<double>(p.ProbesLost) / static_cast<double>(p.Probes.Sent) : 0;
  if (p.Down) {
    StreamStats s = streamStats(down.Arrivals, plan_.Count, {});
    // Against the schedule, as the download test measures it.
    std::vector<int64_t> schedule(plan_.Count);
    for (uint64_t i = 0; i < plan_.Count; ++i)
      schedule[i] = static_cast<int64_t>(i) * plan_.PauseNs;
    p.Download = {true,
                  plan_.Count,
                  s.Unique,
                  s.Lost,
                  s.LossRatio,
                  s.RateBps,
                  delayVariation(down.Arrivals, schedule)};
    p.Download.Planned = plan_.Count;
    p.Download.BehindNs = streamBehindNs(down.Arrivals, plan_.Count, plan_.PauseNs);
    if (p.Download.BehindNs > BEHIND_NOTICE_NS) {
      Reporter::notice(std::string(p.Name) + ": the download ended " +
                       formatNanos(static_cast<double>(p.Download.BehindNs)) +
                       " behind its schedule: the server's sender fell behind, or a queue on "
                       "the path held it");
    }
    for (const Arrival& a : down.Arrivals) {
      downBytes_.push_back({static_cast<double>(a.Time - startWall_), static_cast<double>(a.Size)});
    }
  }
  if (p.Up) {
    if (!exported.ok()) return exported;
    StreamStats s = streamStats(records, up.Sent, up.SendTimes);
    p.Upload = {true,
                up.Sent,
                s.Unique,
                s.Lost,
                s.LossRatio,
                s.RateBps,
                delayVariation(records, up.SendTimes)};
    // What the path delivered, not what was offered: the server's arrivals, each taken to
    // this clock as its send time plus its transit above the fastest one's.
    int64_t fastest = INT64_MAX;
    for (const Arrival& a : records) {
      if (a.Id < up.SendTimes.size()) fastest = std::min(fastest, a.Time - up.SendTimes[a.Id]);
    }
    p.Upload.Planned = plan_.Count;
    p.Upload.BehindNs = up.MaxBehindNs;
    p.Upload.SlippedNs = up.SlippedNs;
    std::string behind = senderBehindText(up.Sent, plan_.Count, up.SlippedNs);
    if (!behind.empty()) Reporter::notice(std::string(p.Name) + ": " + behind);
    for (const Arrival& a : records) {
      if (a.Id >= up.SendTimes.size()) continue;
      upBytes_.push_back(
          {static_cast<double>(a.Time - fastest - startWall_), static_cast<double>(a.Size)});
    }
  }
  return {};
}

std::string LoadedTest::plot() const {
  Panel rtt{"Round-trip time of the probes, by phase", "seconds since the start", "ms", {}, {}};
  Series dots{"rtt", "#1f77b4", {}, {}, true};
  Series median{"median of the phase", "#2ca02c", {}, {}, false};
  Series p99{"p99 of the phase", "#d62728", {}, {}, false};
  for (const Phase& p : phases_) {
    rtt.Bands.push_back({p.From, p.To, p.Name});
    Series s = rttSeries(p.Probes, startWall_);
    dots.X.insert(dots.X.end(), s.X.begin(), s.X.end());
    dots.Y.insert(dots.Y.end(), s.Y.begin(), s.Y.end());
    if (p.Rtt.Count == 0) continue;
    // Each phase's level on its own, not joined to the next.
    for (double x : {p.From, p.To, double{NAN}}) {
      median.X.push_back(x);
      median.Y.push_back(std::isnan(x) ? NAN : p.Rtt.Median / 1e6);
      p99.X.push_back(x);
      p99.Y.push_back(std::isnan(x) ? NAN : p.Rtt.P99 / 1e6);
    }
  }
  rtt.Lines = {thin(dots, 4000), median, p99};
  double end = std::max({phases_.back().To * 1e9, spanOf(downBytes_), spanOf(upBytes_)});
  double bin = std::max({1e6, end / 100, 20 * static_cast<double>(plan_.PauseNs)});
  Panel load{"Load delivered", "seconds since the start", "Mbit/s", {}, {}};
  for (const Phase& p : phases_) load.Bands.push_back({p.From, p.To, p.Name});
  load.Lines.push_back(rateSeries("download received", "#9467bd", downBytes_, bin, end));
  load.Lines.push_back(rateSeries("upload received", "#ff7f0e", upBytes_, bin, end));
  return renderSvg("udpclient loaded, " + formatRate(static_cast<double>(o_.Rate)) +
                       " each way, probes every " + formatNanos(o_.Spacing * 1e9),
                   {rtt, load});
}

int LoadedTest::run() {
  describe(o_, r_);
  std::string error;
  Options stream = o_;
  stream.CountGiven = false;
  if (!planStream("loaded", stream, plan_, error)) return r_.failure(CLIENT_EXIT_USAGE, error);
  if (plan_.PauseNs == 0) {
    return r_.failure(CLIENT_EXIT_USAGE, "the loaded test needs a paced load: give --rate above 0");
  }
  if (uploadSeconds(plan_) > UPLOAD_MAX_SECONDS) {
    return r_.failure(CLIENT_EXIT_USAGE,
                      "each phase's upload must end within 8 s, since the server forgets a "
                      "session 10 s after opening it: lower --duration");
  }
  describe(o_, r_, plan_.Count, o_.Duration);
  // One row per probe, the phase first; the load's datagrams are the upload's and
  // download's own tests.
  if (!o_.Csv.empty() && !csv_.open(o_.Csv, "send_ns", "phase")) {
    return r_.failure(CLIENT_EXIT_USAGE, "cannot write " + o_.Csv + ": " + std::strerror(errno));
  }
  server_ = {o_.Host, {}, o_.TcpPort, o_.UdpPort, millis(o_.Timeout)};
  Status st = resolveServer(o_.Host, server_);
  // One control request narrows the addresses to the one that answers, for every socket.
  uint32_t version = 0;
  if (st.ok()) st = queryVersion(server_, version);
  probes_ = std::make_unique<asio::ip::udp::socket>(ctx_);
  if (st.ok()) st = openMeasurementSocket(server_, *probes_);
  if (!st.ok()) return failWith(r_, st, o_);
  std::string where = endpointText(server_.Candidates.front(), o_.UdpPort);
  r_.line("loaded test against " + where + ": 4 phases of " + formatNanos(o_.Duration * 1e9) +
          ", load " + formatRate(static_cast<double>(o_.Rate)) + " of " + std::to_string(o_.Size) +
          "-byte datagrams each way, probes every " + formatNanos(o_.Spacing * 1e9));
  startMono_ = monotonicNanos();
  startWall_ = nowNanos();
  int64_t phaseStart = startMono_;
  for (Phase& p : phases_) {
    st = runPhase(p, phaseStart);
    phaseStart = startMono_ + static_cast<int64_t>(p.To * 1e9);
    if (!st.ok()) return failWith(r_, st, o_);
    if (p.Rtt.Count == 0) {
      return r_.failure(CLIENT_EXIT_NETWORK, std::string("no probe came back in the ") + p.Name +
                                                 " phase from " + where +
                                                 ": check --udp-port or the firewall");
    }
  }
  if (!csv_.close()) return r_.failure(CLIENT_EXIT_USAGE, "cannot write " + o_.Csv);
  if (!o_.Plot.empty() && !writeFile(o_.Plot, plot())) {
    return r_.failure(CLIENT_EXIT_USAGE, "cannot write " + o_.Plot);
  }

  const Spread& idle = phases_.front().Rtt;
  std::vector<JsonObject> list;
  char head[160];
  std::snprintf(head, sizeof head, "%-9s %-10s %-10s %-10s %-6s %-10s %-6s %-11s %s", "phase",
                "rtt median", "p99", "+median", "x", "+p99", "x", "probe loss", "load");
  r_.line(head);
  for (const Phase& p : phases_) {
    double upMedian = p.Rtt.Median - idle.Median, upP99 = p.Rtt.P99 - idle.P99;
    double xMedian = idle.Median > 0 ? p.Rtt.Median / idle.Median : 0;
    double xP99 = idle.P99 > 0 ? p.Rtt.P99 / idle.P99 : 0;
    JsonObject j;
    j.add("phase", p.Name);
    j.add("start_s", p.From);
    j.add("end_s", p.To);
    j.add("probes_sent", p.Probes.Sent);
    j.add("probes_received", p.Rtt.Count);
    j.add("probes_lost", p.ProbesLost);
    j.add("probe_loss", p.ProbeLoss);
    j.add("rtt_min_ns", p.Rtt.Min);
    j.add("rtt_median_ns", p.Rtt.Median);
    j.add("rtt_p99_ns", p.Rtt.P99);
    j.add("rtt_max_ns", p.Rtt.Max);
    j.add("increase_median_ns", upMedian);
    j.add("increase_p99_ns", upP99);
    j.add("ratio_median", xMedian);
    j.add("ratio_p99", xP99);
    std::string load;
    if (p.Download.Active) {
      j.add("download", loadJson(p.Download, "requested"));
      load += loadText("down", p.Download);
      if (p.Download.BehindNs > BEHIND_NOTICE_NS) {
        load += " (ended " + formatNanos(static_cast<double>(p.Download.BehindNs)) + " behind)";
      }
    }
    if (p.Upload.Active) {
      j.add("upload", loadJson(p.Upload, "sent"));
      load += std::string(load.empty() ? "" : ", ") + loadText("up", p.Upload);
      if (!senderBehindText(p.Upload.Sent, p.Upload.Planned, p.Upload.SlippedNs).empty()) {
        load += " (sender behind: " + std::to_string(p.Upload.Sent) + " of " +
                std::to_string(p.Upload.Planned) + " sent)";
      }
    }
    if (load.empty()) load = "none";
    list.push_back(j);
    char row[320];
    std::snprintf(row, sizeof row, "%-9s %-10s %-10s %-10s %-6s %-10s %-6s %-11s %s", p.Name,
                  formatNanos(p.Rtt.Median).c_str(), formatNanos(p.Rtt.P99).c_str(),
                  formatDelta(upMedian).c_str(), ratioText(xMedian).c_str(),
                  formatDelta(upP99).c_str(), ratioText(xP99).c_str(),
                  percentText(p.ProbeLoss).c_str(), load.c_str());
    r_.line(row);
  }
  JsonObject j;
  j.add("server", where);
  j.add("pause_ns", plan_.PauseNs);
  j.add("phases", list);
  r_.results(j);
  return 0;
}

}  // namespace

int runLoaded(Options& o, Reporter& r) { return LoadedTest(o, r).run(); }
