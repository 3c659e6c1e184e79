// The capacity test. Each trial of the search is a short stream at one rate, run on a quiet
// path and measured before the next: upstream a new upload session per trial (so that its
// export holds that trial's records only), downstream one stream of a download session at
// the trial's rate (a session serves every trial at its rate while it lives). Nothing else
// crosses the path during a trial but, in every other trial after the first congestion,
// echo probes for the RTT beside the load; those trials do not count towards the capacity.
#include "udpclient/capacity.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "protocol/protocol.hpp"
#include "protocol/wire.hpp"
#include "udpclient/run.hpp"
#include "udpclient/search.hpp"
#include "udpclient/units.hpp"

namespace {

// Time for the server's receiving thread to file the last datagrams of a trial, which came
// in before the export request did, before they are exported.
constexpr auto UPLOAD_FILE_WAIT = std::chrono::milliseconds(3);
// A stream has ended when nothing more arrived for this long (or several pauses) after
// its last datagram was due.
constexpr int64_t STREAM_END_IDLE_NS = 10'000'000;

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string secondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

// One trial as run and measured.
struct Trial {
  double OfferedIpBps = 0;
  double From = 0, To = 0;  // seconds since the direction's start
  bool Probed = false;
  bool Saturated = false;  // the bottleneck delivered less than offered, its queue standing
  TrialInput Input;
  TrialFigures Figures;
  std::vector<double> RttNs;  // probes beside the load
  uint64_t ProbesSent = 0;
};

// What one direction found.
struct Direction {
  const char* Name = "";
  bool Up = true;
  std::vector<Trial> Trials;
  double SearchSeconds = 0;
  int64_t MinDelay = INT64_MAX;
  int64_t StartWall = 0;
  bool Saturated = false;
  bool Capped = false;  // the server refused a rate: its limit bounded the search
  double CeilingBps = 0;
  // The maximum: the trial and the busy run.
  // The trial of the run whose rate is the capacity, and the first that saturated the path.
  size_t BestTrial = 0, FirstSaturated = 0;
  double CapacityIpBps = 0;
  double MaxRunIpBps = 0;  // the fastest busy run
  Spread Rtt;
  uint64_t ProbesSent = 0;
};

class CapacityTest {
 public:
  CapacityTest(Options& o, Reporter& r) : o_(o), r_(r) {}
  int run();

 private:
  Status runDirection(Direction& d);
  Status uploadTrial(double ipBps, Trial& t);
  Status downloadTrial(double ipBps, Trial& t);
  void probe(Trial& t, const std::function<Status()>& load, Status& st);
  void conclude(Direction& d);
  JsonObject directionJson(const Direction& d) const;
  void report(const Direction& d);
  std::string plot() const;
  bool writeCsv() const;
  uint32_t payloadRate(double ipBps) const {
    double p = ipBps * o_.Size / static_cast<double>(o_.Size + IP_UDP_HEADER_BYTES);
    return static_cast<uint32_t>(std::clamp(p, 1.0, static_cast<double>(UINT32_MAX)));
  }

  Options& o_;
  Reporter& r_;
  ServerAddress server_;
  asio::io_context ctx_;
  std::unique_ptr<asio::ip::udp::socket> data_, probes_;
  SearchConfig config_;
  std::vector<Direction> directions_;
  // Download sessions by payload rate: ID and when opened (monotonic).
  std::map<uint32_t, std::pair<uint32_t, int64_t>> downSessions_;
  std::string where_;
};

// The plan of a trial at a payload rate: the pause and the datagrams for one trial's time.
StreamPlan trialPlan(uint32_t size, uint32_t rate) {
  StreamPlan p;
  p.PauseNs = static_cast<int64_t>(CalcPause(size, rate));
  uint64_t n = p.PauseNs > 0 ? static_cast<uint64_t>(CAPACITY_TRIAL_NS / p.PauseNs) : 0;
  p.Count = std::max(n, CAPACITY_TRIAL_DATAGRAMS);
  return p;
}

Status CapacityTest::uploadTrial(double ipBps, Trial& t) {
  uint32_t rate = payloadRate(ipBps);
  StreamPlan plan = trialPlan(o_.Size, rate);
  uint32_t id = 0;
  Status st = openSession(server_, MessageType::Upload, static_cast<uint32_t>(plan.Count), o_.Size,
                          rate, id);
  if (!st.ok()) return st;
  PacedSend sent;
  Ticker none;
  sendPaced(data_->native_handle(), id, o_.Size, plan.Count, plan.PauseNs,
            static_cast<int64_t>(plan.Count) * plan.PauseNs + UPLOAD_OVERRUN_NS, none, sent);
  if (sent.Unreachable) return {Fault::Network, unreachableText(server_)};
  std::this_thread::sleep_for(UPLOAD_FILE_WAIT);
  t.Input.Sent = sent.Sent;
  t.Input.SendTimes = std::move(sent.SendTimes);
  return exportRecords(server_, id, t.Input.Arrivals);
}

Status CapacityTest::downloadTrial(double ipBps, Trial& t) {
  uint32_t rate = payloadRate(ipBps);
  StreamPlan plan = trialPlan(o_.Size, rate);
  int64_t now = monotonicNanos();
  auto cached = downSessions_.find(rate);
  if (cached == downSessions_.end() || now - cached->second.second > CAPACITY_SESSION_REUSE_NS) {
    uint32_t id = 0;
    Status st = openSession(server_, MessageType::Download, static_cast<uint32_t>(plan.Count),
                            o_.Size, rate, id);
    if (!st.ok()) return st;
    cached = downSessions_.insert_or_assign(rate, std::make_pair(id, now)).first;
  }
  uint32_t id = cached->second.first;
  unsigned char start[DATAGRAM_HEADER_SIZE];
  putDatagramHeader(start, MessageType::DownloadContinue, id);
  std::error_code ec;
  int64_t wall = nowNanos();
  data_->send(asio::buffer(start), 0, ec);
  if (ec == asio::error::connection_refused) return {Fault::Network, unreachableText(server_)};
  if (ec) return {Fault::Network, "cannot send to " + where_ + ": " + ec.message()};
  ReceivedStream got;
  Ticker none;
  // A stream has ended once its schedule has passed and nothing more came for a while; a
  // pause of the server's sender within the schedule does not end it.
  int64_t idleNs = std::max(STREAM_END_IDLE_NS, 4 * plan.PauseNs);
  auto idle = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(idleNs));
  int64_t end = monotonicNanos() + static_cast<int64_t>(plan.Count + 1) * plan.PauseNs + idleNs;
  auto firstWait = millis(o_.Timeout) + std::chrono::ceil<std::chrono::milliseconds>(
                                            std::chrono::nanoseconds(plan.PauseNs));
  do {
    receiveStream(data_->native_handle(), id, plan.Count, firstWait, idle, none, got);
  } while (!got.Unreachable && !got.Arrivals.empty() && got.Arrivals.size() < plan.Count &&
           monotonicNanos() < end);
  if (got.Unreachable) return {Fault::Network, unreachableText(server_)};
  if (got.Arrivals.empty()) {
    return {Fault::Network, "no datagram of the stream arrived from " + where_ + " within " +
                                formatNanos(o_.Timeout * 1e9) +
                                ": check --udp-port or the firewall"};
  }
  // The server sends datagram i one pause after the one before, the first one pause after
  // the request came; its send times stand in as the schedule from the request's send.
  t.Input.Sent = plan.Count;
  t.Input.SendTimes.resize(plan.Count);
  for (uint64_t i = 0; i < plan.Count; ++i) {
    t.Input.SendTimes[i] = wall + static_cast<int64_t>(i + 1) * plan.PauseNs;
  }
  t.Input.Arrivals = std::move(got.Arrivals);
  return {};
}

// Runs the load with echo probes beside it, on their own socket and thread.
void CapacityTest::probe(Trial& t, const std::function<Status()>& load, Status& st) {
  EchoRun run;
  uint64_t count = static_cast<uint64_t>(CAPACITY_TRIAL_NS / CAPACITY_PROBE_SPACING_NS);
  std::thread prober([&] {
    Ticker none;
    runEcho(probes_->native_handle(), count, CAPACITY_PROBE_SPACING_NS, ECHO_MIN_SIZE,
            std::min(millis(o_.Timeout), std::chrono::milliseconds(500)), none, run);
  });
  st = load();
  prober.join();
  t.ProbesSent = run.Sent;
  for (size_t i = 0; i < run.Sent; ++i) {
    if (run.Replies[i] >= 0)
      t.RttNs.push_back(static_cast<double>(run.Replies[i] - run.SendTimes[i]));
  }
}

Status CapacityTest::runDirection(Direction& d) {
  RateSearch search(config_);
  d.StartWall = nowNanos();
  int64_t start = monotonicNanos();
  int64_t budget = static_cast<int64_t>(o_.Duration * 1e9);
  int64_t lastReport = start;
  size_t reported = 0;
  // A live line for the trials of each interval, and one for the rest at the end.
  auto live = [&](int64_t now, bool last) {
    if (o_.Interval <= 0 || reported == d.Trials.size()) return;
    if (!last && now - lastReport < static_cast<int64_t>(o_.Interval * 1e9)) return;
    Span s{static_cast<double>(lastReport - start) / 1e9, static_cast<double>(now - start) / 1e9};
    lastReport = now;
    double offered = 0, delivered = 0, busy = 0;
    uint64_t sent = 0, lost = 0;
    for (size_t k = reported; k < d.Trials.size(); ++k) {
      const Trial& t = d.Trials[k];
      offered = t.OfferedIpBps;
      delivered = std::max(delivered, t.Figures.DeliveredIpBps);
      busy = std::max(busy, t.Figures.BusyIpBps);
      sent += t.Figures.Sent;
      lost += t.Figures.Lost;
    }
    uint64_t trials = d.Trials.size() - reported;
    reported = d.Trials.size();
    // The capacity as it would be reported now.
    std::vector<const TrialFigures*> saturated;
    for (const Trial& t : d.Trials) {
      if (t.Saturated && !t.Probed) saturated.push_back(&t.Figures);
    }
    double sofar = capacityOf(saturated);
    double loss = sent ? static_cast<double>(lost) / static_cast<double>(sent) : 0;
    JsonObject j;
    j.add("start_s", s.From);
    j.add("end_s", s.To);
    j.add("direction", d.Name);
    j.add("trials", trials);
    j.add("offered_ip_bps", offered);
    j.add("delivered_ip_bps", delivered);
    j.add("busy_ip_bps", busy);
    j.add("loss", loss);
    j.add("capacity_so_far_ip_bps", sofar);
    r_.interval(spanText(s) + "  " + d.Name + "  " + std::to_string(trials) +
                    (trials == 1 ? " trial" : " trials") + ", now " + formatRate(offered) +
                    "  delivered " + formatRate(delivered) + "  busy " +
                    (busy > 0 ? formatRate(busy) : std::string("-")) + "  loss " +
                    percentText(loss) + "  capacity so far " +
                    (sofar > 0 ? formatRate(sofar) : std::string("-")),
                j);
  };
  while (!search.done()) {
    int64_t now = monotonicNanos();
    double rate = search.rate();
    // A trial at this rate must still fit in the time left.
    double trialNs =
        std::max(static_cast<double>(CAPACITY_TRIAL_NS),
                 CAPACITY_TRIAL_DATAGRAMS * 8e9 * (o_.Size + IP_UDP_HEADER_BYTES) / rate);
    if (now - start + static_cast<int64_t>(trialNs) > budget && !d.Trials.empty()) break;
    Trial t;
    t.OfferedIpBps = rate;
    t.From = static_cast<double>(now - start) / 1e9;
    // Probes go with every other trial once the search is near the capacity.
    t.Probed = !search.fast() && d.Trials.size() % 2 == 1;
    auto load = [&] { return d.Up ? uploadTrial(rate, t) : downloadTrial(rate, t); };
    Status st;
    if (t.Probed) {
      probe(t, load, st);
    } else {
      st = load();
    }
    if (st.Kind == Fault::Busy && rate > config_.StartBps) {
      // The server's bandwidth limit is below this rate: search below it.
      d.Capped = true;
      d.CeilingBps = rate;
      search.ceilingAt(rate);
      continue;
    }
    if (st.Kind == Fault::Busy) {
      return {Fault::Busy, st.Text + "; the server refuses even the search's first rate (" +
                               formatRate(rate) + "): its bandwidth limit is below it"};
    }
    if (!st.ok()) return st;
    t.To = static_cast<double>(monotonicNanos() - start) / 1e9;
    // Upstream the send times are the client's own, so the path's minimum holds from trial
    // to trial; downstream each stream's start is known only to within the time its request
    // took, so each stream is its own reference (it starts on an empty queue).
    int64_t fresh = INT64_MAX;
    t.Figures = analyzeTrial(t.Input, d.Up ? d.MinDelay : fresh, config_);
    t.Saturated = search.saturates(t.Figures, rate);
    search.feed(t.Figures);
    d.Trials.push_back(std::move(t));
    live(monotonicNanos(), false);
  }
  live(monotonicNanos(), true);
  d.SearchSeconds = static_cast<double>(monotonicNanos() - start) / 1e9;
  d.Saturated = search.saturated();
  conclude(d);
  return {};
}

void CapacityTest::conclude(Direction& d) {
  // Over the busy runs of the trials that saturated the path without probes beside them,
  // whose bytes were the load's alone. Without any, the most a trial delivered, which says
  // only that the path carries at least that much.
  std::vector<const TrialFigures*> saturated;
  for (const Trial& t : d.Trials) {
    if (t.Saturated && !t.Probed) saturated.push_back(&t.Figures);
  }
  d.CapacityIpBps = capacityOf(saturated);
  d.Saturated = d.CapacityIpBps > 0;
  bool reached = false;
  for (size_t k = 0; k < d.Trials.size(); ++k) {
    const Trial& t = d.Trials[k];
    if (!d.Saturated && t.Figures.DeliveredIpBps > d.CapacityIpBps) {
      d.CapacityIpBps = t.Figures.DeliveredIpBps;
      d.BestTrial = k;
    }
    if (!d.Saturated || !t.Saturated || t.Probed) continue;
    if (!reached) d.FirstSaturated = k;
    reached = true;
    for (const BusyRun& run : t.Figures.Busy) {
      if (run.IpBps == d.CapacityIpBps) d.BestTrial = k;
      d.MaxRunIpBps = std::max(d.MaxRunIpBps, run.IpBps);
    }
  }
  std::vector<double> rtts;
  for (const Trial& t : d.Trials) {
    rtts.insert(rtts.end(), t.RttNs.begin(), t.RttNs.end());
    d.ProbesSent += t.ProbesSent;
  }
  d.Rtt = spreadOf(rtts);
}

JsonObject CapacityTest::directionJson(const Direction& d) const {
  JsonObject j;
  double payload = d.CapacityIpBps * o_.Size / static_cast<double>(o_.Size + IP_UDP_HEADER_BYTES);
  j.add("capacity_ip_bps", d.CapacityIpBps);
  j.add("capacity_payload_bps", payload);
  j.add("saturated", d.Saturated);
  if (d.Capped) j.add("server_limit_below_bps", d.CeilingBps);
  const Trial* best = d.Trials.empty() ? nullptr : &d.Trials[d.BestTrial];
  j.add("max_subinterval_ip_bps", d.MaxRunIpBps);
  j.add("reached_s", d.Trials.empty() ? 0.0 : d.Trials[d.FirstSaturated].From);
  j.add("search_s", d.SearchSeconds);
  j.add("trials", static_cast<uint64_t>(d.Trials.size()));
  if (best) {
    j.add("offered_ip_bps", best->OfferedIpBps);
    j.add("sent", best->Figures.Sent);
    j.add("lost", best->Figures.Lost);
    j.add("loss", best->Figures.Loss);
    j.add("reordered", best->Figures.Reordered);
    j.add("delay_var_max_ns", best->Figures.DelayRangeNs);
  }
  j.add("probes_sent", d.ProbesSent);
  j.add("probes_received", d.Rtt.Count);
  j.add("rtt_min_ns", d.Rtt.Min);
  j.add("rtt_median_ns", d.Rtt.Median);
  j.add("rtt_p99_ns", d.Rtt.P99);
  std::vector<JsonObject> rows;
  for (const Trial& t : d.Trials) {
    JsonObject row;
    row.add("start_s", t.From);
    row.add("end_s", t.To);
    row.add("offered_ip_bps", t.OfferedIpBps);
    row.add("sent", t.Figures.Sent);
    row.add("received", t.Figures.Received);
    row.add("lost", t.Figures.Lost);
    row.add("loss", t.Figures.Loss);
    row.add("reordered", t.Figures.Reordered);
    row.add("delivered_ip_bps", t.Figures.DeliveredIpBps);
    row.add("busy_ip_bps", t.Figures.BusyIpBps);
    row.add("busy_ns", t.Figures.BusyNs);
    row.add("delay_var_max_ns", t.Figures.DelayRangeNs);
    row.add("congested", t.Figures.Congested);
    row.add("saturated", t.Saturated);
    row.add("probed", t.Probed);
    rows.push_back(row);
  }
  j.add("subintervals", rows);
  return j;
}

void CapacityTest::report(const Direction& d) {
  if (!r_.text()) return;
  r_.line(std::string(d.Name) + ": sub-intervals (trials)");
  char head[200];
  std::snprintf(head, sizeof head, "  %-13s %-13s %-13s %-13s %-8s %-8s %-10s %s", "seconds",
                "offered", "delivered", "busy", "busy ms", "loss", "delay+", "");
  r_.line(trimmed(head));
  for (size_t k = 0; k < d.Trials.size(); ++k) {
    const Trial& t = d.Trials[k];
    char span[32], busyMs[16];
    std::snprintf(span, sizeof span, "%.3f-%.3f", t.From, t.To);
    std::snprintf(busyMs, sizeof busyMs, "%.1f", static_cast<double>(t.Figures.BusyNs) / 1e6);
    std::string note = t.Saturated ? "saturated" : t.Figures.Congested ? "queue" : "";
    if (t.Probed) note += note.empty() ? "probed" : ", probed";
    if (d.Saturated && k == d.BestTrial) note += ", median run";
    char row[256];
    std::snprintf(row, sizeof row, "  %-13s %-13s %-13s %-13s %-8s %-8s %-10s %s", span,
                  formatRate(t.OfferedIpBps).c_str(), formatRate(t.Figures.DeliveredIpBps).c_str(),
                  t.Figures.BusyIpBps > 0 ? formatRate(t.Figures.BusyIpBps).c_str() : "-", busyMs,
                  percentText(t.Figures.Loss).c_str(),
                  formatNanos(static_cast<double>(t.Figures.DelayRangeNs)).c_str(), note.c_str());
    r_.line(trimmed(row));
  }
  double payload = d.CapacityIpBps * o_.Size / static_cast<double>(o_.Size + IP_UDP_HEADER_BYTES);
  char cap[32];
  std::snprintf(cap, sizeof cap, "%.2f Mbit/s", d.CapacityIpBps / 1e6);
  char pay[32];
  std::snprintf(pay, sizeof pay, "%.2f Mbit/s", payload / 1e6);
  if (d.Trials.empty()) return;
  const Trial& best = d.Trials[d.BestTrial];
  if (d.Saturated) {
    r_.line(std::string(d.Name) + "  capacity " + cap + " at the IP layer (" + pay +
            " of UDP payload), reached at " + secondsText(d.Trials[d.FirstSaturated].From) +
            ", search " + secondsText(d.SearchSeconds) + ", " + std::to_string(d.Trials.size()) +
            " trials");
  } else {
    r_.line(std::string(d.Name) + "  not saturated: the most a trial carried was " + cap +
            " at the IP layer (" + pay + " of UDP payload), search " +
            secondsText(d.SearchSeconds) + ", " + std::to_string(d.Trials.size()) + " trials");
  }
  if (d.Saturated) {
    char most[32];
    std::snprintf(most, sizeof most, "%.2f Mbit/s", d.MaxRunIpBps / 1e6);
    r_.line(std::string(d.Name) + "  fastest busy run " + most);
  }
  char at[64];
  std::snprintf(at, sizeof at, "  %s (trial at %.3f s): loss ",
                d.Saturated ? "at the capacity" : "in that trial", best.From);
  r_.line(std::string(d.Name) + at + percentText(best.Figures.Loss) + " (" +
          std::to_string(best.Figures.Lost) + " of " + std::to_string(best.Figures.Sent) + "), " +
          std::to_string(best.Figures.Reordered) + " reordered, delay variation " +
          formatNanos(static_cast<double>(best.Figures.DelayRangeNs)));
  if (d.Rtt.Count > 0) {
    r_.line(std::string(d.Name) + "  RTT beside the load: min " + formatNanos(d.Rtt.Min) +
            ", median " + formatNanos(d.Rtt.Median) + ", p99 " + formatNanos(d.Rtt.P99) + " (" +
            std::to_string(d.Rtt.Count) + " of " + std::to_string(d.ProbesSent) + " probes)");
  }
  if (!d.Saturated) {
    r_.line(std::string(d.Name) +
            "  no trial kept the bottleneck busy within the time (the sender may not have kept "
            "up): that figure is not the capacity, and may include a burst the path had saved "
            "up" +
            (d.Capped ? "; the server refused rates from " + formatRate(d.CeilingBps) : ""));
  }
}

std::string CapacityTest::plot() const {
  std::vector<Panel> panels;
  for (const Direction& d : directions_) {
    Series offered{"offered", "#999999", {}, {}, false};
    Series delivered{"delivered", "#1f77b4", {}, {}, true};
    Series busy{"busy (bottleneck's rate)", "#d62728", {}, {}, true};
    Series delay{"delay above the minimum", "#2ca02c", {}, {}, true};
    for (const Trial& t : d.Trials) {
      offered.X.insert(offered.X.end(), {t.From, t.To});
      offered.Y.insert(offered.Y.end(), {t.OfferedIpBps / 1e6, t.OfferedIpBps / 1e6});
      double mid = (t.From + t.To) / 2;
      delivered.X.push_back(mid);
      delivered.Y.push_back(t.Figures.DeliveredIpBps / 1e6);
      if (t.Figures.BusyIpBps > 0) {
        busy.X.push_back(mid);
        busy.Y.push_back(t.Figures.BusyIpBps / 1e6);
      }
      delay.X.push_back(mid);
      delay.Y.push_back(static_cast<double>(t.Figures.DelayRangeNs) / 1e6);
    }
    Series found{"capacity found", "#9467bd", {}, {}, false};
    if (!d.Trials.empty() && d.Saturated) {
      found.X = {0, d.Trials.back().To};
      found.Y = {d.CapacityIpBps / 1e6, d.CapacityIpBps / 1e6};
    }
    panels.push_back({std::string(d.Name) + ": rate of each trial at the IP layer",
                      "seconds since the direction's start",
                      "Mbit/s",
                      {offered, delivered, busy, found},
                      {}});
    panels.push_back({std::string(d.Name) + ": largest delay of each trial",
                      "seconds since the direction's start",
                      "ms",
                      {delay},
                      {}});
  }
  return renderSvg("udpclient capacity, " + std::to_string(o_.Size) + "-byte datagrams", panels);
}

bool CapacityTest::writeCsv() const {
  std::FILE* f = std::fopen(o_.Csv.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "direction,trial,index,send_ns,arrival_ns\n");
  for (const Direction& d : directions_) {
    for (size_t k = 0; k < d.Trials.size(); ++k) {
      const TrialInput& in = d.Trials[k].Input;
      std::vector<int64_t> arrival(in.Sent, -1);
      for (const Arrival& a : in.Arrivals) {
        if (a.Id < in.Sent && arrival[a.Id] < 0) arrival[a.Id] = a.Time;
      }
      for (uint64_t i = 0; i < in.Sent && i < in.SendTimes.size(); ++i) {
        std::fprintf(f, "%s,%zu,%" PRIu64 ",%" PRId64 ",", d.Name, k, i, in.SendTimes[i]);
        if (arrival[i] >= 0) std::fprintf(f, "%" PRId64, arrival[i]);
        std::fputc('\n', f);
      }
    }
  }
  bool ok = !std::ferror(f);
  return std::fclose(f) == 0 && ok;
}

int CapacityTest::run() {
  // The options that concern the search; it chooses its rates and counts itself.
  JsonObject& p = r_.parameters();
  p.add("host", o_.Host);
  p.add("tcp_port", o_.TcpPort);
  p.add("udp_port", o_.UdpPort);
  p.add("direction", o_.Direction);
  p.add("size", o_.Size);
  p.add("duration_s", o_.Duration);
  p.add("interval_s", o_.Interval);
  p.add("timeout_s", o_.Timeout);
  if (!o_.Csv.empty()) {
    // Checked now, not after the test.
    std::FILE* f = std::fopen(o_.Csv.c_str(), "w");
    if (!f)
      return r_.failure(CLIENT_EXIT_USAGE, "cannot write " + o_.Csv + ": " + std::strerror(errno));
    std::fclose(f);
  }
  for (bool up : {true, false}) {
    if (o_.Direction != (up ? "down" : "up")) {
      directions_.emplace_back();
      directions_.back().Name = up ? "up" : "down";
      directions_.back().Up = up;
    }
  }

  server_ = {o_.Host, {}, o_.TcpPort, o_.UdpPort, millis(o_.Timeout)};
  Status st = resolveServer(o_.Host, server_);
  uint32_t version = 0;
  if (st.ok()) st = queryVersion(server_, version);
  data_ = std::make_unique<asio::ip::udp::socket>(ctx_);
  probes_ = std::make_unique<asio::ip::udp::socket>(ctx_);
  if (st.ok()) st = openMeasurementSocket(server_, *data_);
  if (st.ok()) st = openMeasurementSocket(server_, *probes_);
  if (!st.ok()) return failWith(r_, st, o_);
  where_ = endpointText(server_.Candidates.front(), o_.UdpPort);
  if (o_.Direction != "up") {
    int got = prepareReceiver(data_->native_handle(), DOWNLOAD_RECEIVE_BUFFER);
    std::string warning = receiveBufferWarning(DOWNLOAD_RECEIVE_BUFFER, got);
    if (!warning.empty()) Reporter::notice(warning);
  }
  r_.line("capacity test against " + where_ + ": " +
          (o_.Direction == "both" ? std::string("up, then down") : o_.Direction) + ", " +
          std::to_string(o_.Size) + "-byte datagrams, at most " + secondsText(o_.Duration) +
          " each");
  for (Direction& d : directions_) {
    st = runDirection(d);
    if (!st.ok()) return failWith(r_, st, o_);
  }
  if (!o_.Csv.empty() && !writeCsv())
    return r_.failure(CLIENT_EXIT_USAGE, "cannot write " + o_.Csv);
  if (!o_.Plot.empty() && !writeFile(o_.Plot, plot())) {
    return r_.failure(CLIENT_EXIT_USAGE, "cannot write " + o_.Plot);
  }
  for (const Direction& d : directions_) report(d);
  JsonObject j;
  j.add("server", where_);
  if (directions_.size() == 1) {
    j.merge(directionJson(directions_.front()));
  } else {
    for (const Direction& d : directions_) j.add(d.Name, directionJson(d));
  }
  r_.results(j);
  return 0;
}

}  // namespace

int runCapacity(Options& o, Reporter& r) { return CapacityTest(o, r).run(); }
