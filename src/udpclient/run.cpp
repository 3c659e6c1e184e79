#include "udpclient/run.hpp"

#include <cmath>

#include "protocol/messages.hpp"
#include "udpclient/units.hpp"

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

int failWith(Reporter& r, const Status& st, const Options& o) {
  switch (st.Kind) {
    case Fault::Busy: {
      // The server gives this reason when the rate is above its bandwidth limit; other
      // refusals speak for themselves.
      if (!st.Text.ends_with(TOO_BUSY)) return r.failure(EXIT_BUSY, st.Text);
      std::string hint =
          o.Rate > 0 ? "; the requested rate (" + formatRate(static_cast<double>(o.Rate)) +
                           ") is probably above the server's bandwidth limit: try a lower --rate"
                     : "; a server with a bandwidth limit refuses streams at full speed: give "
                       "--rate";
      return r.failure(EXIT_BUSY, st.Text + hint);
    }
    case Fault::SessionGone:
      return r.failure(EXIT_SESSION_GONE, st.Text);
    default:
      return r.failure(EXIT_NETWORK, st.Text);
  }
}

std::string unreachableText(const ServerAddress& server) {
  return "the system reported " + endpointText(server.Candidates.front(), server.UdpPort) +
         " unreachable (port unreachable): nothing listens there; check --udp-port or the "
         "firewall";
}

void describe(const Options& o, Reporter& r) {
  JsonObject& p = r.parameters();
  p.add("host", o.Host);
  p.add("tcp_port", o.TcpPort);
  p.add("udp_port", o.UdpPort);
  p.add("rate_bps", o.Rate);
  p.add("size", o.Size);
  p.add("count", o.CountGiven ? o.Count : 0);
  p.add("duration_s", o.Duration);
  p.add("spacing_s", o.Spacing);
  p.add("interval_s", o.Interval);
  p.add("timeout_s", o.Timeout);
}

Ticker Intervals::ticker(int64_t start) {
  start_ = last_ = start;
  if (periodNs_ <= 0) return {};
  Ticker t(periodNs_, [this](int64_t end) {
    report_({static_cast<double>(last_ - start_) / 1e9, static_cast<double>(end - start_) / 1e9});
    last_ = end;
  });
  t.start(start);
  return t;
}

void Intervals::finish(int64_t now) {
  if (periodNs_ <= 0 || now <= last_) return;
  report_({static_cast<double>(last_ - start_) / 1e9, static_cast<double>(now - start_) / 1e9});
  last_ = now;
}
