/*
 * Turns options, statuses and measured figures into what a Reporter prints, and cuts a running
 * test into reported intervals. Intervals::ticker() has to come before finish(), as it sets the
 * start that times are counted from. Both then share last_, the end of what has been reported:
 * ticks move it on and finish() reports the rest. The ticker's callback points back at its
 * Intervals object, which must outlive it.
 */
#include "udpclient/run.hpp"

#include <cmath>

#include "protocol/messages.hpp"
#include "udpclient/units.hpp"

std::chrono::milliseconds millis(double seconds) {
  // Rounded up, so that a short positive time does not become zero: 0.0004 s gives 1 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

std::string delayVariationText(const Spread& d, const std::string& direction) {
  if (d.Count < 2) return TOO_LITTLE;
  return "median " + formatNanos(d.Median) + ", p99 " + formatNanos(d.P99) + ", max " +
         formatNanos(d.Max) + " above the fastest datagram (" + direction + ")";
}

void addDelayVariation(JsonObject& j, const Spread& d) {
  // A single datagram is its own fastest, so its variation says nothing. The keys are written all
  // the same, with NAN turning into null.
  bool known = d.Count >= 2;
  j.add("delay_var_median_ns", known ? d.Median : NAN);
  j.add("delay_var_p99_ns", known ? d.P99 : NAN);
  j.add("delay_var_max_ns", known ? d.Max : NAN);
}

int failWith(Reporter& r, const Status& st, const Options& o) {
  switch (st.Kind) {
    case Fault::Busy: {
      // The server gives this reason when the rate is above its bandwidth limit; other
      // refusals speak for themselves.
      if (!st.Text.ends_with(TOO_BUSY)) return r.failure(CLIENT_EXIT_BUSY, st.Text);
      std::string hint =
          o.Rate > 0 ? "; the requested rate (" + formatRate(static_cast<double>(o.Rate)) +
                           ") is probably above the server's bandwidth limit: try a lower --rate"
                     : "; a server with a bandwidth limit refuses streams at full speed: give "
                       "--rate";
      return r.failure(CLIENT_EXIT_BUSY, st.Text + hint);
    }
    case Fault::SessionGone:
      return r.failure(CLIENT_EXIT_SESSION_GONE, st.Text);
    default:
      return r.failure(CLIENT_EXIT_NETWORK, st.Text);
  }
}

std::string unreachableText(const ServerAddress& server, bool answeredBefore) {
  // Needs at least one candidate address; front() on an empty list is undefined.
  std::string where = endpointText(server.Candidates.front(), server.UdpPort);
  if (answeredBefore) {
    return "the system reported " + where +
           " unreachable (port unreachable) in the middle of the test: the server stopped";
  }
  return "the system reported " + where +
         " unreachable (port unreachable): nothing listens there; check --udp-port or the "
         "firewall";
}

bool serverAnswers(ServerAddress server) {
  uint32_t version = 0;
  return queryVersion(server, version).ok();
}

void describe(const Options& o, Reporter& r, uint64_t count, double seconds) {
  JsonObject& p = r.parameters();
  // Starts afresh because add() never replaces a key: the second call, once the run is planned,
  // would otherwise write each parameter twice.
  p = JsonObject();
  p.add("host", o.Host);
  p.add("tcp_port", o.TcpPort);
  p.add("udp_port", o.UdpPort);
  p.add("rate_bps", o.Rate);
  p.add("size", o.Size);
  // The planned count wins, then a count the user gave; 0 stands for neither.
  p.add("count", count ? count : o.CountGiven ? o.Count : 0);
  p.add("duration_s", seconds > 0 ? seconds : o.Duration);
  p.add("spacing_s", o.Spacing);
  p.add("interval_s", o.Interval);
  p.add("timeout_s", o.Timeout);
}

// With a period of 1 s and an expected end of 3 s, ticks between 2.75 s and 3.25 s are passed
// over. The one at 3 s leaves last_ at 2 s, so finish() at 3.02 s reports 2.00 to 3.02 as one
// interval. An expected end of 0 turns this off.
Ticker Intervals::ticker(int64_t start, int64_t expectedEndNs) {
  start_ = last_ = start;
  expectedEnd_ = expectedEndNs;
  if (periodNs_ <= 0) return {};
  Ticker t(periodNs_, [this](int64_t end) {
    // A quarter of a period either side of the expected end: the interval before it takes
    // what is left instead.
    int64_t slack = periodNs_ / 4;
    if (expectedEnd_ > 0 && end - start_ > expectedEnd_ - slack &&
        end - start_ < expectedEnd_ + slack) {
      return;
    }
    report_({static_cast<double>(last_ - start_) / 1e9, static_cast<double>(end - start_) / 1e9});
    last_ = end;
  });
  t.start(start);
  return t;
}

// With a period of 1 s, a whole test of 0.08 s reports nothing, but 0.08 s left over after a
// reported tick is still reported.
void Intervals::finish(int64_t now) {
  if (periodNs_ <= 0 || now <= last_) return;
  // A test far shorter than an interval (one datagram) has no live figures to speak of.
  if (last_ == start_ && now - start_ < periodNs_ / 10) return;
  report_({static_cast<double>(last_ - start_) / 1e9, static_cast<double>(now - start_) / 1e9});
  // A second call with the same time then finds nothing left to report.
  last_ = now;
}
