// The pacer: one thread that sends the datagrams of every download stream when they are due.
#pragma once

#include <algorithm>
#include <array>
#include <asio/ip/udp.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/messages.hpp"
#include "udpserver/keyed_hash.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/stream_caps.hpp"
#include "udpserver/thread_annotations.hpp"
#include "udpserver/unreachable.hpp"

// Bytes of a stream datagram's own header: DATA, the session ID, the datagram's index. The
// rest of a datagram is zeros from one buffer all streams share.
inline constexpr uint32_t STREAM_HEADER_SIZE = 12;

// How far behind its schedule a stream may fall and still catch up. After a longer stall
// (the process stopped, the machine overloaded) the rest of the schedule slips: the stream
// ends that much later, and the slip is counted (StreamScheduleSlippedNs).
inline constexpr int64_t MAX_BACKLOG_NS = 4'000'000;

// A stream sends at most this much of its schedule at once, plus one datagram: 12
// datagrams of 1200 bytes at 100 Mbit/s (15 KB, within a policer's bucket of 16 KiB), 2 at
// 10 Mbit/s. A token-bucket policer with a shallow bucket drops what a burst brings beyond
// its bucket, even far below its rate. It must still cover the pacer's wake-ups on a busy
// machine (a turn every MIN_SLEEP_INTERVAL_NS at best, often hundreds of microseconds
// late), or a stream would fall behind for want of turns: at 200 us a 1 Gbit/s stream kept
// 86 % of its rate on a loaded machine where it keeps all of it at 1 ms.
inline constexpr int64_t MAX_BURST_NS = 1'000'000;

// A stream behind its schedule catches up at 1 + 1/CATCH_UP_DIVISOR times its rate, never
// in one burst, so that a policed path that carries the stream carries its catching up too
// while it has some headroom.
inline constexpr int64_t CATCH_UP_DIVISOR = 8;

// At most the datagrams of a stream due within this window go out as one UDP GSO send,
// which reaches the path's queue as one packet (a shallow queue takes it whole or drops it
// whole, whatever the bucket's tokens); a stream with a pause above half the window (below
// 200 Mbit/s at 1200 bytes) sends each datagram on its own. A turn of a fast stream costs
// one send either way.
inline constexpr int64_t GSO_WINDOW_NS = 100'000;

// Datagrams one stream sends in a turn (one system call) before the next stream due gets its
// turn, so that an unpaced stream (rate 0) or a long backlog does not hold up the others.
inline constexpr uint32_t MAX_BATCH = 32;

// The pacer sleeps at least this long between turns when it has to sleep at all. A fast
// stream (a datagram every 2.8 us at 4 Gbit/s, 11 us at 1 Gbit/s) would otherwise wake the
// thread for each datagram, and the wake-ups, not the sends, take most of its CPU time: on
// a busy machine a thread gets its fair share of CPU and no more, so CPU spent waking is
// rate lost. A datagram leaves at most this much later than due, never earlier; streams of
// 100 Mbit/s and below (a pause of 112 us and more) wake for each datagram as before.
inline constexpr int64_t MIN_SLEEP_INTERVAL_NS = 50'000;

// One download stream: a copy of its session's parameters and its place in the schedule. It
// holds no datagram buffer, so its memory does not grow with its datagram size.
struct Stream {
  int Socket = -1;
  asio::ip::udp::endpoint To;
  uint32_t SessionId = 0;
  uint32_t Size = 0;
  uint32_t Count = 0;
  // Index of the next datagram.
  uint32_t Next = 0;
  // Nanoseconds from one datagram to the next; 0 sends as fast as sends return.
  int64_t Pause = 0;
  // Steady-clock nanoseconds at which the next datagram is due.
  int64_t Due = 0;
  // The burst bound's clock (a virtual scheduling time): the next datagram may leave at
  // this time at the earliest; each one sent moves it on by catchUpGap(Pause).
  int64_t Ready = INT64_MIN;
  // How far behind its schedule it may fall before the pacer ends it (streamBehindBound), and
  // how much of that is left once the slips of its schedule are counted: a turn ends it when
  // it is due more than Slack ago. The defaults never end it.
  int64_t MaxBehind = INT64_MAX;
  int64_t Slack = INT64_MAX;
  // Whether a turn may go out as one UDP GSO send; cleared when the kernel or the path
  // refuses it.
  bool Gso = true;
  // Its place under the stream caps, given back when the stream ends.
  StreamSlot Slot;
  // Its place in the schedule's heap, so that a report ends it without a search.
  size_t HeapIndex = 0;
};

// Writes v little-endian at offset off of a datagram of size bytes, as far as it fits.
inline void putClipped(unsigned char* buf, uint32_t size, uint32_t off, uint32_t v) {
  for (uint32_t k = 0; k < 4 && off + k < size; ++k) {
    buf[off + k] = static_cast<unsigned char>(v >> (8 * k));
  }
}

// Returns the time from which a stream due at `due` sends at time now: its own, or, when
// it is more than MAX_BACKLOG_NS behind, now - MAX_BACKLOG_NS.
inline int64_t boundedDue(int64_t due, int64_t now) { return std::max(due, now - MAX_BACKLOG_NS); }

// Returns the shortest time between two datagrams of a stream with this pause: the pause
// at the catch-up rate.
inline int64_t catchUpGap(int64_t pause) {
  return pause * CATCH_UP_DIVISOR / (CATCH_UP_DIVISOR + 1);
}

// The burst bound of a stream at time now: a virtual scheduling clock that lets a stream
// send a datagram every catchUpGap(pause) and save up at most MAX_BURST_NS of them.
struct BurstBound {
  int64_t Gap;
  int64_t From;
  BurstBound(int64_t pause, int64_t ready, int64_t now)
      : Gap(catchUpGap(pause)), From(std::max(ready, now - MAX_BURST_NS)) {}
  // Datagrams the stream may send at time now.
  uint64_t allowed(int64_t now) const {
    if (Gap <= 0) return UINT64_MAX;
    return From > now ? 0 : uint64_t(now - From) / uint64_t(Gap) + 1;
  }
  // The stream's burst clock once it has sent this many.
  int64_t after(uint32_t sent) const { return From + int64_t{sent} * Gap; }
};

// Returns how far behind its schedule a stream of count datagrams with this pause may fall:
// its schedule (count x pause) within MIN_STREAM_BEHIND_NS and MAX_STREAM_BEHIND_NS; no bound
// (INT64_MAX) for an unpaced stream.
int64_t streamBehindBound(uint32_t count, int64_t pause);

// Returns how many datagrams of a GSO send a stream of this pause and size groups at most.
uint32_t gsoGroup(int64_t pause, uint32_t size);

// A stream's destination as the kernel's reports name it: the address (an IPv4-mapped one
// as its IPv4 form), its scope and the port.
struct DestinationKey {
  std::array<unsigned char, 16> Address{};
  uint32_t Scope = 0;
  uint16_t Port = 0;
  bool operator==(const DestinationKey&) const = default;
};
DestinationKey destinationKey(const asio::ip::udp::endpoint& to);

// A report of an unreachable destination, as read from the socket's error queue at
// steady-clock time At.
struct UnreachableReport {
  DestinationKey To;
  QuotedDatagram Quoted;
  Unreachable Kind = Unreachable::None;
  int64_t At = 0;
};

// What became of a report.
enum class ReportOutcome {
  // It quotes no datagram a running stream has sent.
  Ignored,
  // A host or network unreachable that has not persisted long enough yet.
  Pending,
  // It ended a stream.
  Ended,
};

// The running streams by destination, so that a report is matched to its stream at once and
// a report for a destination without streams costs a look-up. Its table is hashed with a
// random key: the destinations are the clients' choice. Only the pacer's thread adds,
// removes and matches streams; any thread may ask has().
class StreamIndex {
 public:
  explicit StreamIndex(HashKey key) : map_(0, Hash{key}) {}

  // Returns whether a running stream of session sessionId goes to `to`.
  bool has(const DestinationKey& to, uint32_t sessionId) const;
  void add(Stream& s);
  // Forgets s; every stream added must be removed before it is destroyed.
  void remove(const Stream& s);
  // Adds to ending the streams that report r ends, keeping the persistence of host and
  // network unreachables; returns what became of it.
  ReportOutcome match(const UnreachableReport& r, std::vector<Stream*>& ending);
  // Destinations with streams.
  size_t size() const;

 private:
  struct Hash {
    HashKey Key;
    size_t operator()(const DestinationKey& k) const;
  };
  struct Listed {
    Stream* S;
    uint32_t SessionId;
    // Whether host or network unreachables for it are persisting: since when, and the latest.
    bool Persisting = false;
    int64_t Since = 0, Latest = 0;
  };
  mutable Mutex mutex_;
  std::unordered_map<DestinationKey, std::vector<Listed>, Hash> map_ GUARDED_BY(mutex_);
};

// Streams ordered by the due time of their next datagram, earliest first; streams due at
// the same time in the order they were filed. Keeps the StreamsEnded counters (the stream
// caps keep StreamsRunning, from when a slot is taken to when it is given back), and the
// index of its streams by destination: a stream that leaves the schedule for good (done,
// ended by a report or by the caps) leaves the index too, taken out of the heap by
// take(HeapIndex).
class Schedule {
 public:
  explicit Schedule(Metrics& metrics, HashKey key = randomHashKey())
      : metrics_(metrics), index_(key) {}
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  void add(std::unique_ptr<Stream> s);
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // Returns when the earliest stream may send next (its due time, or later while the burst
  // bound holds it back); the schedule must not be empty.
  int64_t earliest() const { return heap_.front().Due; }

  // Gives the earliest stream its turn at time clock(): drops it if the caps ended it, else
  // bounds its backlog, then passes the datagrams due by then that the burst bound lets go
  // (at most MAX_BATCH, from index s.Next on) to send(Stream& s, uint32_t n), which returns
  // how many of them it is done with. Files the stream again unless it is done. Returns the
  // number of datagrams done.
  template <typename Clock, typename Send>
  uint32_t serve(Clock&& clock, Send&& send) {
    return serve(clock, send, [](const Stream&, int64_t) {});
  }
  // The same, ending instead a stream due more than its Slack ago (more than MaxBehind behind
  // its schedule, slips counted): passes it to behind(const Stream&, int64_t behindNs) and
  // counts it (StreamsEndedBehind).
  template <typename Clock, typename Send, typename Behind>
  uint32_t serve(Clock&& clock, Send&& send, Behind&& behind);

  // Drops every stream the caps ended (Slot.ended()).
  void removeEnded();

  // Acts on a report of an unreachable destination: ends the streams to r.To of the quoted
  // session that have sent the quoted index (at a port unreachable at once, at a host or
  // network unreachable once such reports have persisted for UNREACHABLE_PERSIST_NS),
  // passing each to ended(const Stream&) first. Counts the report by its outcome.
  template <typename Ended>
  ReportOutcome report(const UnreachableReport& r, Ended&& ended);

  // The streams by destination; its has() may be asked from any thread.
  const StreamIndex& index() const { return index_; }

 private:
  struct Entry {
    int64_t Due;
    uint64_t Seq;
    std::unique_ptr<Stream> S;
  };
  static bool later(const Entry& a, const Entry& b) {
    return a.Due != b.Due ? a.Due > b.Due : a.Seq > b.Seq;
  }
  void push(std::unique_ptr<Stream> s);
  // Takes the stream at heap_[i] out of the heap.
  std::unique_ptr<Stream> take(size_t i);
  // Moves heap_[i] towards the root, or towards the leaves, to where it belongs.
  void siftUp(size_t i);
  void siftDown(size_t i);

  Metrics& metrics_;
  std::vector<Entry> heap_;
  uint64_t seq_ = 0;
  StreamIndex index_;
  std::vector<Stream*> ending_;
};

template <typename Clock, typename Send, typename Behind>
uint32_t Schedule::serve(Clock&& clock, Send&& send, Behind&& behind) {
  int64_t now = clock();
  std::unique_ptr<Stream> s = take(0);
  // Its place went to another client's stream: it ends before sending anything more.
  if (s->Slot.ended()) {
    index_.remove(*s);
    return 0;
  }
  uint32_t due = 0;
  BurstBound burst(s->Pause, s->Ready, now);
  if (s->Due <= now) {
    metrics_.PacerLateness.observe(now - s->Due);
    // Too far behind to catch up within its bound: it ends rather than run on for ever.
    if (now - s->Due > s->Slack) {
      index_.remove(*s);
      metrics_.StreamsEndedBehind.add();
      behind(static_cast<const Stream&>(*s), now - s->Due + (s->MaxBehind - s->Slack));
      return 0;
    }
    int64_t from = boundedDue(s->Due, now);
    if (from > s->Due) {
      metrics_.StreamScheduleSlippedNs.add(static_cast<uint64_t>(from - s->Due));
      s->Slack -= from - s->Due;
      s->Due = from;
    }
    // Datagrams due by now; an unpaced stream is always due.
    uint64_t byTime = s->Pause == 0 ? MAX_BATCH : uint64_t(now - s->Due) / uint64_t(s->Pause) + 1;
    due = static_cast<uint32_t>(
        std::min<uint64_t>({MAX_BATCH, s->Count - s->Next, byTime, burst.allowed(now)}));
  }
  uint32_t done = due ? send(*s, due) : 0;
  s->Next += done;
  s->Due += int64_t{done} * s->Pause;
  if (done > 0 && s->Pause > 0) s->Ready = burst.after(done);
  if (s->Next == s->Count) {
    index_.remove(*s);
    metrics_.StreamsEndedDone.add();
    return done;
  }
  // An unpaced stream is always due; filing it at the end of its turn puts it behind every
  // stream that fell due meanwhile.
  if (s->Pause == 0) s->Due = clock();
  push(std::move(s));
  return done;
}

template <typename Ended>
ReportOutcome Schedule::report(const UnreachableReport& r, Ended&& ended) {
  ending_.clear();
  ReportOutcome outcome = index_.match(r, ending_);
  for (Stream* s : ending_) {
    std::unique_ptr<Stream> gone = take(s->HeapIndex);
    index_.remove(*gone);
    ended(static_cast<const Stream&>(*gone));
    metrics_.StreamsEndedUnreachable.add();
  }
  switch (outcome) {
    case ReportOutcome::Ignored:
      metrics_.UnreachableReportsIgnored.add();
      break;
    case ReportOutcome::Pending:
      metrics_.UnreachableReportsPending.add();
      break;
    case ReportOutcome::Ended:
      metrics_.UnreachableReportsEnded.add();
      break;
  }
  return outcome;
}

// One thread that runs a Schedule of streams and sends their datagrams on their sockets,
// each turn in one system call. Destroying it stops and joins the thread and drops its
// streams. Its streams count in metrics; its lines go to log.
class Pacer {
 public:
  Pacer(Metrics& metrics, Log& log) : metrics_(metrics), log_(log), schedule_(metrics) {}
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Hands a stream over; it sends its datagrams from s->Due on and is then dropped. Starts
  // the thread on the first call. Does not wait.
  void add(std::unique_ptr<Stream> s);
  // Hands over a report of an unreachable destination `to` read at steady time now that
  // quotes a stream datagram: one to a destination with a stream of the quoted session
  // is acted on at the pacer's next turn (Schedule::report, a log line for each stream
  // ended); any other is counted as ignored at once, without waking the pacer. Does not
  // wait.
  void reportUnreachable(const asio::ip::udp::endpoint& to, const QuotedDatagram& quoted,
                         Unreachable kind, int64_t now);
  // Counts a report that concerns no stream (it quotes no stream datagram, or says nothing
  // that ends one).
  void ignoreReport() { metrics_.UnreachableReportsIgnored.add(); }
  // Drops the streams the caps ended at the pacer's next turn, so that they hold no memory
  // until their own next turn. Does not wait.
  void dropEnded();

 private:
  void run();

  Metrics& metrics_;
  Log& log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Stream>> incoming_;
  std::vector<UnreachableReport> unreachable_;
  // Touched by the pacer's thread alone, but for its index's has().
  Schedule schedule_;
  // The due time the thread sleeps until: the maximum while it has no stream, the minimum
  // while it is awake (it then looks at incoming_ before it sleeps again).
  int64_t sleepingUntil_ = INT64_MIN;
  bool stop_ = false;
  // Streams were ended by the caps since the last sweep.
  bool sweep_ = false;
  std::thread thread_;
};
