// What every subcommand shares: exit statuses, failures with their likely cause, the
// parameters of the document, live intervals, and the subcommands themselves.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "udpclient/live.hpp"
#include "udpclient/measure.hpp"
#include "udpclient/options.hpp"
#include "udpclient/plot.hpp"
#include "udpclient/protocol.hpp"
#include "udpclient/report.hpp"

// Exit statuses, also listed in the help text and the man page. (Not EXIT_*: names that
// begin with E and a capital are reserved for <errno.h>.)
inline constexpr int CLIENT_EXIT_NETWORK = 1;
inline constexpr int CLIENT_EXIT_USAGE = 2;
inline constexpr int CLIENT_EXIT_BUSY = 3;
inline constexpr int CLIENT_EXIT_SESSION_GONE = 4;
// The server recorded datagrams of an upload that this client did not send.
inline constexpr int CLIENT_EXIT_TAMPERED = 5;

// The receive buffer a fast download needs to ride out a busy moment of this process.
inline constexpr int DOWNLOAD_RECEIVE_BUFFER = 32 << 20;
// Datagrams still in flight after the last send get this long to arrive before the export.
inline constexpr auto UPLOAD_SETTLE = std::chrono::milliseconds(500);
// The upload sender stops this long after the planned end even if it fell behind, in time
// for the export.
inline constexpr int64_t UPLOAD_OVERRUN_NS = 250'000'000;

std::chrono::milliseconds millis(double seconds);

// What a figure says when a run gave too few samples for it (one datagram has no rate).
inline constexpr const char* TOO_LITTLE = "too little to measure";

// One-way delay variation in a summary: median, p99 and max above the fastest datagram, for
// the direction named (e.g. "up, client to server"), or TOO_LITTLE below two datagrams.
std::string delayVariationText(const Spread& d, const std::string& direction);
// The same as delay_var_median_ns, delay_var_p99_ns and delay_var_max_ns (null if unknown).
void addDelayVariation(JsonObject& j, const Spread& d);

// Ends the run for a failed request, with a hint where the cause is likely: a refused
// session at a rate above the server's limit.
int failWith(Reporter& r, const Status& st, const Options& o);

// The message for a measurement port the system reported unreachable. answeredBefore: the
// server had answered on it (or still had to, its control port now silent) during this
// test, so it stopped mid-test rather than never listening there.
std::string unreachableText(const ServerAddress& server, bool answeredBefore = false);

// Whether the server's control port still answers (one version request); a measurement port
// that turns unreachable mid-test with a silent control port means the server stopped.
bool serverAnswers(ServerAddress server);

// Fills the document's parameters from the options; once the run is planned, again with
// what it will do: the datagrams (or probes) it sends and the seconds that takes (0: as
// the options say).
void describe(const Options& o, Reporter& r, uint64_t count = 0, double seconds = 0);

// Live intervals: a ticker whose ticks report the interval that ended, and the last part
// of an interval at the end of the test.
class Intervals {
 public:
  Intervals(double seconds, std::function<void(Span)> report)
      : periodNs_(static_cast<int64_t>(seconds * 1e9)), report_(std::move(report)) {}
  Intervals(const Intervals&) = delete;
  Intervals& operator=(const Intervals&) = delete;
  // The ticker for a loop that starts at start (monotonic). A test expected to end about
  // expectedEndNs after it has no tick close before or after that end, so that its last
  // interval is not a sliver ("[3.00-3.00 s]").
  Ticker ticker(int64_t start, int64_t expectedEndNs = 0);
  // Reports what is left of the last interval, however short, so that the intervals add
  // up to the whole test; nothing for a whole test under a tenth of an interval.
  void finish(int64_t now);

 private:
  int64_t periodNs_;
  std::function<void(Span)> report_;
  int64_t start_ = 0, last_ = 0, expectedEnd_ = 0;
};

// The round-trip times of the replies, in ms, over seconds since originWallNs.
Series rttSeries(const EchoRun& run, int64_t originWallNs);
// The replies that came back.
uint64_t repliesOf(const EchoRun& run);
// The mean change of RTT from one reply to the next.
double rttJitter(const EchoRun& run);

int runUpload(Options& o, Reporter& r);
int runDownload(Options& o, Reporter& r);
int runEchoTest(Options& o, Reporter& r);
int runLoaded(Options& o, Reporter& r);
int runVersion(Options& o, Reporter& r);
int runCapacity(Options& o, Reporter& r);
