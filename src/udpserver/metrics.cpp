/*
 * Renders the server's counters and gauges, the registry's counts, the configured bounds and
 * optional process figures as one Prometheus text page. A small writer appends to a single string:
 * a family call puts down the HELP and TYPE lines, and the samples that follow it must carry that
 * family's name, so a new sample belongs directly after its own family and before the next one.
 * Number helpers work on integers where the figure must stay exact, and their text goes through
 * the same sample call as plain counts. Nothing here changes a counter, so a scrape leaves the
 * figures as they were.
 */
#include "udpserver/metrics.hpp"

#include <cstdio>

#include "protocol/version.hpp"
#include "udpserver/process_stats.hpp"
#include "udpserver/sessions.hpp"

namespace {

// Returns the nanoseconds as decimal seconds, exact, without trailing zeros ("0.00001", "4").
std::string secondsText(uint64_t ns) {
  // The largest uint64_t gives 11 digits of whole seconds, so with the point, nine decimals and
  // the terminator 22 bytes are needed.
  char buf[32];
  // The fraction is padded to nine digits because its leading zeros carry the value: 10'000 ns
  // prints as "0.000010000" and is trimmed to "0.00001", while an unpadded fraction would read as
  // a tenth of a second. The casts match %llu, as uint64_t is a different type on some platforms.
  int n = std::snprintf(buf, sizeof buf, "%llu.%09llu",
                        static_cast<unsigned long long>(ns / 1'000'000'000),
                        static_cast<unsigned long long>(ns % 1'000'000'000));
  std::string text(buf, static_cast<size_t>(n));
  while (text.back() == '0') text.pop_back();
  // The point stops the trimming above, so zeros of the whole part survive: 10 s goes from
  // "10.000000000" to "10." and then to "10", and 0 ends as "0".
  if (text.back() == '.') text.pop_back();
  return text;
}

// Returns bit/s as bytes/s, exact ("125000000.125").
std::string bytesText(uint64_t bits) {
  // Integer division keeps every digit of a large rate, where a double would start to round above
  // 2^53.
  std::string text = std::to_string(bits / 8);
  // Whole bytes must skip this branch: their fraction would be "000", and the trimming would empty
  // the string and then call back() on it.
  if (bits % 8 != 0) {
    // Eighths end within three decimals.
    std::string fraction = std::to_string(1000 + bits % 8 * 125).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    // One bit is 125 thousandths of a byte, so a remainder of 1 to 7 gives 125 to 875. For 100
    // bits the whole part is 12 and the remainder 4, which makes 1500, then "500", then "5", and
    // so "12.5".
    text += "." + fraction;
  }
  return text;
}

// Rounds to three decimals in plain notation, so 12.3456 becomes "12.346". Meant for figures that
// are doubles already; the exact helpers above take integers.
std::string fixedText(double v) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%.3f", v);
  return std::string(buf, static_cast<size_t>(n));
}

// A label value with backslash, double quote and newline escaped.
std::string labelValue(std::string_view v) {
  // Returns the bare value; the caller adds the surrounding quotes.
  std::string out;
  for (char c : v) {
    // Only the backslash is added here, and the character itself follows at the end of the loop
    // body, so a"b becomes a\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    // A raw newline would end the sample line in the middle of its label, so it is replaced by a
    // backslash and the letter n, and the continue keeps the original out.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Writes metric families: the HELP and TYPE lines once, then the samples.
class Exposition {
 public:
  // Keeps a reference and copies nothing, so the string must outlive the writer.
  explicit Exposition(std::string& out) : out_(out) {}

  // The help text goes out unescaped, so it must contain no newline and no backslash. The type has
  // to be one that Prometheus knows, such as counter, gauge or histogram.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // Labels arrive ready-made without braces, as in direction="upload", with their values already
  // escaped. Empty labels leave the braces out altogether. No timestamp is written, so Prometheus
  // takes the time of the scrape.
  void sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  // Counters yield uint64_t and gauges int64_t, and each has an exact overload. An argument of
  // another arithmetic type, such as a plain int or a double, would fit both equally well and fail
  // to compile as ambiguous.
  void sample(std::string_view name, std::string_view labels, uint64_t value) {
    sample(name, labels, std::to_string(value));
  }
  void sample(std::string_view name, std::string_view labels, int64_t value) {
    sample(name, labels, std::to_string(value));
  }

  // A family of one sample without labels.
  template <typename T>
  void single(std::string_view name, std::string_view type, std::string_view help, T value) {
    // The type of value selects the sample overload: text from the helpers is written as it
    // stands, integers are converted to decimal.
    family(name, type, help);
    sample(name, "", value);
  }

 private:
  std::string& out_;
};

}  // namespace

std::string metricsText(const Metrics& m, const RegistryCounts& registry,
                        const ConfiguredBounds& bounds, const ProcessStats* process) {
  std::string out;
  // A starting capacity that spares repeated growth, not a limit: the string still grows if the
  // page gets longer.
  out.reserve(8192);
  Exposition e(out);

  e.family("udpserver_build_info", "gauge", "Always 1; the server's version is its label.");
  // The explicit uint64_t picks one of the integer overloads; a bare 1 would be ambiguous.
  e.sample("udpserver_build_info", "version=\"" + labelValue(UDPSERVER_VERSION_TEXT) + "\"",
           uint64_t{1});

  // Sessions.
  e.family("udpserver_sessions_opened_total", "counter",
           "Sessions opened by an UPLOAD or DOWNLOAD request, by direction.");
  // Samples are written even while their count is zero, so each series exists from the first
  // scrape and its first increase is visible to a query.
  e.sample("udpserver_sessions_opened_total", "direction=\"upload\"", m.SessionsOpenedUpload.get());
  e.sample("udpserver_sessions_opened_total", "direction=\"download\"",
           m.SessionsOpenedDownload.get());
  e.family("udpserver_sessions_refused_total", "counter",
           "UPLOAD or DOWNLOAD requests refused under the bandwidth limit, by direction.");
  e.sample("udpserver_sessions_refused_total", "direction=\"upload\"",
           m.SessionsRefusedUpload.get());
  e.sample("udpserver_sessions_refused_total", "direction=\"download\"",
           m.SessionsRefusedDownload.get());
  // The option is kept in bit/s and shown in bytes/s. Its text is exact, so a limit that is no
  // multiple of 8 shows a fraction instead of a rounded figure.
  e.single("udpserver_bandwidth_limit_bytes_per_second", "gauge",
           "The largest rate one UPLOAD or DOWNLOAD request may ask for (-bwlimit), bytes/s; "
           "0 for none.",
           bytesText(bounds.BandwidthLimit));
  e.single("udpserver_sessions_purged_total", "counter", "Sessions purged after their lifetime.",
           m.SessionsPurged.get());
  // This figure and the two after it come from the registry counts passed in, not from the
  // counters in m, so they are as recent as the caller's reading of the registry.
  e.single("udpserver_sessions_open", "gauge", "Sessions open now.", registry.Sessions);
  e.single("udpserver_session_records", "gauge",
           "Records of received DATA datagrams held by the open sessions now.", registry.Records);
  e.single("udpserver_session_record_bytes", "gauge",
           "Bytes allocated for the records of the open sessions now, which the record budget "
           "bounds.",
           registry.RecordBytes);
  e.family("udpserver_sessions_refused_cap_total", "counter",
           "UPLOAD or DOWNLOAD requests refused over a cap on live sessions, by cap: the "
           "client's, or the whole server's.");
  e.sample("udpserver_sessions_refused_cap_total", "cap=\"client\"",
           m.SessionsRefusedClientCap.get());
  e.sample("udpserver_sessions_refused_cap_total", "cap=\"all\"", m.SessionsRefusedAllCap.get());
  e.sample("udpserver_sessions_refused_cap_total", "cap=\"prefix\"",
           m.SessionsRefusedPrefixCap.get());
  e.sample("udpserver_sessions_refused_cap_total", "cap=\"party\"",
           m.SessionsRefusedPartyCap.get());
  // Refused although some room was left, because that room is kept for clients holding few
  // sessions.
  e.sample("udpserver_sessions_refused_cap_total", "cap=\"reserve\"",
           m.SessionsRefusedReserve.get());

  // The measurement socket.
  e.family("udpserver_datagrams_received_total", "counter",
           "Datagrams received on the measurement socket, by type.");
  e.sample("udpserver_datagrams_received_total", "type=\"data\"", m.DatagramsData.get());
  e.sample("udpserver_datagrams_received_total", "type=\"echo\"", m.DatagramsEcho.get());
  e.sample("udpserver_datagrams_received_total", "type=\"download_continue\"",
           m.DatagramsDownloadContinue.get());
  e.sample("udpserver_datagrams_received_total", "type=\"other\"", m.DatagramsOther.get());
  // A family of its own, since a datagram without a type fits none of the type labels above.
  e.single("udpserver_datagrams_short_total", "counter",
           "Datagrams too short to hold a type, dropped.", m.DatagramsShort.get());
  e.family("udpserver_data_rejected_total", "counter",
           "DATA datagrams not recorded, by reason: no such session, not from its owner, or "
           "over the record budget.");
  e.sample("udpserver_data_rejected_total", "reason=\"no_session\"", m.DataNoSession.get());
  e.sample("udpserver_data_rejected_total", "reason=\"not_owner\"", m.DataNotOwner.get());
  e.sample("udpserver_data_rejected_total", "reason=\"over_budget\"", m.DataOverBudget.get());
  e.single("udpserver_echoes_sent_total", "counter", "ECHO datagrams returned.",
           m.EchoesSent.get());
  e.single("udpserver_echoes_dropped_total", "counter", "ECHO datagrams dropped without a reply.",
           m.EchoesDropped.get());
  // The kernel keeps this total, and the counter holds the latest value stored with set() rather
  // than a sum of increments made by the server.
  e.single("udpserver_kernel_dropped_datagrams_total", "counter",
           "Datagrams the kernel dropped on the measurement socket because its receive queue "
           "was full.",
           m.KernelDrops.get());

  // Download streams.
  e.single("udpserver_streams_started_total", "counter", "Download streams started.",
           m.StreamsStarted.get());
  e.family("udpserver_streams_refused_total", "counter",
           "DOWNLOAD_CONTINUE datagrams that started no stream, by reason: no such download "
           "session or not its owner, over a cap on running streams, over the bound on the "
           "pause or the schedule, or over the client's or the server's egress sum.");
  e.sample("udpserver_streams_refused_total", "reason=\"discarded\"", m.StreamsDiscarded.get());
  e.sample("udpserver_streams_refused_total", "reason=\"cap\"", m.StreamsRefusedCap.get());
  e.sample("udpserver_streams_refused_total", "reason=\"pause\"", m.StreamsRefusedPause.get());
  e.sample("udpserver_streams_refused_total", "reason=\"schedule\"",
           m.StreamsRefusedSchedule.get());
  e.sample("udpserver_streams_refused_total", "reason=\"client_egress\"",
           m.StreamsRefusedClientEgress.get());
  e.sample("udpserver_streams_refused_total", "reason=\"server_egress\"",
           m.StreamsRefusedServerEgress.get());
  e.sample("udpserver_streams_refused_total", "reason=\"prefix_cap\"",
           m.StreamsRefusedPrefixCap.get());
  e.sample("udpserver_streams_refused_total", "reason=\"prefix_egress\"",
           m.StreamsRefusedPrefixEgress.get());
  e.sample("udpserver_streams_refused_total", "reason=\"client_datagram_rate\"",
           m.StreamsRefusedClientDatagrams.get());
  e.sample("udpserver_streams_refused_total", "reason=\"prefix_datagram_rate\"",
           m.StreamsRefusedPrefixDatagrams.get());
  e.sample("udpserver_streams_refused_total", "reason=\"server_datagram_rate\"",
           m.StreamsRefusedServerDatagrams.get());
  e.single("udpserver_streams_running", "gauge", "Download streams holding a slot now.",
           m.StreamsRunning.get());
  // In bytes, the base unit the exposition format asks for; the sums are kept in bits.
  e.single("udpserver_streams_egress_bytes_per_second", "gauge",
           "Sum of the egress of the download streams holding a slot, bytes/s with the IP and "
           "UDP headers counted (rounded up).",
           (m.StreamEgress.get() + 7) / 8);
  // Exact, while the running sum above is rounded up to whole bytes. With both at 12 bit/s the
  // limit shows 1.5 and the sum (12 + 7) / 8 = 2, so the sum can read up to a byte above the limit
  // without passing it.
  e.single("udpserver_egress_limit_bytes_per_second", "gauge",
           "The largest sum of the download streams' egress (-egresslimit), bytes/s with the IP "
           "and UDP headers counted; 0 for none.",
           bytesText(bounds.EgressLimit));
  e.family("udpserver_streams_ended_total", "counter",
           "Download streams ended, by reason: all datagrams sent, the client unreachable, or "
           "its place given to a client holding fewer streams, or its egress to a client "
           "holding less.");
  e.sample("udpserver_streams_ended_total", "reason=\"done\"", m.StreamsEndedDone.get());
  e.sample("udpserver_streams_ended_total", "reason=\"unreachable\"",
           m.StreamsEndedUnreachable.get());
  e.sample("udpserver_streams_ended_total", "reason=\"evicted\"", m.StreamsEndedEvicted.get());
  // Streams the pacer ended for being too far behind their schedule; the slipped seconds further
  // down count time given up by streams that end later instead.
  e.sample("udpserver_streams_ended_total", "reason=\"behind\"", m.StreamsEndedBehind.get());
  e.single("udpserver_stream_datagrams_sent_total", "counter",
           "Datagrams sent by download streams.", m.StreamDatagramsSent.get());
  e.single("udpserver_stream_sent_bytes_total", "counter",
           "Bytes of UDP payload sent by download streams.", m.StreamBytesSent.get());
  e.single("udpserver_stream_send_errors_total", "counter",
           "Sends of download streams that failed.", m.StreamSendErrors.get());
  // Summed as whole nanoseconds, so adding up many small slips loses nothing; the change to
  // seconds happens at output, where 1'500'000'000 becomes "1.5".
  e.single("udpserver_stream_schedule_slipped_seconds_total", "counter",
           "Schedule that download streams gave up after falling too far behind; they end "
           "that much later.",
           secondsText(m.StreamScheduleSlippedNs.get()));
  e.family("udpserver_icmp_reports_total", "counter",
           "ICMP reports of an unreachable destination, by outcome: ended a stream, a host or "
           "network unreachable not yet persisting, or ignored (quoting no datagram a running "
           "stream sent).");
  e.sample("udpserver_icmp_reports_total", "outcome=\"ended\"", m.UnreachableReportsEnded.get());
  e.sample("udpserver_icmp_reports_total", "outcome=\"pending\"",
           m.UnreachableReportsPending.get());
  e.sample("udpserver_icmp_reports_total", "outcome=\"ignored\"",
           m.UnreachableReportsIgnored.get());

  // The pacer's lateness, cumulative over the fixed bounds.
  const LatenessHistogram& h = m.PacerLateness;
  e.family("udpserver_pacer_lateness_seconds", "histogram",
           "How far behind its schedule the pacer sent each turn's first datagram.");
  // Prometheus expects each bucket to include the ones below it, while the histogram stores each
  // range alone. Stored counts of 3, 2 and 0 are therefore written as 3, 5 and 5.
  uint64_t cumulative = 0;
  for (size_t k = 0; k < LatenessHistogram::BOUNDS_NS.size(); ++k) {
    cumulative += h.bucket(k);
    // The le bound is inclusive, which agrees with observe(): it moves on only when the value is
    // greater than the bound, so exactly 10'000 ns lands under le="0.00001".
    e.sample("udpserver_pacer_lateness_seconds_bucket",
             "le=\"" + secondsText(static_cast<uint64_t>(LatenessHistogram::BOUNDS_NS[k])) + "\"",
             cumulative);
  }
  // The one bucket beyond the bounds array, holding turns more than 1 s late; leaving it out would
  // make +Inf miss the worst cases.
  cumulative += h.bucket(LatenessHistogram::BOUNDS_NS.size());
  e.sample("udpserver_pacer_lateness_seconds_bucket", "le=\"+Inf\"", cumulative);
  // Read after the buckets, so it may already include a turn that the count below lacks. Negative
  // lateness was added as 0, so the sum does not shrink.
  e.sample("udpserver_pacer_lateness_seconds_sum", "", secondsText(h.sumNs()));
  // Reuses the running total instead of reading the buckets again, so the count equals the +Inf
  // bucket, as the format demands, even while the pacer keeps observing.
  e.sample("udpserver_pacer_lateness_seconds_count", "", cumulative);

  // Control connections.
  e.single("udpserver_control_connections_accepted_total", "counter",
           "Control connections accepted.", m.ControlAccepted.get());
  e.single("udpserver_control_accept_failures_total", "counter",
           "Failures to accept a control connection.", m.ControlAcceptFailures.get());
  e.single("udpserver_control_read_failures_total", "counter",
           "Control connections whose request could not be read.", m.ControlReadFailures.get());
  e.single("udpserver_control_connections_open", "gauge", "Control connections open now.",
           m.ControlOpen.get());
  e.single("udpserver_exports_total", "counter", "EXPORT requests answered with records.",
           m.Exports.get());
  e.single("udpserver_export_sent_bytes_total", "counter", "Bytes of export documents sent.",
           m.ExportBytes.get());
  e.family("udpserver_control_connections_closed_total", "counter",
           "Control connections closed by the server before the end of their exchange, by "
           "reason: a deadline passed, or a cap was reached.");
  e.sample("udpserver_control_connections_closed_total", "reason=\"deadline\"",
           m.ControlClosedDeadline.get());
  e.sample("udpserver_control_connections_closed_total", "reason=\"cap\"",
           m.ControlClosedCap.get());
  // Closed to make room for a newcomer whose network held less, unlike the plain cap above.
  e.sample("udpserver_control_connections_closed_total", "reason=\"share\"",
           m.ControlClosedShare.get());
  // Replies reset because they reached the end of their lifetime.
  e.sample("udpserver_control_connections_closed_total", "reason=\"lifetime\"",
           m.ControlClosedLifetime.get());
  e.single("udpserver_replies_in_progress", "gauge", "Replies (exports) being sent now.",
           m.RepliesInProgress.get());
  // These exports have no place under the reply budget yet, so they are counted apart from the
  // replies in progress.
  e.single("udpserver_replies_waiting", "gauge",
           "Export requests waiting for a place under the reply budget now.",
           m.RepliesWaiting.get());
  e.single("udpserver_reply_bytes", "gauge",
           "Bytes the replies in progress hold now: the records they pin and their encoded "
           "piece.",
           m.ReplyBytes.get());

  // Without process figures the families are left out rather than written as zeros, which a reader
  // could take for real values. Their names lack the server's prefix because they are the standard
  // ones of the Prometheus client libraries, which common dashboards look for.
  if (process != nullptr) {
    e.single("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.", fixedText(process->CpuSeconds));
    e.single("process_open_fds", "gauge", "Number of open file descriptors.", process->OpenFds);
    e.single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
             process->MaxFds);
    e.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
             process->VirtualBytes);
    e.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             process->ResidentBytes);
    // Fixed notation keeps all digits of an epoch time: 1700000000.25 becomes "1700000000.250",
    // where a format with six significant digits would shorten it to 1.7e+09.
    e.single("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.",
             fixedText(process->StartTimeSeconds));
  }
  // The text ends in a newline, as the format requires of its last line, because each sample
  // writes its own.
  return out;
}
