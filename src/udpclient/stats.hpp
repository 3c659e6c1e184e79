// Statistics of a measured stream: pure functions over plain records, so that every figure
// the client reports can be checked on fixed inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One datagram as it arrived: its packet ID, its length and its arrival time (ns).
struct Arrival {
  uint32_t Id = 0;
  int64_t Size = 0;
  int64_t Time = 0;
};

// What a stream of `expected` datagrams, numbered 0 to expected - 1, looked like on arrival.
struct StreamStats {
  uint64_t Expected = 0;
  uint64_t Received = 0;    // arrivals of IDs below Expected, duplicates included
  uint64_t Unique = 0;      // distinct IDs below Expected that arrived
  uint64_t Lost = 0;        // Expected - Unique
  uint64_t Duplicates = 0;  // Received - Unique
  uint64_t Reordered = 0;   // first arrivals of an ID below one that arrived before it
  uint64_t Foreign = 0;     // arrivals with an ID at or beyond Expected, otherwise ignored
  double LossRatio = 0;     // Lost / Expected
  // Bits per second from the first to the last arrival: the bytes after the first datagram
  // over that span, so a perfectly paced stream shows exactly its rate. 0 below two arrivals.
  double RateBps = 0;
  // RFC 3550 interarrival jitter in ns over first arrivals in arrival order, from each
  // datagram's send time (indexed by ID) and arrival time. 0 without send times.
  double JitterNs = 0;
  // Transit differences the jitter is made of; 0 means there was too little to measure it.
  uint64_t JitterSamples = 0;
};

// Computes the stream's figures. sendTimes[id] is the send time of datagram id (any clock:
// only differences are used); it may be empty, in which case the jitter is 0.
StreamStats streamStats(std::span<const Arrival> arrivals, uint64_t expected,
                        std::span<const int64_t> sendTimes);

// Why the server's records of an upload cannot all be this client's: records of IDs it never
// sent, of another size than it sent, or more records than it sent datagrams. Someone who
// can send from the client's address added them (a session belongs to an address, and its
// ID is easy to guess), so the figures do not describe the path. nullopt when none.
std::optional<std::string> foreignRecords(std::span<const Arrival> records, const StreamStats& s,
                                          uint64_t sent, int64_t size);

// How far the gaps between consecutive datagrams stray from the nominal pause, over pairs
// that arrived one after the other with consecutive IDs.
struct GapStats {
  uint64_t Samples = 0;
  double MedianNs = 0;       // median gap
  double ErrorMedianNs = 0;  // median of |gap - pause|
  double ErrorP99Ns = 0;     // 99th percentile of |gap - pause|
  double RatioMedian = 0;    // median of gap / pause (0 for a pause of 0)
};

GapStats gapStats(std::span<const Arrival> arrivals, double pauseNs);

// The p-th percentile (0 < p <= 100) by nearest rank: the smallest value with at least p
// percent of the values at or below it. 0 for no values. Sorts its argument.
double percentile(std::vector<double>& values, double p);

// Minimum, median, 99th percentile and maximum of a sample, by nearest rank.
struct Spread {
  uint64_t Count = 0;
  double Min = 0;
  double Median = 0;
  double P99 = 0;
  double Max = 0;
};

Spread spreadOf(std::vector<double> values);

// One-way delay variation: each datagram's transit (arrival time less send time, indexed by
// ID, on two clocks whose offset is unknown and cancels) above the smallest transit of the
// stream, over first arrivals. Min is 0 by construction; Count below 2 says nothing.
Spread delayVariation(std::span<const Arrival> arrivals, std::span<const int64_t> sendTimes);
