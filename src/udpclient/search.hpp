// The search for a path's capacity: what one trial's arrivals say about the bottleneck, and
// the ladder of rates the trials climb. Pure functions and state over plain records, so
// that the method can be checked on made-up feedback without a socket.
//
// A bottleneck that is continuously busy (its queue standing) sends exactly at its rate,
// whatever arrives at it; one that has been idle first spends its saved-up burst. So the
// rate of a trial is taken only over busy runs: consecutive arrivals that each waited in a
// queue (their delay above the path's minimum). Over such a run, from the arrival just
// before it to its last, the bytes after the first arrival over the time between them is
// the bottleneck's rate, however far the offered rate was above it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "udpclient/stats.hpp"

// Bytes of the IPv4 and UDP headers, counted in the capacity at the IP layer.
inline constexpr int64_t IP_UDP_HEADER_BYTES = 28;

struct SearchConfig {
  // The first trial's rate at the IP layer.
  double StartBps = 2e6;
  // The ladder's rungs: each this factor above the one below.
  double StepRatio = 1.02;
  // Rungs climbed at once until the first congestion (35 rungs of 2 %: about twice the rate).
  int FastSteps = 35;
  // The highest rate a trial may take (the protocol's 32-bit rate field, as IP layer).
  double MaxBps = 4e9;
  // An arrival waited in a queue when its delay is this much above the minimum: above the
  // noise of the stamps and of the senders' timers.
  int64_t QueuedNs = 60'000;
  // Busy runs shorter than this (or of fewer datagrams) are too short to time exactly.
  int64_t MinBusyNs = 8'000'000;
  uint64_t MinBusyDatagrams = 16;
  // A gap between arrivals above this many times a run's median gap, plus the slack for
  // the bottleneck's timer, cuts the run.
  double GapFactor = 1.5;
  int64_t GapSlackNs = 2'000'000;
  // A trial is congested when more than this share of its datagrams was lost...
  double LossCongestion = 0.01;
  // ...or its queue stood for more than this share of its arrivals' span.
  double BusyCongestion = 0.25;
  // A trial saturated the path when its busy runs delivered less than this share of the
  // offered rate: a queue then stands because of the bottleneck, not of a late sender.
  double Saturation = 0.99;
  // A trial without congestion that delivered less than this share of its rate shows a
  // sender that could not keep up.
  double SenderLimited = 0.9;
  // After this many trials in a row without congestion the search climbs fast again: the
  // congestion that stopped it was passing.
  int ResumeFast = 4;
  // After the first congestion the search ends once this many trials have measured a busy
  // run and at least this many trials have followed it.
  int SamplesWanted = 6;
  int FineTrials = 8;
};

// One trial as the receiver saw it. Times are ns on any clock, the same for sends and
// arrivals but for a constant offset.
struct TrialInput {
  uint64_t Sent = 0;               // datagrams sent, numbered 0 to Sent - 1
  std::vector<Arrival> Arrivals;   // in arrival order; Size is the UDP payload
  std::vector<int64_t> SendTimes;  // send (or scheduled) time of each datagram, by ID
};

// A busy run: where it starts and ends (arrival times) and its rate at the IP layer.
struct BusyRun {
  int64_t From = 0, To = 0;
  uint64_t Datagrams = 0;  // arrivals after the first, whose bytes make the rate
  double IpBps = 0;
};

struct TrialFigures {
  uint64_t Sent = 0, Received = 0, Lost = 0, Reordered = 0;
  double Loss = 0;
  int64_t FirstArrival = 0, LastArrival = 0;
  // Over all arrivals, first to last, at the IP layer; above the bottleneck's rate when the
  // trial began with a saved-up burst.
  double DeliveredIpBps = 0;
  // The busy runs long enough to time, and their bytes over their time together (0 for none).
  std::vector<BusyRun> Busy;
  double BusyIpBps = 0;
  int64_t BusyNs = 0;
  // Delays above the path's minimum: the largest, and at the last arrival.
  int64_t DelayRangeNs = 0;
  bool Congested = false;
};

// A sender that hands datagrams to the kernel in batches stamps a batch once, at its
// start; the later ones in it left later, and would look delayed. The datagrams of a batch
// after its first are spread evenly over the time to the next batch's stamp, by which the
// whole batch had surely left, so that each one's time is no earlier than its true one (the
// last batch keeps its stamp): a delay may come out too small, never too large, and only a
// batch's first datagram counts towards the path's minimum.
void latestSendTimes(std::vector<int64_t>& sendTimes);

// Analyses a trial. minDelay is the lowest delay seen on the path so far (INT64_MAX for
// none); it is lowered by this trial's arrivals.
TrialFigures analyzeTrial(const TrialInput& trial, int64_t& minDelay, const SearchConfig& c);

// The ladder: fast climbs until the first congestion; then it moves to the rung just above
// the rate the bottleneck delivered and goes one rung up after a trial without congestion,
// one down after two congested trials in a row.
class RateSearch {
 public:
  explicit RateSearch(const SearchConfig& c);
  // The rate of the next trial at the IP layer.
  double rate() const;
  // Whether a trial at offeredBps saturated the path (see SearchConfig::Saturation).
  bool saturates(const TrialFigures& f, double offeredBps) const;
  // Takes the figures of the trial run at rate().
  void feed(const TrialFigures& f);
  // The server refused a trial at rate(): the search stays below it from now on.
  void ceilingAt(double bps);
  // Whether the search has enough: congestion found and enough busy trials after it.
  bool done() const;
  bool fast() const { return fast_; }
  bool saturated() const { return samples_ > 0; }
  int rung() const { return rung_; }

 private:
  double rateOf(int rung) const;
  int rungAbove(double bps) const;
  SearchConfig c_;
  int rung_ = 0, top_;
  bool fast_ = true, lastCongested_ = false;
  int samples_ = 0, afterFast_ = 0, calm_ = 0;
};

// The capacity: the median of the busy runs' rates, each run weighted by its time, over the
// trials that saturated the path (a list of their figures). Each run alone gives the
// bottleneck's rate but for the noise of its end stamps; the median keeps a run spoilt by a
// stall of either host out of the figure. 0 without any run.
double capacityOf(const std::vector<const TrialFigures*>& saturated);
