#include "udpclient/search.hpp"

#include <algorithm>
#include <cmath>

void latestSendTimes(std::vector<int64_t>& sendTimes) {
  size_t n = sendTimes.size();
  for (size_t from = 0; from < n;) {
    size_t to = from;
    while (to < n && sendTimes[to] == sendTimes[from]) ++to;
    // Spread over the time to the next batch's stamp: sending the batch took at most that.
    int64_t start = sendTimes[from];
    int64_t step = to < n ? sendTimes[to] - start : 0;
    for (size_t k = from + 1; k < to; ++k) {
      sendTimes[k] =
          start + step * static_cast<int64_t>(k - from) / static_cast<int64_t>(to - from);
    }
    from = to;
  }
}

TrialFigures analyzeTrial(const TrialInput& trial, int64_t& minDelay, const SearchConfig& c) {
  TrialFigures f;
  StreamStats s = streamStats(trial.Arrivals, trial.Sent, {});
  f.Sent = trial.Sent;
  f.Received = s.Unique;
  f.Lost = s.Lost;
  f.Reordered = s.Reordered;
  f.Loss = s.LossRatio;

  // First arrivals of this trial's datagrams whose send time is known, with their delays.
  struct Point {
    int64_t Time, Bytes, Delay;
  };
  std::vector<Point> points;
  std::vector<bool> seen(trial.Sent, false);
  std::vector<int64_t> latest = trial.SendTimes;
  latestSendTimes(latest);
  for (const Arrival& a : trial.Arrivals) {
    if (a.Id >= trial.Sent || a.Id >= trial.SendTimes.size() || seen[a.Id]) continue;
    seen[a.Id] = true;
    points.push_back({a.Time, a.Size + IP_UDP_HEADER_BYTES, a.Time - latest[a.Id]});
    if (latest[a.Id] == trial.SendTimes[a.Id]) minDelay = std::min(minDelay, points.back().Delay);
  }
  if (points.empty()) return f;
  f.FirstArrival = points.front().Time;
  f.LastArrival = points.back().Time;
  int64_t bytesAfterFirst = 0;
  for (const Point& p : points) {
    f.FirstArrival = std::min(f.FirstArrival, p.Time);
    f.LastArrival = std::max(f.LastArrival, p.Time);
    f.DelayRangeNs = std::max(f.DelayRangeNs, p.Delay - minDelay);
    bytesAfterFirst += p.Bytes;
  }
  bytesAfterFirst -= points.front().Bytes;
  int64_t span = f.LastArrival - f.FirstArrival;
  if (span > 0) f.DeliveredIpBps = static_cast<double>(bytesAfterFirst) * 8e9 / span;

  // A run starts at its first queued arrival: that one left when the bucket had just enough
  // for it, so the ones after it left at the bottleneck's pace exactly. One that came
  // straight through (the bucket held more) would make the first gap short.
  int64_t busyBytes = 0;
  auto add = [&](size_t first, size_t last) {
    BusyRun run{points[first].Time, points[last].Time, last - first, 0};
    int64_t ns = run.To - run.From;
    if (last <= first || ns < c.MinBusyNs || run.Datagrams < c.MinBusyDatagrams) return;
    int64_t bytes = 0;
    for (size_t k = first + 1; k <= last; ++k) bytes += points[k].Bytes;
    run.IpBps = static_cast<double>(bytes) * 8e9 / static_cast<double>(ns);
    f.Busy.push_back(run);
    busyBytes += bytes;
    f.BusyNs += ns;
  };
  // A busy bottleneck spaces its departures evenly; a gap far above the usual one is a
  // stall of a sender whose late datagrams only look queued, and the run is cut there.
  auto close = [&](size_t first, size_t last) {
    if (last <= first) return;
    std::vector<int64_t> gaps;
    for (size_t k = first + 1; k <= last; ++k) gaps.push_back(points[k].Time - points[k - 1].Time);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<ptrdiff_t>(gaps.size() / 2),
                     gaps.end());
    double most = c.GapFactor * static_cast<double>(gaps[gaps.size() / 2]) +
                  static_cast<double>(c.GapSlackNs);

    double usual = static_cast<double>(gaps[gaps.size() / 2]);
    // The bunch that follows a gap: the bottleneck spends what it saved up during the gap
    // (a late timer of its own does the same), so a run starts where the bunch ends. At a
    // run's start the bunch is datagrams a sender's batch put through on the bucket's
    // saved-up tokens, which only look queued.
    auto pastBunch = [&](size_t k) {
      while (k < last && static_cast<double>(points[k + 1].Time - points[k].Time) < usual / 2) {
        ++k;
      }
      return k;
    };
    size_t from = pastBunch(first);
    for (size_t k = first + 1; k <= last; ++k) {
      if (static_cast<double>(points[k].Time - points[k - 1].Time) <= most) continue;
      add(from, k - 1);
      from = pastBunch(k);
      k = from;
    }
    add(from, last);
  };
  size_t first = 0;
  bool in = false;
  for (size_t k = 0; k < points.size(); ++k) {
    bool queued = points[k].Delay - minDelay > c.QueuedNs;
    // Arrivals out of order break a run: their gaps say nothing about the bottleneck's pace.
    bool ordered = k == 0 || points[k].Time >= points[k - 1].Time;
    if (in && (!queued || !ordered)) {
      close(first, k - 1);
      in = false;
    }
    // One that came before the arrival ahead of it cannot anchor a run either.
    if (queued && !in && ordered) {
      first = k;
      in = true;
    }
  }
  if (in) close(first, points.size() - 1);
  if (f.BusyNs > 0) f.BusyIpBps = static_cast<double>(busyBytes) * 8e9 / f.BusyNs;
  f.Congested = f.Loss > c.LossCongestion ||
                (span > 0 && static_cast<double>(f.BusyNs) > c.BusyCongestion * span);
  return f;
}

RateSearch::RateSearch(const SearchConfig& c) : c_(c) {
  top_ = std::max(
      0, static_cast<int>(std::floor(std::log(c_.MaxBps / c_.StartBps) / std::log(c_.StepRatio))));
}

double RateSearch::rateOf(int rung) const { return c_.StartBps * std::pow(c_.StepRatio, rung); }

int RateSearch::rungAbove(double bps) const {
  if (bps <= c_.StartBps) return 0;
  return static_cast<int>(std::ceil(std::log(bps / c_.StartBps) / std::log(c_.StepRatio)));
}

double RateSearch::rate() const { return rateOf(rung_); }

bool RateSearch::saturates(const TrialFigures& f, double offeredBps) const {
  return f.BusyIpBps > 0 && f.BusyIpBps < offeredBps * c_.Saturation;
}

void RateSearch::feed(const TrialFigures& f) {
  bool saturated = saturates(f, rate());
  if (saturated) ++samples_;
  // Congestion is loss, or a queue the bottleneck made.
  bool congested = f.Loss > c_.LossCongestion || (f.Congested && saturated);
  // Neither a queue nor loss, yet far less arrived than was offered: the sender could not
  // keep up. Trials at what it managed may still fill the bottleneck where faster ones
  // cannot.
  bool senderLimited = !congested && f.BusyIpBps == 0 &&
                       f.DeliveredIpBps < rate() * c_.SenderLimited && f.DeliveredIpBps > 0;
  if (senderLimited) {
    fast_ = false;
    calm_ = 0;
    rung_ = std::min(rung_, rungAbove(f.DeliveredIpBps) + 2);
  } else if (fast_) {
    if (congested) {
      // What the bottleneck delivered is the best guess yet: the search goes on a little
      // above it, where a queue builds within a trial but loss stays small.
      fast_ = false;
      calm_ = 0;
      double delivered = f.BusyIpBps > 0 ? f.BusyIpBps : f.DeliveredIpBps;
      rung_ = rungAbove(delivered) + 2;
      lastCongested_ = false;
    } else {
      rung_ += c_.FastSteps;
    }
  } else {
    ++afterFast_;
    calm_ = congested ? 0 : calm_ + 1;
    if (calm_ >= c_.ResumeFast) {
      fast_ = true;
      calm_ = 0;
      rung_ += c_.FastSteps;
      lastCongested_ = false;
    } else if (!congested) {
      ++rung_;
      lastCongested_ = false;
    } else if (lastCongested_) {
      --rung_;
      lastCongested_ = false;
    } else {
      lastCongested_ = true;
    }
  }
  rung_ = std::clamp(rung_, 0, top_);
}

void RateSearch::ceilingAt(double bps) {
  top_ = std::max(0, rungAbove(bps) - 1);
  rung_ = std::min(rung_, top_);
}

bool RateSearch::done() const {
  return !fast_ && samples_ >= c_.SamplesWanted && afterFast_ >= c_.FineTrials;
}

double capacityOf(const std::vector<const TrialFigures*>& saturated) {
  std::vector<std::pair<double, double>> runs;  // rate, weight
  double total = 0;
  for (const TrialFigures* f : saturated) {
    for (const BusyRun& r : f->Busy) {
      runs.push_back({r.IpBps, static_cast<double>(r.To - r.From)});
      total += runs.back().second;
    }
  }
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end());
  double below = 0;
  for (const auto& [rate, weight] : runs) {
    below += weight;
    if (below >= total / 2) return rate;
  }
  return runs.back().first;
}
