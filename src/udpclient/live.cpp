/*
 * Turns growing lists of arrivals and replies into figures for each interval, then into text lines
 * and JSON objects. The two window classes are fed by take() and drained by close(), which resets
 * the interval's own counts while loss carries on from the start of the test. take() has to run
 * before close() for an interval to include what came in since the previous one. Uploads go
 * another way: uploadIntervals() sorts finished records into all intervals in one call.
 */
#include "udpclient/live.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "udpclient/units.hpp"

namespace {

std::string percent(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %%", ratio * 100);
  return buf;
}

// Bits per second: 125000 bytes over one second give 1000000. An empty or reversed span gives 0
// instead of a division by zero.
double rateOf(uint64_t bytes, Span s) {
  double seconds = s.To - s.From;
  return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0;
}

void addSpan(JsonObject& j, Span s) {
  j.add("start_s", s.From);
  j.add("end_s", s.To);
}

}  // namespace

std::string spanText(Span s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "[%6.2f-%6.2f s]", s.From, s.To);
  return buf;
}

void DownloadWindow::take(const std::vector<Arrival>& arrivals) {
  // taken_ persists between calls, so the caller must pass the same list each time and only append
  // to it.
  for (; taken_ < arrivals.size(); ++taken_) {
    const Arrival& a = arrivals[taken_];
    if (a.Id >= seen_.size()) continue;
    ++datagrams_;
    bytes_ += static_cast<uint64_t>(a.Size);
    // A duplicate still counts in the interval's datagrams and bytes, but must not raise unique_,
    // or it would hide a lost ID.
    if (seen_[a.Id]) continue;
    seen_[a.Id] = true;
    ++unique_;
    if (!any_ || a.Id > highest_) highest_ = a.Id;
    any_ = true;
    // Transit against the nominal schedule; the unknown offset cancels in the differences.
    double transit = static_cast<double>(a.Time) - static_cast<double>(a.Id) * pause_;
    // Smoothed with a gain of 1/16: from 0, a transit change of 1600 ns moves the jitter to 100
    // ns.
    if (havePrevious_) jitter_ += (std::fabs(transit - previousTransit_) - jitter_) / 16;
    previousTransit_ = transit;
    havePrevious_ = true;
  }
}

DownloadWindow::Figures DownloadWindow::close() {
  Figures f;
  f.Datagrams = datagrams_;
  f.Bytes = bytes_;
  // any_ tells "only ID 0 seen" from "nothing seen". With IDs 0, 1 and 3 seen, 4 are due and 1 is
  // lost, a loss of 0.25; if ID 2 comes later, the loss falls back to 0.
  uint64_t due = any_ ? highest_ + 1 : 0;
  f.LostSoFar = due - unique_;
  f.LossSoFar = due ? static_cast<double>(f.LostSoFar) / static_cast<double>(due) : 0;
  f.JitterNs = jitter_;
  datagrams_ = bytes_ = 0;
  return f;
}

void EchoWindow::sample(double rtt) {
  rtts_.push_back(rtt);
  // Negative means no earlier reply. close() keeps previousRtt_, so an interval's first reply is
  // compared with the last one before it.
  if (previousRtt_ >= 0) {
    jitterSum_ += std::fabs(rtt - previousRtt_);
    ++jitterSamples_;
  }
  previousRtt_ = rtt;
  largestRtt_ = std::max(largestRtt_, rtt);
  ++replied_;
}

void EchoWindow::take(const std::vector<int64_t>& sendTimes, const std::vector<int64_t>& replies,
                      uint64_t sent, int64_t nowWallNs, int64_t waitNs) {
  if (counted_.size() < sent) counted_.resize(sent, false);
  // Replies are taken before any probe is judged overdue, so that largestRtt_ already includes
  // them.
  for (size_t seq = firstOpen_; seq < sent; ++seq) {
    if (!counted_[seq] && replies[seq] >= 0) {
      counted_[seq] = true;
      sample(static_cast<double>(replies[seq] - sendTimes[seq]));
    }
  }
  // Before any reply there is no RTT to judge by: only the full wait says a probe is lost.
  int64_t overdue = waitNs;
  if (replied_ > 0) {
    // With a wait of 1 s, a largest RTT of 2 ms gives 6 ms, raised to the 10 ms floor; 50 ms gives
    // 150 ms; 400 ms gives 1200 ms, cut to 1 s.
    overdue =
        std::min(waitNs, std::max(ECHO_OVERDUE_FLOOR_NS, static_cast<int64_t>(3 * largestRtt_)));
  }
  for (size_t seq = firstOpen_; seq < sent; ++seq) {
    if (!counted_[seq] && sendTimes[seq] + overdue < nowWallNs) {
      counted_[seq] = true;
      missing_.push_back(seq);
    }
  }
  while (firstOpen_ < counted_.size() && counted_[firstOpen_]) ++firstOpen_;
  // Late replies to overdue probes still within their wait.
  size_t keep = settled_;
  // Closes the gaps in place: with 4, 7, 9 missing and settled_ at 1, a reply to 7 leaves 4, 9.
  // Entries before settled_ stay lost for good.
  for (size_t k = settled_; k < missing_.size(); ++k) {
    size_t seq = missing_[k];
    if (replies[seq] >= 0) {
      sample(static_cast<double>(replies[seq] - sendTimes[seq]));
    } else {
      missing_[keep++] = seq;
    }
  }
  missing_.resize(keep);
  while (settled_ < missing_.size() && sendTimes[missing_[settled_]] + waitNs < nowWallNs) {
    ++settled_;
  }
}

EchoWindow::Figures EchoWindow::close() {
  Figures f;
  f.Replies = rtts_.size();
  f.RttMedianNs = percentile(rtts_, 50);
  f.RttP99Ns = percentile(rtts_, 99);
  f.JitterNs = jitterSamples_ ? jitterSum_ / static_cast<double>(jitterSamples_) : 0;
  f.LostSoFar = missing_.size();
  // Probes still open are in neither count, so they do not weigh on the loss yet.
  uint64_t due = replied_ + missing_.size();
  f.LossSoFar = due ? static_cast<double>(f.LostSoFar) / static_cast<double>(due) : 0;
  rtts_.clear();
  jitterSum_ = 0;
  jitterSamples_ = 0;
  return f;
}

std::string downloadLine(Span s, const DownloadWindow::Figures& f) {
  return spanText(s) + "  " + formatRate(rateOf(f.Bytes, s)) + "  received " +
         std::to_string(f.Datagrams) + "  loss so far " + percent(f.LossSoFar) + "  jitter " +
         formatNanos(f.JitterNs);
}

JsonObject downloadJson(Span s, const DownloadWindow::Figures& f) {
  JsonObject j;
  addSpan(j, s);
  j.add("received", f.Datagrams);
  j.add("rate_bps", rateOf(f.Bytes, s));
  j.add("lost_so_far", f.LostSoFar);
  j.add("loss_so_far", f.LossSoFar);
  j.add("jitter_ns", f.JitterNs);
  return j;
}

std::string echoLine(Span s, const EchoWindow::Figures& f) {
  // LoadedTest::runPhase cuts the span and the two spaces after it off this line, so both must
  // stay at its start.
  std::string line = spanText(s) + "  replies " + std::to_string(f.Replies);
  if (f.Replies > 0) {
    line += "  rtt median " + formatNanos(f.RttMedianNs) + ", p99 " + formatNanos(f.RttP99Ns) +
            "  jitter " + formatNanos(f.JitterNs);
  }
  return line + "  loss so far " + percent(f.LossSoFar);
}

JsonObject echoJson(Span s, const EchoWindow::Figures& f) {
  JsonObject j;
  addSpan(j, s);
  j.add("replies", f.Replies);
  j.add("rtt_median_ns", f.RttMedianNs);
  j.add("rtt_p99_ns", f.RttP99Ns);
  j.add("jitter_ns", f.JitterNs);
  j.add("lost_so_far", f.LostSoFar);
  j.add("loss_so_far", f.LossSoFar);
  return j;
}

std::vector<UploadInterval> uploadIntervals(const std::vector<Span>& spans, int64_t startWallNs,
                                            const std::vector<int64_t>& sendTimes,
                                            const std::vector<Arrival>& records) {
  std::vector<UploadInterval> out;
  for (Span s : spans) out.push_back({s, 0, 0, 0, 0});
  if (out.empty()) return out;
  size_t k = 0;
  std::vector<size_t> spanOf(sendTimes.size());
  for (size_t id = 0; id < sendTimes.size(); ++id) {
    // Send times only grow, so the search goes on from the last one's interval; one after the
    // last interval's end counts in the last.
    double t = static_cast<double>(sendTimes[id] - startWallNs) / 1e9;
    while (k + 1 < out.size() && t >= out[k].S.To) ++k;
    // Arrivals are later booked to the interval their datagram was sent in, whatever their arrival
    // time.
    spanOf[id] = k;
    ++out[k].Sent;
  }
  std::vector<bool> seen(sendTimes.size(), false);
  std::vector<uint64_t> bytes(out.size(), 0);
  for (const Arrival& a : records) {
    // Dropping duplicates and unknown IDs keeps Arrived at or below Sent, so the unsigned
    // differences cannot wrap.
    if (a.Id >= sendTimes.size() || seen[a.Id]) continue;
    seen[a.Id] = true;
    ++out[spanOf[a.Id]].Arrived;
    bytes[spanOf[a.Id]] += static_cast<uint64_t>(a.Size);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    UploadInterval& u = out[i];
    u.Loss = u.Sent ? static_cast<double>(u.Sent - u.Arrived) / static_cast<double>(u.Sent) : 0;
    u.RateBps = rateOf(bytes[i], u.S);
  }
  return out;
}

std::string uploadIntervalLine(const UploadInterval& u) {
  return spanText(u.S) + "  " + formatRate(u.RateBps) + "  received " + std::to_string(u.Arrived) +
         " of " + std::to_string(u.Sent) + "  loss " + percent(u.Loss);
}

JsonObject uploadIntervalJson(const UploadInterval& u) {
  JsonObject j;
  addSpan(j, u.S);
  j.add("sent", u.Sent);
  j.add("received", u.Arrived);
  j.add("lost", u.Sent - u.Arrived);
  j.add("loss", u.Loss);
  j.add("rate_bps", u.RateBps);
  return j;
}
