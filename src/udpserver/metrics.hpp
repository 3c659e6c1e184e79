// Counters that tell an operator what the server did: bumped on the hot paths with relaxed
// atomics (no lock, no ordering, a few nanoseconds), read only by the metrics exposition.
// The server object owns one set and hands it to every task that counts.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A count that only grows.
class Counter {
 public:
  void add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  // For a count the kernel keeps (the socket's drop counter): its latest value.
  void set(uint64_t n) { v_.store(n, std::memory_order_relaxed); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A level that goes up and down.
class Gauge {
 public:
  void add(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void sub(int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// How far behind its schedule the pacer sent a turn's first datagram, in nanoseconds, with
// fixed bucket bounds (cumulative counts are formed at exposition).
class LatenessHistogram {
 public:
  static constexpr std::array<int64_t, 9> BOUNDS_NS{10'000,     50'000,      100'000,
                                                    500'000,    1'000'000,   4'000'000,
                                                    10'000'000, 100'000'000, 1'000'000'000};
  void observe(int64_t ns) {
    size_t k = 0;
    while (k < BOUNDS_NS.size() && ns > BOUNDS_NS[k]) ++k;
    buckets_[k].add();
    sumNs_.add(static_cast<uint64_t>(ns < 0 ? 0 : ns));
  }
  // Observations in bucket k alone (k == BOUNDS_NS.size() is above the last bound).
  uint64_t bucket(size_t k) const { return buckets_[k].get(); }
  uint64_t sumNs() const { return sumNs_.get(); }

 private:
  std::array<Counter, BOUNDS_NS.size() + 1> buckets_;
  Counter sumNs_;
};

struct Metrics {
  // Sessions; those open now and the records they hold are read from the registry.
  Counter SessionsOpenedUpload, SessionsOpenedDownload;
  Counter SessionsRefusedUpload, SessionsRefusedDownload;
  Counter SessionsPurged;
  // Requests refused over a cap on live sessions: the client's, or the whole server's.
  Counter SessionsRefusedClientCap, SessionsRefusedAllCap;
  // Refused over the cap of the client's prefix or party, or because the room left is kept
  // for clients holding few sessions.
  Counter SessionsRefusedPrefixCap, SessionsRefusedPartyCap, SessionsRefusedReserve;

  // The measurement socket.
  Counter DatagramsData, DatagramsEcho, DatagramsDownloadContinue, DatagramsOther;
  Counter DatagramsShort;
  Counter DataNoSession, DataNotOwner;
  // DATA dropped because its record would have passed the record budget.
  Counter DataOverBudget;
  Counter EchoesSent, EchoesDropped;
  // The kernel's count of datagrams dropped because the receive queue was full.
  Counter KernelDrops;

  // Download streams.
  Counter StreamsStarted, StreamsDiscarded;
  Gauge StreamsRunning;
  Counter StreamsEndedDone, StreamsEndedUnreachable, StreamsRefusedCap;
  // Streams not started over a bound on their pause, their schedule, their client's egress
  // sum or the server's; streams ended to give their place to a client holding fewer.
  Counter StreamsRefusedPause, StreamsRefusedSchedule;
  Counter StreamsRefusedClientEgress, StreamsRefusedServerEgress;
  Counter StreamsEndedEvicted;
  // Streams not started over a cap or sum of their prefix or /48 (slots, egress), or over a
  // sum of datagrams per second (their client's, prefix's or /48's, the server's); streams
  // the pacer ended for falling too far behind their schedule.
  Counter StreamsRefusedPrefixCap, StreamsRefusedPrefixEgress;
  Counter StreamsRefusedClientDatagrams, StreamsRefusedPrefixDatagrams;
  Counter StreamsRefusedServerDatagrams;
  Counter StreamsEndedBehind;
  // The sum of the running streams' egress, bit/s with the headers counted.
  Gauge StreamEgress;
  Counter StreamDatagramsSent, StreamBytesSent, StreamSendErrors;
  // Schedule the streams gave up after falling too far behind: they end that much later.
  Counter StreamScheduleSlippedNs;
  LatenessHistogram PacerLateness;
  // ICMP reports of unreachable destinations, by what became of them.
  Counter UnreachableReportsEnded, UnreachableReportsPending, UnreachableReportsIgnored;

  // Control connections.
  Counter ControlAccepted, ControlAcceptFailures, ControlReadFailures;
  Gauge ControlOpen;
  Counter Exports, ExportBytes;
  Counter ControlClosedDeadline, ControlClosedCap;
  // Connections closed to give their place to a newcomer whose network held less (waiting
  // connections, replies); replies reset at the end of their lifetime.
  Counter ControlClosedShare, ControlClosedLifetime;
  // Replies (exports) in progress, those waiting for a place under the reply budget, and
  // the bytes the replies in progress hold (records they pin, their encoded piece).
  Gauge RepliesInProgress, RepliesWaiting, ReplyBytes;
};

// ---- Exposition ----

struct RegistryCounts;

// The options that set the bounds, bit/s, 0 for none: shown beside the figures they bound.
struct ConfiguredBounds {
  uint64_t BandwidthLimit = 0;
  uint64_t EgressLimit = 0;
};

struct ProcessStats;

// Returns the Prometheus text exposition (format 0.0.4) of the counters, the registry's
// counts, the bounds' options and, when given, the process's figures. Counters read at slightly
// different moments, each one never going backwards between calls.
std::string metricsText(const Metrics& m, const RegistryCounts& registry,
                        const ConfiguredBounds& bounds, const ProcessStats* process);
