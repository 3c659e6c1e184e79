// The download test: the server sends a paced stream; the client receives and measures it.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "protocol/protocol.hpp"
#include "protocol/wire.hpp"
#include "udpclient/plot.hpp"
#include "udpclient/run.hpp"
#include "udpclient/units.hpp"

namespace {

// The schedule is anchored where the stream was furthest ahead, so that no datagram shows
// as early and each one's lateness shows how far it fell behind.
int64_t scheduleOrigin(const std::vector<Arrival>& arrivals, uint64_t count, int64_t pauseNs) {
  // Each arrival is moved back by its slot, ID times pause, and the smallest result wins. With a
  // pause of 1000 ns, ID 0 at 5000 and ID 1 at 5800 give 5000 and 4800, so the origin is 4800: ID
  // 1 is on time and ID 0 is 200 ns late. IDs outside the plan are skipped, since they have no
  // slot.
  int64_t origin = INT64_MAX;
  for (const Arrival& a : arrivals) {
    if (a.Id < count) origin = std::min(origin, a.Time - static_cast<int64_t>(a.Id) * pauseNs);
  }
  // With no usable arrival the marker must not leak out: adding a schedule offset to INT64_MAX
  // would overflow.
  return origin == INT64_MAX ? 0 : origin;
}

// Rate over time and each datagram's arrival against its slot in the schedule.
std::string downloadPlot(const Options& o, const StreamPlan& plan,
                         const std::vector<Arrival>& arrivals, int64_t origin) {
  std::vector<std::pair<double, double>> bytes;
  Series late{"arrival after its slot", "#d62728", {}, {}, true};
  double end = 0;
  for (const Arrival& a : arrivals) {
    if (a.Id >= plan.Count) continue;
    // Never negative for an arrival within the plan, because the origin is the minimum over these
    // same arrivals; the lateness below is never negative for the same reason. A duplicate is kept
    // as a further point and further bytes.
    double t = static_cast<double>(a.Time - origin);
    bytes.push_back({t, static_cast<double>(a.Size)});
    end = std::max(end, t);
    late.X.push_back(static_cast<double>(a.Id) * static_cast<double>(plan.PauseNs) / 1e9);
    late.Y.push_back(
        static_cast<double>(a.Time - origin - static_cast<int64_t>(a.Id) * plan.PauseNs) / 1e6);
  }
  // Bins of at least 20 datagrams, so that the rate does not jump with one more or less.
  double bin = std::max({1e6, end / 50, 20 * static_cast<double>(plan.PauseNs)});
  Panel rate{"Rate", "seconds since the schedule's start", "Mbit/s", {}, {}};
  // Each datagram stands for one pause of the stream, the last one too.
  end += static_cast<double>(plan.PauseNs);
  // The span is never shorter than one bin. Ten datagrams 1 ms apart, all on time, end at 10 ms
  // while 20 pauses make the bin 20 ms, so the plot covers 20 ms.
  rate.Lines.push_back(rateSeries("received", "#1f77b4", bytes, bin, std::max(end, bin)));
  if (o.Rate > 0) {
    rate.Lines.push_back({"requested",
                          "#999999",
                          {0, std::max(end, bin) / 1e9},
                          {o.Rate / 1e6, o.Rate / 1e6},
                          false});
  }
  Panel schedule{"Arrival against the schedule (0: on time, at the pace of the earliest)",
                 "scheduled time (s)",
                 "ms late",
                 {thin(late, 4000)},
                 {}};
  return renderSvg("udpclient download, " + formatRate(static_cast<double>(o.Rate)) + ", " +
                       std::to_string(o.Size) + "-byte datagrams",
                   {rate, schedule});
}

}  // namespace

// Plans the stream, opens a session with the server, sends one datagram from the measuring socket,
// then blocks in receiveStream until the stream is over. All figures are worked out afterwards
// from the arrivals in got. Each failure returns at once through r.failure or failWith, so the
// results are written only by a run that got through every step before them.
int runDownload(Options& o, Reporter& r) {
  describe(o, r);
  StreamPlan plan;
  std::string error;
  if (!planStream("download", o, plan, error)) return r.failure(CLIENT_EXIT_USAGE, error);
  double plannedSeconds = static_cast<double>(plan.PauseNs) * static_cast<double>(plan.Count) / 1e9;
  // Described a second time because the count and length are known only once the plan is made. A
  // pause of 0 means full speed, where no length can be foretold and 0 is passed.
  describe(o, r, plan.Count, plan.PauseNs > 0 ? plannedSeconds : 0);
  CsvFile csv;
  // Opened before any contact with the server, so an unwritable path fails at once and not after a
  // long run.
  if (!o.Csv.empty() && !csv.open(o.Csv, "schedule_ns")) {
    return r.failure(CLIENT_EXIT_USAGE, "cannot write " + o.Csv + ": " + std::strerror(errno));
  }

  ServerAddress server{o.Host, {}, o.TcpPort, o.UdpPort, millis(o.Timeout)};
  Status st = resolveServer(o.Host, server);
  uint32_t sessionId = 0;
  if (st.ok()) {
    // The session ID set here ties the rest together: it goes into the start datagram and tells
    // receiveStream which session to receive.
    st = openSession(server, MessageType::Download, static_cast<uint32_t>(plan.Count), o.Size,
                     static_cast<uint32_t>(o.Rate), sessionId);
  }
  if (!st.ok()) return failWith(r, st, o);

  asio::io_context ctx;
  asio::ip::udp::socket sock(ctx);
  st = openMeasurementSocket(server, sock);
  if (!st.ok()) return failWith(r, st, o);
  int fd = sock.native_handle();
  // Must come before the start datagram is sent, so that the buffer is in place when the stream
  // begins. The size returned is compared with the one asked for and reported with the results.
  int buffer = prepareReceiver(fd, DOWNLOAD_RECEIVE_BUFFER);
  std::string warning = receiveBufferWarning(DOWNLOAD_RECEIVE_BUFFER, buffer);
  if (!warning.empty()) Reporter::notice(warning);
  std::string notice = farFirstDatagramNotice(plan);
  if (notice.empty()) {
    notice = longRunNotice(o, plannedSeconds,
                           std::to_string(plan.Count) + " datagrams, one every " +
                               formatNanos(static_cast<double>(plan.PauseNs)));
  }
  if (!notice.empty()) Reporter::notice(notice);
  std::string where = endpointText(server.Candidates.front(), o.UdpPort);
  r.line("download from " + where + ", session " + std::to_string(sessionId) + ": " +
         std::to_string(plan.Count) + " " + std::to_string(o.Size) + "-byte datagrams at " +
         (o.Rate ? formatRate(static_cast<double>(o.Rate)) + " (pause " +
                       formatNanos(static_cast<double>(plan.PauseNs)) + ")"
                 : std::string("full speed")));

  // A bare header with no payload. It leaves from the same socket the stream is read on.
  unsigned char start[DATAGRAM_HEADER_SIZE];
  putDatagramHeader(start, MessageType::DownloadContinue, sessionId);
  std::error_code ec;
  sock.send(asio::buffer(start), 0, ec);
  // The socket is connected, so an ICMP port unreachable message can surface as a refused
  // connection. It gets its own text, apart from other send errors.
  if (ec == asio::error::connection_refused) {
    return r.failure(CLIENT_EXIT_NETWORK, unreachableText(server));
  }
  if (ec) return r.failure(CLIENT_EXIT_NETWORK, "cannot send to " + where + ": " + ec.message());

  // The interval callback holds got and window by reference, so both are declared before intervals
  // and outlive it.
  ReceivedStream got;
  DownloadWindow window(plan.Count, static_cast<double>(plan.PauseNs));
  Intervals intervals(o.Interval, [&](Span s) {
    window.take(got.Arrivals);
    DownloadWindow::Figures f = window.close();
    r.interval(downloadLine(s, f), downloadJson(s, f));
  });
  auto pause = std::chrono::nanoseconds(plan.PauseNs);
  // One pause is added to the timeout so that a slow stream is not given up before its first
  // datagram is due. Rounding up keeps a pause below a millisecond from becoming 0: a 2 s timeout
  // and a 1.5 ms pause give 2002 ms.
  auto firstWait = millis(o.Timeout) + std::chrono::ceil<std::chrono::milliseconds>(pause);
  // Ten pauses of silence, but at least a second, end the wait between datagrams. A 1.5 ms pause
  // gives 1 s, a 300 ms pause gives 3 s.
  auto idle = std::max<std::chrono::milliseconds>(
      std::chrono::seconds(1), std::chrono::ceil<std::chrono::milliseconds>(10 * pause));
  Ticker ticker = intervals.ticker(monotonicNanos(), static_cast<int64_t>(plannedSeconds * 1e9));
  receiveStream(fd, sessionId, plan.Count, firstWait, idle, ticker, got);
  // Checked before the last interval is closed and before the empty case, so a refusal is not
  // reported as a timeout. The flag passed on says whether anything had arrived by then.
  if (got.Unreachable) {
    return r.failure(CLIENT_EXIT_NETWORK, unreachableText(server, !got.Arrivals.empty()));
  }
  intervals.finish(monotonicNanos());
  if (got.Arrivals.empty()) {
    return r.failure(CLIENT_EXIT_NETWORK,
                     "no datagram arrived from " + where + " within " +
                         formatNanos(static_cast<double>(firstWait.count()) * 1e6) +
                         ": check --udp-port or the firewall");
  }
  // The server's send times are unknown; the nominal schedule stands in for them, so the
  // jitter says how unevenly the stream kept to its pace.
  std::vector<int64_t> schedule(plan.Count);
  // Offsets from a start of 0, not clock times; the origin is added where clock times are needed.
  // With a pause of 250000 ns, datagram 4 is due at 1000000.
  for (uint64_t i = 0; i < plan.Count; ++i) {
    schedule[i] = static_cast<int64_t>(i) * plan.PauseNs;
  }
  StreamStats s = streamStats(got.Arrivals, plan.Count, schedule);
  GapStats g = gapStats(got.Arrivals, static_cast<double>(plan.PauseNs));
  // Full speed requests no rate, so there is nothing to divide by; the 0 is a filler that the
  // output below leaves out.
  double ratio = o.Rate ? s.RateBps / static_cast<double>(o.Rate) : 0;
  int64_t origin = scheduleOrigin(got.Arrivals, plan.Count, plan.PauseNs);
  int64_t behind = o.Rate ? streamBehindNs(got.Arrivals, plan.Count, plan.PauseNs) : 0;
  if (behind > BEHIND_NOTICE_NS) {
    Reporter::notice("the stream ended " + formatNanos(static_cast<double>(behind)) +
                     " behind its schedule: the server's sender fell behind, or a queue on the "
                     "path held it");
  }

  if (csv.isOpen()) {
    // -1 marks a datagram that never arrived. The first arrival in the list fills the entry and
    // duplicates leave it alone. The check against the count also keeps a stray ID from indexing
    // past the end.
    std::vector<int64_t> firstArrival(plan.Count, -1);
    for (const Arrival& a : got.Arrivals) {
      if (a.Id < plan.Count && firstArrival[a.Id] < 0) firstArrival[a.Id] = a.Time;
    }
    for (uint64_t i = 0; i < plan.Count; ++i) {
      // Lost datagrams get a row too, with -1 as arrival and false as the last field, so the file
      // has one row per planned datagram.
      csv.row(i, origin + schedule[i], firstArrival[i], firstArrival[i] >= 0);
    }
    if (!csv.close()) return r.failure(CLIENT_EXIT_USAGE, "cannot write " + o.Csv);
  }
  if (!o.Plot.empty() && !writeFile(o.Plot, downloadPlot(o, plan, got.Arrivals, origin))) {
    return r.failure(CLIENT_EXIT_USAGE, "cannot write " + o.Plot);
  }

  // The server does not say what it sent; the highest packet ID that arrived shows it sent
  // at least that many, and the rest of the request is missing, whether lost or never sent.
  uint64_t sentAtLeast = 0;
  // IDs start at 0, so the highest one plus 1 is the number sent. If 0, 1 and 4 arrive out of 10,
  // at least 5 were sent. The ID is widened before the addition so that the largest one cannot
  // wrap to 0.
  for (const Arrival& a : got.Arrivals) {
    if (a.Id < plan.Count) sentAtLeast = std::max<uint64_t>(sentAtLeast, uint64_t{a.Id} + 1);
  }
  bool rated = s.RateBps > 0;
  bool jittered = s.JitterSamples > 0;
  // At full speed there is no schedule to be late against.
  Spread delay = plan.PauseNs > 0 ? delayVariation(got.Arrivals, schedule) : Spread{};
  JsonObject j;
  j.add("server", where);
  j.add("session", sessionId);
  j.add("pause_ns", plan.PauseNs);
  j.add("requested", plan.Count);
  j.add("sent_at_least", sentAtLeast);
  j.add("received", s.Received);
  j.add("lost", s.Lost);
  j.add("loss", s.LossRatio);
  j.add("duplicates", s.Duplicates);
  j.add("reordered", s.Reordered);
  j.add("stray", got.Stray);
  // NAN marks a figure that could not be measured, so that it is not taken for a measured 0.
  j.add("rate_bps", rated ? s.RateBps : NAN);
  j.add("rate_ratio", o.Rate && rated ? ratio : NAN);
  j.add("jitter_ns", jittered ? s.JitterNs : NAN);
  addDelayVariation(j, delay);
  j.add("behind_ns", behind);
  j.add("gap_samples", g.Samples);
  j.add("gap_median_ns", g.Samples ? g.MedianNs : NAN);
  j.add("gap_error_median_ns", g.Samples ? g.ErrorMedianNs : NAN);
  j.add("gap_error_p99_ns", g.Samples ? g.ErrorP99Ns : NAN);
  // Unlike the other gap figures this one also needs a pause, as it is relative to it.
  j.add("gap_ratio_median", g.Samples && plan.PauseNs > 0 ? g.RatioMedian : NAN);
  j.add("kernel_timestamps", got.KernelStamps);
  j.add("receive_buffer_bytes", buffer);
  r.results(j);
  r.line("received     " + std::to_string(s.Received) + " of " + std::to_string(plan.Count) +
         " requested: " + std::to_string(s.Lost) + " missing (" + percentText(s.LossRatio) + "), " +
         std::to_string(s.Duplicates) + " duplicates, " + std::to_string(s.Reordered) +
         " reordered");
  // Shown only if the end of the stream is missing. With 5 of 10 known to be sent, the last 5 are
  // the uncertain ones; if the last ID arrived, every loss lies before it and the line would add
  // nothing.
  if (s.Lost > 0 && sentAtLeast < plan.Count) {
    r.line("             the server sent at least " + std::to_string(sentAtLeast) +
           " (the highest ID that arrived); the " + std::to_string(plan.Count - sentAtLeast) +
           " after it were lost or never sent");
  }
  r.line("rate         " + (rated ? formatRate(s.RateBps) +
                                        (o.Rate ? " (" + percentText(ratio) + " of requested)" : "")
                                  : TOO_LITTLE));
  r.line("jitter       " + (jittered ? formatNanos(s.JitterNs) : TOO_LITTLE));
  r.line("delay var    " +
         (plan.PauseNs > 0
              ? delayVariationText(delay, "down, server to client, against the schedule")
              : std::string("none at full speed: no schedule to measure against")));
  if (g.Samples > 0) {
    // At full speed a gap's distance from the pause is the gap itself.
    if (plan.PauseNs > 0) {
      r.line("gaps         median " + formatNanos(g.MedianNs) + " for a pause of " +
             formatNanos(static_cast<double>(plan.PauseNs)) + "; off the pause by median " +
             formatNanos(g.ErrorMedianNs) + ", p99 " + formatNanos(g.ErrorP99Ns));
    } else {
      r.line("gaps         median " + formatNanos(g.MedianNs) + ", p99 " +
             formatNanos(g.ErrorP99Ns) + " (full speed: no pause)");
    }
  }
  return 0;
}
