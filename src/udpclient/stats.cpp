/*
 * Turns lists of arrival records into loss, order, rate, jitter, gap and delay figures, keeping
 * nothing between calls. The records must come in arrival order, because the rate, the reordering,
 * the jitter and the gaps are all taken between neighbours or from the first to the last. The
 * result of streamStats is handed on to foreignRecords, which words what does not fit. The medians
 * and 99th percentiles go through percentile, which sorts the caller's vector in place.
 */
#include "udpclient/stats.hpp"

#include <algorithm>
#include <cmath>

StreamStats streamStats(std::span<const Arrival> arrivals, uint64_t expected,
                        std::span<const int64_t> sendTimes) {
  StreamStats s;
  s.Expected = expected;
  std::vector<bool> seen(expected, false);
  bool any = false;
  uint32_t highest = 0;
  int64_t firstTime = 0, lastTime = 0, bytesAfterFirst = 0;
  bool havePrevious = false;
  int64_t previousTransit = 0;
  for (const Arrival& a : arrivals) {
    if (a.Id >= expected) {
      ++s.Foreign;
      continue;
    }
    ++s.Received;
    if (!any) {
      firstTime = a.Time;
    } else {
      // The first datagram only starts the clock, so its bytes stay out: three 1000-byte arrivals
      // 1 ms apart give 2000 bytes over 2 ms, 8 Mbit/s.
      bytesAfterFirst += a.Size;
    }
    lastTime = a.Time;
    // A duplicate has counted towards Received, the bytes and the last time by now; the order and
    // jitter below see first arrivals only.
    if (seen[a.Id]) continue;
    seen[a.Id] = true;
    ++s.Unique;
    // Compared with the highest ID so far, not the previous one: 0, 3, 1, 2 counts two reordered,
    // 1 and 2.
    if (any && a.Id < highest) ++s.Reordered;
    if (!any || a.Id > highest) highest = a.Id;
    any = true;
    if (a.Id < sendTimes.size()) {
      // Transit times on two unsynchronised clocks; their differences cancel the offset.
      int64_t transit = a.Time - sendTimes[a.Id];
      if (havePrevious) {
        double d = std::fabs(static_cast<double>(transit - previousTransit));
        // A running mean that moves a sixteenth of the way to each new difference: from 0, two
        // differences of 1600 ns give 100, then 193.75.
        s.JitterNs += (d - s.JitterNs) / 16;
        ++s.JitterSamples;
      }
      previousTransit = transit;
      havePrevious = true;
    }
  }
  s.Lost = expected - s.Unique;
  s.Duplicates = s.Received - s.Unique;
  s.LossRatio = expected ? static_cast<double>(s.Lost) / static_cast<double>(expected) : 0;
  if (lastTime > firstTime) {
    s.RateBps =
        static_cast<double>(bytesAfterFirst) * 8e9 / static_cast<double>(lastTime - firstTime);
  }
  return s;
}

GapStats gapStats(std::span<const Arrival> arrivals, double pauseNs) {
  std::vector<double> gaps, errors, ratios;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    // A loss or a swap between two arrivals would distort the gap, so IDs 4, 5, 7, 8 yield two
    // samples, 4 to 5 and 7 to 8.
    if (arrivals[i].Id != arrivals[i - 1].Id + 1) continue;
    double gap = static_cast<double>(arrivals[i].Time - arrivals[i - 1].Time);
    gaps.push_back(gap);
    errors.push_back(std::fabs(gap - pauseNs));
    if (pauseNs > 0) ratios.push_back(gap / pauseNs);
  }
  GapStats g;
  g.Samples = errors.size();
  g.MedianNs = percentile(gaps, 50);
  g.ErrorMedianNs = percentile(errors, 50);
  g.ErrorP99Ns = percentile(errors, 99);
  g.RatioMedian = percentile(ratios, 50);
  return g;
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ranks count from 1: of 10 values the 50th percentile is rank 5, index 4, and the 99th is
  // ceil(9.9) = 10, index 9.
  double rank = std::ceil(p / 100 * static_cast<double>(values.size()));
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

Spread spreadOf(std::vector<double> values) {
  Spread s;
  s.Count = values.size();
  if (values.empty()) return s;
  s.Median = percentile(values, 50);
  s.P99 = percentile(values, 99);
  // The percentile calls above left the values sorted, so the ends are the extremes.
  s.Min = values.front();
  s.Max = values.back();
  return s;
}

Spread delayVariation(std::span<const Arrival> arrivals, std::span<const int64_t> sendTimes) {
  std::vector<bool> seen(sendTimes.size(), false);
  // Kept whole until the least is known: a transit on a wall clock is too large for a double
  // to hold to the nanosecond.
  std::vector<int64_t> transits;
  int64_t least = INT64_MAX;
  for (const Arrival& a : arrivals) {
    if (a.Id >= sendTimes.size() || seen[a.Id]) continue;
    seen[a.Id] = true;
    int64_t transit = a.Time - sendTimes[a.Id];
    least = std::min(least, transit);
    transits.push_back(transit);
  }
  std::vector<double> above;
  above.reserve(transits.size());
  for (int64_t t : transits) above.push_back(static_cast<double>(t - least));
  return spreadOf(std::move(above));
}

std::optional<std::string> foreignRecords(std::span<const Arrival> records, const StreamStats& s,
                                          uint64_t sent, int64_t size) {
  uint64_t otherSize = 0;
  for (const Arrival& a : records) otherSize += a.Size != size;
  std::string why;
  auto add = [&why](const std::string& part) { why += (why.empty() ? "" : ", ") + part; };
  if (s.Foreign) add(std::to_string(s.Foreign) + " with IDs this client never sent");
  if (otherSize) add(std::to_string(otherSize) + " of another size than " + std::to_string(size));
  if (records.size() > sent) {
    add(std::to_string(records.size()) + " records of " + std::to_string(sent) + " datagrams sent");
  }
  if (why.empty()) return std::nullopt;
  return "the results were tampered with: the server recorded datagrams this client did not "
         "send (" + why + "); someone who can send from this address added to the session";
}
