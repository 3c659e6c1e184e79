// The upload test: a paced stream to the server, then the server's records of it.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "protocol/protocol.hpp"
#include "protocol/wire.hpp"
#include "udpclient/plot.hpp"
#include "udpclient/run.hpp"
#include "udpclient/units.hpp"

namespace {

// Rate of the sends and of the server's arrivals over time, and how the time from send to
// arrival changed (the clocks differ, so each is taken from its own first datagram).
std::string uploadPlot(const Options& o, const PacedSend& sent, const std::vector<Arrival>& records,
                       double spanNs, int64_t pauseNs) {
  // Without a send there is no zero point for the time axis, and front() below needs an element.
  if (sent.SendTimes.empty()) return renderSvg("upload: nothing was sent", {});
  int64_t firstSend = sent.SendTimes.front();
  int64_t firstArrival = records.empty() ? 0 : records.front().Time;
  // Takes the least time over all records, so no arrival is plotted before zero whatever their
  // order.
  for (const Arrival& a : records) firstArrival = std::min(firstArrival, a.Time);
  std::vector<std::pair<double, double>> sends, arrivals;
  for (int64_t t : sent.SendTimes) sends.push_back({static_cast<double>(t - firstSend), o.Size});
  for (const Arrival& a : records) {
    arrivals.push_back({static_cast<double>(a.Time - firstArrival), static_cast<double>(a.Size)});
  }
  // Bins of at least 20 datagrams, so that the rate does not jump with one more or less.
  double bin = std::max({1e6, spanNs / 50, 20 * static_cast<double>(pauseNs)});
  // Each datagram stands for one pause of the stream, the last one too; arrivals that a
  // queue held back run on past the last send, and get their own end.
  double pause = static_cast<double>(pauseNs);
  Panel rate{"Rate", "seconds since the first datagram", "Mbit/s", {}, {}};
  // With 100 sends 1 ms apart the span is 99 ms and the pause makes it 100 ms, which is five whole
  // bins of 20 ms. The end is never less than one bin, so a single datagram still has a bin to
  // fall in.
  rate.Lines.push_back(rateSeries("sent", "#1f77b4", sends, bin, std::max(spanNs + pause, bin)));
  rate.Lines.push_back(rateSeries("server received", "#d62728", arrivals, bin,
                                  std::max(spanOf(arrivals) + pause, bin)));
  // Transit on two clocks is known but for their offset: each datagram's is shown over the
  // fastest one's.
  Series delay{"transit", "#2ca02c", {}, {}, true};
  // Stays at INT64_MAX only if no record has a known send time, and then the loop below skips
  // every record too, so it is never subtracted.
  int64_t fastest = INT64_MAX;
  for (const Arrival& a : records) {
    if (a.Id < sent.SendTimes.size()) fastest = std::min(fastest, a.Time - sent.SendTimes[a.Id]);
  }
  for (const Arrival& a : records) {
    if (a.Id >= sent.SendTimes.size()) continue;
    delay.X.push_back(static_cast<double>(sent.SendTimes[a.Id] - firstSend) / 1e9);
    // The subtraction is done in whole nanoseconds and converted last, since the raw transit
    // carries the full offset between the clocks.
    delay.Y.push_back(static_cast<double>(a.Time - sent.SendTimes[a.Id] - fastest) / 1e6);
  }
  Panel transit{"Transit time over the fastest datagram's",
                "seconds since the first datagram",
                "ms",
                {thin(delay, 4000)},
                {}};
  return renderSvg("udpclient upload, " + formatRate(static_cast<double>(o.Rate)) + ", " +
                       std::to_string(o.Size) + "-byte datagrams",
                   {rate, transit});
}

}  // namespace

// Runs one upload from plan to report and returns the process exit code. The order matters: the
// CSV file is opened before the session, so an unwritable path fails before any traffic, and the
// records are fetched only after the last send and a settling time. Figures are worked out from
// the datagrams that really left, not from the plan.
int runUpload(Options& o, Reporter& r) {
  describe(o, r);
  StreamPlan plan;
  std::string error;
  if (!planStream("upload", o, plan, error)) return r.failure(CLIENT_EXIT_USAGE, error);
  // An unpaced upload (rate 0) runs until --count, or for --duration without one; with both
  // given, whichever comes first.
  bool bounded = plan.PauseNs > 0 || o.CountGiven;
  int64_t limitNs = uploadLimitNs(o, plan, UPLOAD_OVERRUN_NS);
  // A count of 0 stands for a run that only time ends; its length is then the limit rather than
  // count times pause.
  describe(o, r, bounded ? plan.Count : 0,
           plan.PauseNs > 0 ? uploadSeconds(plan) : static_cast<double>(limitNs) / 1e9);
  CsvFile csv;
  if (!o.Csv.empty() && !csv.open(o.Csv, "send_ns")) {
    return r.failure(CLIENT_EXIT_USAGE, "cannot write " + o.Csv + ": " + std::strerror(errno));
  }

  ServerAddress server{o.Host, {}, o.TcpPort, o.UdpPort, millis(o.Timeout)};
  Status st = resolveServer(o.Host, server);
  uint32_t sessionId = 0;
  if (st.ok()) {
    // The server is likewise told 0 when the number of datagrams is not known beforehand.
    st = openSession(server, MessageType::Upload, bounded ? static_cast<uint32_t>(plan.Count) : 0,
                     o.Size, static_cast<uint32_t>(o.Rate), sessionId);
  }
  if (!st.ok()) return failWith(r, st, o);
  // Start of the session age reported as export_after_s, which therefore covers the sending, the
  // settling and the export.
  int64_t openedAt = monotonicNanos();

  // Declared before the socket so that it is destroyed after it; an asio socket must not outlive
  // its context.
  asio::io_context ctx;
  asio::ip::udp::socket sock(ctx);
  st = openMeasurementSocket(server, sock);
  if (!st.ok()) return failWith(r, st, o);
  std::string where = endpointText(server.Candidates.front(), o.UdpPort);
  r.line("upload to " + where + ", session " + std::to_string(sessionId) + ": " +
         std::to_string(o.Size) + "-byte datagrams at " +
         (o.Rate ? formatRate(static_cast<double>(o.Rate)) + " (pause " +
                       formatNanos(static_cast<double>(plan.PauseNs)) + ")"
                 : std::string("full speed")));

  PacedSend sent;
  // Totals at the end of the previous interval. The callback below captures them by reference and
  // reports what was added since, so they are declared before the intervals that use them.
  uint64_t lastSent = 0, lastBytes = 0;
  std::vector<Span> spans;
  Intervals intervals(o.Interval, [&](Span s) {
    uint64_t n = sent.Sent - lastSent;
    uint64_t bytes = sent.Bytes.load(std::memory_order_relaxed) - lastBytes;
    lastSent = sent.Sent;
    // Advances by the amount just reported instead of reading the counter again, so bytes sent in
    // between fall into the next interval and none are skipped.
    lastBytes += bytes;
    double rate = s.To > s.From ? static_cast<double>(bytes) * 8 / (s.To - s.From) : 0;
    spans.push_back(s);
    JsonObject j;
    j.add("start_s", s.From);
    j.add("end_s", s.To);
    j.add("sent", n);
    j.add("send_rate_bps", rate);
    r.interval(spanText(s) + "  " + formatRate(rate) + "  sent " + std::to_string(n), j);
  });
  int64_t start = monotonicNanos();
  // Read next to the monotonic start so that both mark the same moment: that one drives the
  // ticker, this one lets uploadIntervals match the spans with the send times.
  int64_t startWall = nowNanos();
  Ticker ticker = intervals.ticker(
      start, plan.PauseNs > 0 ? static_cast<int64_t>(uploadSeconds(plan) * 1e9) : limitNs);
  // An unbounded run gets the largest 32-bit count, leaving limitNs to end it.
  sendPaced(sock.native_handle(), sessionId, o.Size, bounded ? plan.Count : UINT32_MAX,
            plan.PauseNs, limitNs, ticker, sent);
  if (sent.Unreachable) {
    // The session was opened a moment ago; a server that no longer answers it has stopped.
    return r.failure(CLIENT_EXIT_NETWORK, unreachableText(server, !serverAnswers(server)));
  }
  intervals.finish(monotonicNanos());
  // Only an unpaced run with a count can be cut short by its limit as a matter of course; in the
  // other cases a shortfall is worded by senderBehindText.
  if (plan.PauseNs == 0 && bounded && sent.Sent < plan.Count) {
    Reporter::notice("the upload stopped after " + std::to_string(sent.Sent) + " of " +
                     std::to_string(plan.Count) + " datagrams, at its " +
                     formatNanos(static_cast<double>(limitNs)) + " limit");
  } else {
    std::string behind = senderBehindText(sent.Sent, bounded ? plan.Count : 0, sent.SlippedNs);
    if (!behind.empty()) Reporter::notice(behind);
  }
  // Gives datagrams still on their way time to be recorded; exporting at once would count them as
  // lost.
  std::this_thread::sleep_for(UPLOAD_SETTLE);

  std::vector<Arrival> records;
  st = exportRecords(server, sessionId, records);
  if (!st.ok()) return failWith(r, st, o);
  double sessionAge = static_cast<double>(monotonicNanos() - openedAt) / 1e9;
  // The number sent is the expected number, so what was planned but never left is no loss: with
  // 1000 planned, 900 sent and 890 arrived, 10 are lost.
  StreamStats s = streamStats(records, sent.Sent, sent.SendTimes);
  std::optional<std::string> tampered = foreignRecords(records, s, sent.Sent, o.Size);
  // Nothing arrived of a stream that left: the server did not see it at all.
  if (sent.Sent > 0 && s.Unique == 0) {
    return r.failure(CLIENT_EXIT_NETWORK, "the server recorded none of the " +
                                              std::to_string(sent.Sent) + " datagrams sent to " +
                                              where + ": check --udp-port or the firewall");
  }

  if (csv.isOpen()) {
    // -1 marks a datagram without a record. The first record of an ID fills its slot and later
    // duplicates leave it alone; IDs that were never sent have no slot and are passed over.
    std::vector<int64_t> firstArrival(sent.Sent, -1);
    for (const Arrival& a : records) {
      if (a.Id < sent.Sent && firstArrival[a.Id] < 0) firstArrival[a.Id] = a.Time;
    }
    for (uint64_t i = 0; i < sent.Sent; ++i) {
      // Relies on SendTimes holding one entry for each datagram counted in sent.Sent.
      csv.row(i, sent.SendTimes[i], firstArrival[i], firstArrival[i] >= 0);
    }
    // Closing is checked as well, and a failure ends the run before any results are reported.
    if (!csv.close()) return r.failure(CLIENT_EXIT_USAGE, "cannot write " + o.Csv);
  }
  // Measured from first to last send, so 1000 datagrams 1 ms apart take 0.999 s; a single send has
  // no span and gives 0.
  double sendSeconds =
      sent.SendTimes.size() > 1
          ? static_cast<double>(sent.SendTimes.back() - sent.SendTimes.front()) / 1e9
          : 0;
  if (!o.Plot.empty() &&
      !writeFile(o.Plot, uploadPlot(o, sent, records, sendSeconds * 1e9, plan.PauseNs))) {
    return r.failure(CLIENT_EXIT_USAGE, "cannot write " + o.Plot);
  }
  // Below two arrivals (or two transits) there is no span to measure a rate or a jitter over.
  bool rated = s.RateBps > 0;
  bool jittered = s.JitterSamples > 0;
  // A fraction, not a percentage: 95 Mbit/s received of 100 requested is 0.95, printed as "95.00
  // %". It stays 0 when no rate was requested or none could be measured.
  double ratio = o.Rate && rated ? s.RateBps / static_cast<double>(o.Rate) : 0;
  Spread delay = delayVariation(records, sent.SendTimes);
  std::vector<UploadInterval> byInterval =
      uploadIntervals(spans, startWall, sent.SendTimes, records);

  JsonObject j;
  j.add("server", where);
  j.add("session", sessionId);
  j.add("pause_ns", plan.PauseNs);
  j.add("sent", sent.Sent);
  j.add("send_errors", sent.SendErrors);
  j.add("send_s", sendSeconds);
  j.add("sender_behind_max_ns", sent.MaxBehindNs);
  j.add("sender_slipped_ns", sent.SlippedNs);
  j.add("received", s.Received);
  j.add("lost", s.Lost);
  j.add("loss", s.LossRatio);
  j.add("duplicates", s.Duplicates);
  j.add("reordered", s.Reordered);
  j.add("stray", s.Foreign);
  // NAN keeps a figure that could not be measured apart from a measured 0; the text lines further
  // down put TOO_LITTLE in its place.
  j.add("rate_bps", rated ? s.RateBps : NAN);
  j.add("rate_ratio", o.Rate && rated ? ratio : NAN);
  j.add("jitter_ns", jittered ? s.JitterNs : NAN);
  addDelayVariation(j, delay);
  j.add("export_after_s", sessionAge);
  j.add("tampered", tampered.has_value());
  if (!byInterval.empty()) {
    std::vector<JsonObject> list;
    for (const UploadInterval& u : byInterval) list.push_back(uploadIntervalJson(u));
    j.add("intervals_received", list);
  }
  r.results(j);
  if (!byInterval.empty()) {
    // Datagrams are grouped by when they were sent, so one that was delayed still counts for the
    // interval it left in.
    r.line("received by the server, by the interval each datagram was sent in:");
    for (const UploadInterval& u : byInterval) r.line(uploadIntervalLine(u));
  }
  r.line("sent         " + std::to_string(sent.Sent) +
         (sent.Sent > 1 ? " in " + formatNanos(sendSeconds * 1e9) : "") +
         (sent.SendErrors ? ", " + std::to_string(sent.SendErrors) + " send errors" : ""));
  r.line("recorded     " + std::to_string(s.Received) + ": " + std::to_string(s.Lost) + " lost (" +
         percentText(s.LossRatio) + "), " + std::to_string(s.Duplicates) + " duplicates, " +
         std::to_string(s.Reordered) + " reordered");
  r.line("server rate  " + (rated ? formatRate(s.RateBps) +
                                        (o.Rate ? " (" + percentText(ratio) + " of requested)" : "")
                                  : TOO_LITTLE));
  r.line("jitter       " + (jittered ? formatNanos(s.JitterNs) : TOO_LITTLE));
  r.line("delay var    " + delayVariationText(delay, "up, client to server"));
  // Comes last so that all figures are already out; the run then ends with its own exit code
  // instead of 0, matching the flag set in the JSON results.
  if (tampered) {
    Reporter::notice(*tampered);
    return CLIENT_EXIT_TAMPERED;
  }
  return 0;
}
