// Figures of one interval of a running test, computed from what the measurement loops have
// gathered so far, for the live lines and the JSON intervals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "udpclient/report.hpp"
#include "udpclient/stats.hpp"

// Seconds since the test's start of an interval's ends.
struct Span {
  double From = 0, To = 0;
};

// "[  1.0-  2.0 s]" for a live line.
std::string spanText(Span s);

// A download's arrivals, interval by interval: rate, loss so far (of the IDs up to the
// highest seen) and RFC 3550 jitter against the nominal schedule.
class DownloadWindow {
 public:
  DownloadWindow(uint64_t expected, double pauseNs) : seen_(expected, false), pause_(pauseNs) {}
  // Takes the arrivals gathered since the last call.
  void take(const std::vector<Arrival>& arrivals);
  struct Figures {
    uint64_t Datagrams = 0, Bytes = 0;
    uint64_t LostSoFar = 0;
    double LossSoFar = 0, JitterNs = 0;
  };
  // The interval's figures; starts the next interval.
  Figures close();

 private:
  std::vector<bool> seen_;
  double pause_;
  size_t taken_ = 0;
  uint64_t unique_ = 0, highest_ = 0;
  bool any_ = false, havePrevious_ = false;
  double previousTransit_ = 0, jitter_ = 0;
  uint64_t datagrams_ = 0, bytes_ = 0;
};

// Echo probes, interval by interval: the replies that came in, their RTT median and p99,
// the mean change of RTT from one reply to the next, and loss so far: probes whose reply is
// overdue, that is later than three times the largest RTT so far (at least
// ECHO_OVERDUE_FLOOR_NS, at most the full wait). A reply that comes later still, within the
// wait, takes its probe back out of the loss.
inline constexpr int64_t ECHO_OVERDUE_FLOOR_NS = 10'000'000;

class EchoWindow {
 public:
  // Takes the replies gathered since the last call; waitNs is how long a reply is waited
  // for in all, before nowWallNs.
  void take(const std::vector<int64_t>& sendTimes, const std::vector<int64_t>& replies,
            uint64_t sent, int64_t nowWallNs, int64_t waitNs);
  struct Figures {
    uint64_t Replies = 0;
    double RttMedianNs = 0, RttP99Ns = 0, JitterNs = 0;
    uint64_t LostSoFar = 0;
    double LossSoFar = 0;
  };
  Figures close();

 private:
  void sample(double rtt);
  std::vector<bool> counted_;
  size_t firstOpen_ = 0;         // lowest sequence number neither replied to nor overdue
  std::vector<size_t> missing_;  // overdue probes without a reply, in sending order
  size_t settled_ = 0;           // missing_ before this index have had their full wait
  std::vector<double> rtts_;
  double previousRtt_ = -1, jitterSum_ = 0, largestRtt_ = 0;
  uint64_t jitterSamples_ = 0, replied_ = 0;
};

// The server's view of an upload's live intervals, known once its records are in: the
// datagrams sent in each interval (by send time) and how many of them arrived, and the rate
// they arrived at (their bytes over the interval).
struct UploadInterval {
  Span S;
  uint64_t Sent = 0, Arrived = 0;
  double Loss = 0, RateBps = 0;
};

// spans: the live intervals, in seconds since startWallNs; sendTimes: wall clock by packet
// ID, in sending order; records: the server's, duplicates and stray IDs included.
std::vector<UploadInterval> uploadIntervals(const std::vector<Span>& spans, int64_t startWallNs,
                                            const std::vector<int64_t>& sendTimes,
                                            const std::vector<Arrival>& records);
std::string uploadIntervalLine(const UploadInterval& u);
JsonObject uploadIntervalJson(const UploadInterval& u);

// The line and the object of an interval.
std::string downloadLine(Span s, const DownloadWindow::Figures& f);
JsonObject downloadJson(Span s, const DownloadWindow::Figures& f);
std::string echoLine(Span s, const EchoWindow::Figures& f);
JsonObject echoJson(Span s, const EchoWindow::Figures& f);
