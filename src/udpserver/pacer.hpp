// The pacer: one thread that sends the datagrams of every download stream when they are due.
#pragma once

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// How far behind its schedule a stream may fall and still catch up at full speed. After a
// longer stall (the process stopped, the machine overloaded) only this much of the backlog
// goes out at once and the rest of the schedule slips, so that the client sees at most a
// burst of 4 ms worth of datagrams (357 of 1400 bytes at 1 Gbit/s) instead of seconds worth.
inline constexpr int64_t MAX_BACKLOG_NS = 4'000'000;

// Datagrams one stream sends in a turn before the next stream due gets its turn, so that an
// unpaced stream (rate 0) or a long backlog does not hold up the others.
inline constexpr uint32_t MAX_BATCH = 32;

// One download stream: a copy of its session's parameters, its one datagram buffer, and its
// place in the schedule.
struct Stream {
  int Socket = -1;
  asio::ip::udp::endpoint To;
  std::unique_ptr<unsigned char[]> Buffer;
  uint32_t Size = 0;
  uint32_t Count = 0;
  // Index of the next datagram.
  uint32_t Next = 0;
  // Nanoseconds from one datagram to the next; 0 sends as fast as sends return.
  int64_t Pause = 0;
  // Steady-clock nanoseconds at which the next datagram is due.
  int64_t Due = 0;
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

// Streams ordered by the due time of their next datagram, earliest first; streams due at
// the same time in the order they were filed.
class Schedule {
 public:
  void add(std::unique_ptr<Stream> s);
  bool empty() const { return heap_.empty(); }
  // Returns the due time of the earliest stream; the schedule must not be empty.
  int64_t earliest() const { return heap_.front().Due; }

  // Gives the earliest stream its turn at time clock(): bounds its backlog, then passes it
  // to send(const Stream&) once for each datagram due by then, at most MAX_BATCH times,
  // with the datagram's index written into the buffer. Files the stream again unless it is
  // done. Returns the number of datagrams sent.
  template <typename Clock, typename Send>
  uint32_t serve(Clock&& clock, Send&& send);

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

  std::vector<Entry> heap_;
  uint64_t seq_ = 0;
};

template <typename Clock, typename Send>
uint32_t Schedule::serve(Clock&& clock, Send&& send) {
  int64_t now = clock();
  std::pop_heap(heap_.begin(), heap_.end(), later);
  std::unique_ptr<Stream> s = std::move(heap_.back().S);
  heap_.pop_back();
  s->Due = boundedDue(s->Due, now);
  uint32_t sent = 0;
  while (sent < MAX_BATCH && s->Next < s->Count && s->Due <= now) {
    putClipped(s->Buffer.get(), s->Size, 8, s->Next);
    send(static_cast<const Stream&>(*s));
    ++s->Next;
    ++sent;
    s->Due += s->Pause;
  }
  if (s->Next == s->Count) return sent;
  // An unpaced stream is always due; filing it at the end of its turn puts it behind every
  // stream that fell due meanwhile.
  if (s->Pause == 0) s->Due = clock();
  push(std::move(s));
  return sent;
}

// Returns the steady clock (CLOCK_MONOTONIC) in nanoseconds, the pacer's time base.
int64_t steadyNanos();

// Hands a stream to the pacer thread, which sends its datagrams from s->Due on and then
// drops it. Starts the thread on the first call. Does not wait.
void addStream(std::unique_ptr<Stream> s);
