/*
 * Turns the raw command line values into settings a test can run with, and refuses the others with
 * a message for the user. settle comes first: it splits the host text, derives the ports, fills in
 * the defaults that depend on the subcommand and checks the ranges. planStream then needs the
 * settled rate and size to work out the pause between datagrams and their number, and the time
 * limit and the first-datagram notice are computed from that plan. Functions that return bool set
 * the error only when they return false; the notices return an empty text when there is nothing to
 * say.
 */
#include "udpclient/options.hpp"

#include <charconv>
#include <cmath>

#include "protocol/messages.hpp"
#include "protocol/protocol.hpp"
#include "protocol/wire.hpp"
#include "udpclient/units.hpp"

// Splits "[::1]:7000" into ::1 and 7000, and "::1" into a host alone. The port stays empty when
// none is given. The host may already be overwritten when a later check fails.
bool splitHostPort(const std::string& text, std::string& host, std::optional<uint16_t>& port,
                   std::string& error) {
  port.reset();
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) {
      error = "no closing bracket in " + text;
      return false;
    }
    // Drops both brackets; "[]" leaves an empty host, which is refused further down.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        error = "expected :port after the bracket in " + text;
        return false;
      }
      portText = text.substr(close + 2);
      if (portText.empty()) {
        error = "no port after the colon in " + text;
        return false;
      }
    }
  } else {
    size_t colon = text.find(':');
    // More than one colon: a bare IPv6 address, which takes no port without brackets.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
      host = text;
    } else {
      host = text.substr(0, colon);
      portText = text.substr(colon + 1);
      if (portText.empty()) {
        error = "no port after the colon in " + text;
        return false;
      }
    }
  }
  if (host.empty()) {
    error = "no host in " + text;
    return false;
  }
  if (!portText.empty()) {
    unsigned value = 0;
    // from_chars takes no sign or leading space for an unsigned value and reports overflow in ec.
    // Comparing ptr with the end refuses trailing text such as "80x".
    auto r = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (r.ec != std::errc() || r.ptr != portText.data() + portText.size() || value == 0 ||
        value > 65535) {
      error = "not a port: " + portText + " (1 to 65535)";
      return false;
    }
    port = static_cast<uint16_t>(value);
  }
  return true;
}

bool settle(const std::string& subcommand, Options& o, std::string& error) {
  std::optional<uint16_t> port;
  std::string host;
  // The split goes into local variables, so o.Host keeps its text when this fails.
  if (!splitHostPort(o.Host, host, port, error)) return false;
  o.Host = host;
  if (port) {
    if (o.TcpPortGiven) {
      error = "the port is given twice: with the host and with --tcp-port";
      return false;
    }
    o.TcpPort = *port;
  }
  // One rule however the control port is given: the measurement port is the next one.
  if (!o.UdpPortGiven) {
    // Adding 1 to 65535 would wrap to 0 in 16 bits. With --udp-port given, 65535 remains a valid
    // control port.
    if (o.TcpPort == 65535) {
      error = "the measurement port after 65535 does not exist; give --udp-port";
      return false;
    }
    if (o.TcpPort != 0) o.UdpPort = static_cast<uint16_t>(o.TcpPort + 1);
  }
  if (o.TcpPort == 0 || o.UdpPort == 0) {
    error = "a port must be 1 to 65535";
    return false;
  }
  bool echo = subcommand == "echo";
  bool loaded = subcommand == "loaded";
  if (o.RateText.empty()) o.RateText = loaded ? "100M" : "1M";
  if (!o.SizeGiven) o.Size = echo ? 64 : 1200;
  if (!o.DurationGiven) o.Duration = loaded ? 4 : 3;
  auto rate = parseRate(o.RateText);
  if (!rate) {
    error = "--rate: not a rate: " + o.RateText;
    return false;
  }
  o.Rate = *rate;
  // The ranges are written as a negated "inside" test so that NaN, for which every such comparison
  // is false, is refused too.
  if (!(o.Timeout >= 0.001 && o.Timeout <= MAX_TIMEOUT_SECONDS)) {
    error = "--timeout must be from 0.001 to 3600 seconds";
    return false;
  }
  if (!(o.Duration >= 0.001 && o.Duration <= 86400)) {
    error = "--duration must be from 0.001 to 86400 seconds";
    return false;
  }
  if (!(o.Interval == 0 || (o.Interval >= 0.01 && o.Interval <= 86400))) {
    error = "--interval must be 0 (no live reports) or from 0.01 to 86400 seconds";
    return false;
  }
  if (!(o.Spacing >= 1e-6 && o.Spacing <= 3600)) {
    error = "--spacing must be from 0.000001 to 3600 seconds";
    return false;
  }
  // The sender writes the packet ID as 32 bits, so a larger count would repeat IDs.
  if (o.CountGiven && (o.Count == 0 || o.Count > UINT32_MAX)) {
    error = "--count must be from 1 to 4294967295";
    return false;
  }
  // The server keeps and echoes at most this much of a datagram; beyond it an upload's rate
  // and an echo's size would be measured wrong.
  constexpr uint32_t measured = static_cast<uint32_t>(RECEIVE_BUFFER_SIZE);
  if (subcommand == "capacity" && o.Direction != "up" && o.Direction != "down" &&
      o.Direction != "both") {
    error = "--direction must be up, down or both";
    return false;
  }
  // A download is not capped here, as its datagrams come from the server; it may go up to the
  // largest UDP payload.
  bool capped = subcommand == "upload" || subcommand == "capacity" || echo || loaded;
  // A datagram must at least hold its own header, and an echo needs room for its sequence number
  // and send time as well.
  uint32_t least = echo ? ECHO_MIN_SIZE : static_cast<uint32_t>(DATA_HEADER_SIZE);
  uint32_t most = capped ? measured : MAX_UDP_PAYLOAD;
  if (o.Size < least) {
    error =
        "--size must be from " + std::to_string(least) + " to " + std::to_string(most) + " bytes";
    return false;
  }
  if (capped && o.Size > measured) {
    error = "--size " + std::to_string(o.Size) + " is above " + std::to_string(measured) +
            " bytes, the most of a datagram the server " +
            (echo ? "echoes back" : "records (the rate and the echoes would come out wrong)") +
            "; use 1500 or less";
    return false;
  }
  if (o.Size > MAX_UDP_PAYLOAD) {
    error = "--size must be from " + std::to_string(least) + " to 65507 bytes";
    return false;
  }
  return true;
}

bool planStream(const std::string& subcommand, const Options& o, StreamPlan& plan,
                std::string& error) {
  // Must precede the cast to 32 bits below, which would silently turn a larger rate into a
  // different one.
  if (o.Rate > UINT32_MAX) {
    error = "--rate must be at most 4294967295 bit/s (4.29G)";
    return false;
  }
  // The server paces its streams with this pause, truncated to whole nanoseconds.
  double pause = CalcPause(o.Size, static_cast<uint32_t>(o.Rate));
  // Converting a double beyond the int64_t range is undefined, so a pause near 2^63 ns (about
  // 9.22e18) is clamped first.
  plan.PauseNs = pause >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(pause);
  // A given count wins over the duration.
  if (o.CountGiven) {
    plan.Count = o.Count;
  } else if (plan.PauseNs > 0) {
    // Rounds up so the stream covers the whole duration: 3 s at a pause of 9,600,000 ns is 312.5,
    // so 313 datagrams. Taking off 1e-9 keeps a quotient that is whole but for rounding error from
    // gaining an extra datagram.
    plan.Count = static_cast<uint64_t>(
        std::ceil(o.Duration * 1e9 / static_cast<double>(plan.PauseNs) - 1e-9));
    // With a pause far longer than the duration, the subtraction above can bring the result down
    // to 0; one datagram is still sent.
    plan.Count = std::max<uint64_t>(plan.Count, 1);
  } else if (subcommand == "download") {
    error = "a download at full speed (--rate 0) needs --count";
    return false;
  } else {
    plan.Count = 0;  // an unpaced upload runs for --duration
  }
  if (plan.Count > UINT32_MAX) {
    error = "the test would need more than 4294967295 datagrams";
    return false;
  }
  if (subcommand == "upload") {
    double seconds = plan.PauseNs > 0 ? uploadSeconds(plan) : o.Duration;
    if (seconds > UPLOAD_MAX_SECONDS) {
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    "the upload would take %.1f s, but the server forgets a session 10 s after "
                    "opening it; keep it within %.0f s (lower --count or --duration)",
                    seconds, UPLOAD_MAX_SECONDS);
      error = buf;
      return false;
    }
  }
  return true;
}

// The first datagram leaves at once, so N of them span N - 1 pauses: 313 at 9.6 ms take 2.9952 s.
// The early return also keeps Count - 1 from wrapping when the count is 0.
double uploadSeconds(const StreamPlan& plan) {
  if (plan.Count < 2) return 0;
  return static_cast<double>(plan.Count - 1) * static_cast<double>(plan.PauseNs) / 1e9;
}

// A paced upload gets its planned time plus the overrun, so a sender running late can still
// finish. An unpaced one has no planned end: it gets the duration, or the longest upload allowed
// when only a count was given, so that the count can end it.
int64_t uploadLimitNs(const Options& o, const StreamPlan& plan, int64_t overrunNs) {
  if (plan.PauseNs > 0) return static_cast<int64_t>(uploadSeconds(plan) * 1e9) + overrunNs;
  double seconds = o.CountGiven && !o.DurationGiven ? UPLOAD_MAX_SECONDS : o.Duration;
  return static_cast<int64_t>(seconds * 1e9);
}

// The total is pause times count, not count - 1 as for an upload, because here a pause comes
// before the first datagram too: three datagrams 5 s apart end after 15 s.
std::string farFirstDatagramNotice(const StreamPlan& plan) {
  double first = static_cast<double>(plan.PauseNs) / 1e9;
  if (first <= FAR_FIRST_DATAGRAM_SECONDS) return "";
  return "the server sends one datagram every " + formatNanos(static_cast<double>(plan.PauseNs)) +
         " at this --rate and --size, the first one pause after the start: it is due in " +
         formatNanos(static_cast<double>(plan.PauseNs)) + ", and the test takes about " +
         formatNanos(static_cast<double>(plan.PauseNs) * static_cast<double>(plan.Count));
}

// Says nothing when the user chose the duration, since the length is then no surprise.
std::string longRunNotice(const Options& o, double seconds, const std::string& what) {
  if (o.DurationGiven || !(seconds > LONG_RUN_SECONDS)) return "";
  return "this run takes about " + formatNanos(seconds * 1e9) + ": " + what +
         " (Ctrl-C ends it; lower --count for a shorter one)";
}
