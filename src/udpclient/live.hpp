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
// the mean change of RTT from one reply to the next, and loss so far of the probes that had
// their time to come back.
class EchoWindow {
 public:
  // Takes the replies gathered since the last call; probes sent more than waitNs before
  // nowWallNs without a reply count as lost so far.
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
  std::vector<bool> counted_;
  size_t firstOpen_ = 0;  // lowest sequence number neither replied to nor lost
  std::vector<double> rtts_;
  double previousRtt_ = -1, jitterSum_ = 0;
  uint64_t jitterSamples_ = 0, due_ = 0, lost_ = 0;
};

// The line and the object of an interval.
std::string downloadLine(Span s, const DownloadWindow::Figures& f);
JsonObject downloadJson(Span s, const DownloadWindow::Figures& f);
std::string echoLine(Span s, const EchoWindow::Figures& f);
JsonObject echoJson(Span s, const EchoWindow::Figures& f);
