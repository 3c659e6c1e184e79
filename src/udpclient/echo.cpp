// The echo test: datagrams the server returns, and their round-trip times.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "protocol/protocol.hpp"
#include "udpclient/plot.hpp"
#include "udpclient/run.hpp"
#include "udpclient/units.hpp"

// One point per answered probe: send time in seconds after the origin against round trip in
// milliseconds. Replies and SendTimes share an index, and a negative reply means none came.
// Entries from Sent onwards are skipped, because those probes never left.
Series rttSeries(const EchoRun& run, int64_t originWallNs) {
  Series s{"rtt", "#1f77b4", {}, {}, true};
  for (size_t i = 0; i < run.Replies.size() && i < run.Sent; ++i) {
    if (run.Replies[i] < 0) continue;
    s.X.push_back(static_cast<double>(run.SendTimes[i] - originWallNs) / 1e9);
    s.Y.push_back(static_cast<double>(run.Replies[i] - run.SendTimes[i]) / 1e6);
  }
  return s;
}

// Adds 1 for each reply time that is not negative. After a refusal this tells a server that never
// answered from one that stopped.
uint64_t repliesOf(const EchoRun& run) {
  uint64_t n = 0;
  for (size_t i = 0; i < run.Replies.size() && i < run.Sent; ++i) n += run.Replies[i] >= 0;
  return n;
}

// The mean absolute change between one reply and the next in send order, stepping over lost
// probes. Round trips of 10, 12, lost and 9 ms change by 2 and 3, so the jitter is 2.5 ms. The -1
// means no reply seen yet. Fewer than two replies give 0, which the caller reports as not
// measured.
double rttJitter(const EchoRun& run) {
  double sum = 0, previous = -1;
  uint64_t n = 0;
  for (size_t i = 0; i < run.Replies.size() && i < run.Sent; ++i) {
    if (run.Replies[i] < 0) continue;
    double rtt = static_cast<double>(run.Replies[i] - run.SendTimes[i]);
    if (previous >= 0) {
      sum += std::fabs(rtt - previous);
      ++n;
    }
    previous = rtt;
  }
  return n ? sum / static_cast<double>(n) : 0;
}

// Needs no session, unlike the download: it resolves the server, opens the socket and lets runEcho
// send the probes and fill run. The CSV, plot and figures are then derived from the send and reply
// times in run.
int runEchoTest(Options& o, Reporter& r) {
  describe(o, r);
  int64_t spacingNs = static_cast<int64_t>(o.Spacing * 1e9);
  // Without a given count, the duration decides, rounded down: 1 s at a spacing of 0.3 s makes 3
  // probes. A duration shorter than the spacing still sends one.
  uint64_t count =
      o.CountGiven ? o.Count : std::max<uint64_t>(1, static_cast<uint64_t>(o.Duration / o.Spacing));
  if (count > UINT32_MAX)
    return r.failure(CLIENT_EXIT_USAGE, "--count must be from 1 to 4294967295");
  double plannedSeconds = static_cast<double>(count) * o.Spacing;
  describe(o, r, count, plannedSeconds);
  CsvFile csv;
  if (!o.Csv.empty() && !csv.open(o.Csv, "send_ns")) {
    return r.failure(CLIENT_EXIT_USAGE, "cannot write " + o.Csv + ": " + std::strerror(errno));
  }

  ServerAddress server{o.Host, {}, o.TcpPort, o.UdpPort, millis(o.Timeout)};
  Status st = resolveServer(o.Host, server);
  asio::io_context ctx;
  asio::ip::udp::socket sock(ctx);
  // Skipped if resolving failed, so the one check below reports whichever step went wrong first.
  if (st.ok()) st = openMeasurementSocket(server, sock);
  if (!st.ok()) return failWith(r, st, o);
  std::string where = endpointText(server.Candidates.front(), o.UdpPort);
  r.line("echo to " + where + ": " + std::to_string(count) + " datagrams of " +
         std::to_string(o.Size) + " bytes every " + formatNanos(static_cast<double>(spacingNs)));
  std::string notice = longRunNotice(
      o, plannedSeconds,
      std::to_string(count) + " echoes, one every " + formatNanos(static_cast<double>(spacingNs)));
  if (!notice.empty()) Reporter::notice(notice);

  EchoRun run;
  EchoWindow window;
  int64_t waitNs = static_cast<int64_t>(o.Timeout * 1e9);
  Intervals intervals(o.Interval, [&](Span s) {
    // The probe times go with nowNanos, while the ticker and finish run on monotonicNanos; the two
    // clocks must not be swapped.
    window.take(run.SendTimes, run.Replies, run.Sent, nowNanos(), waitNs);
    EchoWindow::Figures f = window.close();
    r.interval(echoLine(s, f), echoJson(s, f));
  });
  // The last probe leaves one spacing before the planned end and its reply comes soon after.
  Ticker ticker = intervals.ticker(monotonicNanos(), static_cast<int64_t>(plannedSeconds * 1e9));
  runEcho(sock.native_handle(), count, spacingNs, o.Size, millis(o.Timeout), ticker, run);
  // Comes before the last interval is closed, so a refused run ends without further figures.
  if (run.Unreachable) {
    return r.failure(CLIENT_EXIT_NETWORK, unreachableText(server, repliesOf(run) > 0));
  }
  intervals.finish(monotonicNanos());
  // A probe is never sent early to make up for a late one; a late one shifts no other.
  if (run.MaxBehindNs > spacingNs) {
    Reporter::notice("the prober fell behind its schedule: a probe went out " +
                     formatNanos(static_cast<double>(run.MaxBehindNs)) + " late");
  }

  std::vector<double> rtts;
  // Runs to count and not to Sent, so runEcho must leave both vectors with count entries. No check
  // is made that a file is open: without --csv, row must do nothing and close must succeed.
  for (uint64_t i = 0; i < count; ++i) {
    if (run.Replies[i] >= 0) rtts.push_back(static_cast<double>(run.Replies[i] - run.SendTimes[i]));
    csv.row(i, run.SendTimes[i], run.Replies[i], run.Replies[i] >= 0);
  }
  if (!csv.close()) return r.failure(CLIENT_EXIT_USAGE, "cannot write " + o.Csv);
  // Tested after the CSV is closed, so a run with every probe lost still leaves its rows behind.
  // Past this point there is at least one reply to take figures from.
  if (rtts.empty()) {
    return r.failure(CLIENT_EXIT_NETWORK, "no echo came back from " + where + " within " +
                                              formatNanos(o.Timeout * 1e9) +
                                              ": check --udp-port or the firewall");
  }
  // The first probe's send time is the origin, so the time axis starts at 0 even if that probe was
  // lost.
  if (!o.Plot.empty()) {
    Panel panel{"Round-trip time",
                "seconds since the first echo",
                "ms",
                {thin(rttSeries(run, run.SendTimes.front()), 4000)},
                {}};
    std::string title = "udpclient echo to " + where;
    if (!writeFile(o.Plot, renderSvg(title, {panel}))) {
      return r.failure(CLIENT_EXIT_USAGE, "cannot write " + o.Plot);
    }
  }
  Spread s = spreadOf(rtts);
  // Each probe has a single reply slot, so replies cannot outnumber probes and the subtraction
  // cannot wrap. 48 replies to 50 probes make 2 lost, a loss of 0.04.
  uint64_t lost = count - s.Count;
  double loss = static_cast<double>(lost) / static_cast<double>(count);
  double jitter = rttJitter(run);
  JsonObject j;
  j.add("server", where);
  j.add("sent", count);
  j.add("received", s.Count);
  j.add("lost", lost);
  j.add("loss", loss);
  j.add("rtt_min_ns", s.Min);
  j.add("rtt_median_ns", s.Median);
  j.add("rtt_p99_ns", s.P99);
  j.add("rtt_max_ns", s.Max);
  // One reply has no neighbour to differ from, so jitter takes at least two.
  j.add("jitter_ns", s.Count > 1 ? jitter : NAN);
  j.add("sender_behind_max_ns", run.MaxBehindNs);
  r.results(j);
  r.line("replies      " + std::to_string(s.Count) + ": " + std::to_string(lost) + " lost (" +
         percentText(loss) + ")");
  r.line("rtt          min " + formatNanos(s.Min) + ", median " + formatNanos(s.Median) + ", p99 " +
         formatNanos(s.P99) + ", max " + formatNanos(s.Max));
  r.line("jitter       " + (s.Count > 1
                                ? formatNanos(jitter) + " (mean change of rtt between replies)"
                                : std::string(TOO_LITTLE)));
  return 0;
}

// Asks the server for its protocol version without opening a measurement socket. The endpoint it
// reports carries the TCP port, where the echo and download tests show the UDP one.
int runVersion(Options& o, Reporter& r) {
  describe(o, r);
  ServerAddress server{o.Host, {}, o.TcpPort, o.UdpPort, millis(o.Timeout)};
  Status st = resolveServer(o.Host, server);
  uint32_t version = 0;
  // The initial 0 is never printed as a version: a failed query returns on the next line.
  if (st.ok()) st = queryVersion(server, version);
  if (!st.ok()) return failWith(r, st, o);
  JsonObject j;
  j.add("server", endpointText(server.Candidates.front(), o.TcpPort));
  j.add("protocol_version", version);
  r.results(j);
  r.line("protocol version " + std::to_string(version));
  return 0;
}
