#include "udpclient/live.hpp"

#include <cmath>
#include <cstdio>

#include "udpclient/units.hpp"

namespace {

std::string percent(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %%", ratio * 100);
  return buf;
}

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
  for (; taken_ < arrivals.size(); ++taken_) {
    const Arrival& a = arrivals[taken_];
    if (a.Id >= seen_.size()) continue;
    ++datagrams_;
    bytes_ += static_cast<uint64_t>(a.Size);
    if (seen_[a.Id]) continue;
    seen_[a.Id] = true;
    ++unique_;
    if (!any_ || a.Id > highest_) highest_ = a.Id;
    any_ = true;
    // Transit against the nominal schedule; the unknown offset cancels in the differences.
    double transit = static_cast<double>(a.Time) - static_cast<double>(a.Id) * pause_;
    if (havePrevious_) jitter_ += (std::fabs(transit - previousTransit_) - jitter_) / 16;
    previousTransit_ = transit;
    havePrevious_ = true;
  }
}

DownloadWindow::Figures DownloadWindow::close() {
  Figures f;
  f.Datagrams = datagrams_;
  f.Bytes = bytes_;
  uint64_t due = any_ ? highest_ + 1 : 0;
  f.LostSoFar = due - unique_;
  f.LossSoFar = due ? static_cast<double>(f.LostSoFar) / static_cast<double>(due) : 0;
  f.JitterNs = jitter_;
  datagrams_ = bytes_ = 0;
  return f;
}

void EchoWindow::take(const std::vector<int64_t>& sendTimes, const std::vector<int64_t>& replies,
                      uint64_t sent, int64_t nowWallNs, int64_t waitNs) {
  if (counted_.size() < sent) counted_.resize(sent, false);
  for (size_t seq = firstOpen_; seq < sent; ++seq) {
    if (counted_[seq]) continue;
    if (replies[seq] >= 0) {
      counted_[seq] = true;
      double rtt = static_cast<double>(replies[seq] - sendTimes[seq]);
      rtts_.push_back(rtt);
      if (previousRtt_ >= 0) {
        jitterSum_ += std::fabs(rtt - previousRtt_);
        ++jitterSamples_;
      }
      previousRtt_ = rtt;
      ++due_;
    } else if (sendTimes[seq] + waitNs < nowWallNs) {
      counted_[seq] = true;
      ++lost_;
      ++due_;
    }
  }
  while (firstOpen_ < counted_.size() && counted_[firstOpen_]) ++firstOpen_;
}

EchoWindow::Figures EchoWindow::close() {
  Figures f;
  f.Replies = rtts_.size();
  f.RttMedianNs = percentile(rtts_, 50);
  f.RttP99Ns = percentile(rtts_, 99);
  f.JitterNs = jitterSamples_ ? jitterSum_ / static_cast<double>(jitterSamples_) : 0;
  f.LostSoFar = lost_;
  f.LossSoFar = due_ ? static_cast<double>(lost_) / static_cast<double>(due_) : 0;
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
