// What a user asks of a run, the same options for every subcommand, and the checks that
// turn them into a plan or into one line saying what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/messages.hpp"
#include "udpclient/report.hpp"

// Largest UDP payload over IPv4.
inline constexpr uint32_t MAX_UDP_PAYLOAD = MAX_DATAGRAM_SIZE;
// Smallest echo datagram: type code, sequence number, 64-bit send time.
inline constexpr uint32_t ECHO_MIN_SIZE = 16;
// The server forgets a session 10 s after it opened it, and the records must be exported
// before that; the sending has to end well before, leaving room for the wait and the export.
inline constexpr double UPLOAD_MAX_SECONDS = 8;
// Longest wait a user may ask for; beyond it a time-out is a typing error.
inline constexpr double MAX_TIMEOUT_SECONDS = 3600;
// A download whose first datagram is due further away than this gets a notice first.
inline constexpr double FAR_FIRST_DATAGRAM_SECONDS = 1;
// A run whose length follows from --count and lasts longer than this is announced with its
// length, so that a typing slip does not start a run of days without a word.
inline constexpr double LONG_RUN_SECONDS = 60;

struct Options {
  std::string Host;
  std::string RateText;  // empty: the subcommand's default
  uint32_t Size = 0;     // the subcommand's default unless SizeGiven
  bool SizeGiven = false;
  uint64_t Count = 0;
  bool CountGiven = false;
  double Duration = 0;  // the subcommand's default unless DurationGiven
  bool DurationGiven = false;
  uint16_t TcpPort = DEFAULT_TCP_PORT;
  uint16_t UdpPort = DEFAULT_UDP_PORT;
  bool TcpPortGiven = false;
  bool UdpPortGiven = false;
  double Spacing = 0.01;  // seconds between echo probes
  double Interval = 1;    // seconds between live reports; 0 for none
  Format Output = Format::Text;
  std::string Csv;
  std::string Plot;
  double Timeout = 3;
  std::string Direction = "both";  // capacity: up, down or both
  // Derived.
  uint64_t Rate = 0;
};

// Splits "host", "host:port", "[v6]" and "[v6]:port" (a bare IPv6 address has no port).
// Returns false with a reason for a malformed port.
bool splitHostPort(const std::string& text, std::string& host, std::optional<uint16_t>& port,
                   std::string& error);

// Fills the subcommand's defaults, applies a port given with the host (the control port, as
// --tcp-port; either way the measurement port follows it unless --udp-port names it) and
// checks what every subcommand shares. Returns false with one line for the user.
bool settle(const std::string& subcommand, Options& o, std::string& error);

// The plan of a paced stream: the server's pause and the datagram count.
struct StreamPlan {
  int64_t PauseNs = 0;
  uint64_t Count = 0;
};

// Checks size, rate and count for an upload or a download and computes the plan.
bool planStream(const std::string& subcommand, const Options& o, StreamPlan& plan,
                std::string& error);

// How long an upload sends: from the first datagram to the last, count - 1 pauses.
double uploadSeconds(const StreamPlan& plan);

// When the upload sender stops at the latest, in ns after its start: a paced one shortly
// after its schedule ends (in time for the export even if it fell behind); one at full
// speed after --duration, or with only --count given when the count is sent or the session's
// life (UPLOAD_MAX_SECONDS) is up, since there is no schedule to keep.
int64_t uploadLimitNs(const Options& o, const StreamPlan& plan, int64_t overrunNs);

// The notice for a download whose first datagram is far away, or "" when it is not.
std::string farFirstDatagramNotice(const StreamPlan& plan);

// The notice for a run of `what` (e.g. "4294967295 datagrams, one every 9.60 ms") that
// lasts `seconds`, a length the user did not give with --duration; "" when it is short.
std::string longRunNotice(const Options& o, double seconds, const std::string& what);
