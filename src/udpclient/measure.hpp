// The measurement traffic of the client: the paced upload sender, the download receiver and
// the echo ping-pong, each on a UDP socket already connected to the server's measurement port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "udpclient/stats.hpp"

// Returns the monotonic clock in ns; schedules run on it so that a wall-clock step does not
// bunch or stall the datagrams.
int64_t monotonicNanos();

// Calls a function at the end of every period of the monotonic clock from start(), when
// polled; the loops below poll it and never sleep past its next due time.
class Ticker {
 public:
  Ticker() = default;
  Ticker(int64_t periodNs, std::function<void(int64_t)> onTick)
      : period_(periodNs), onTick_(std::move(onTick)) {}
  void start(int64_t now) { next_ = now + period_; }
  // Calls the function with each period's end that has passed by now.
  void poll(int64_t now) {
    while (period_ > 0 && now >= next_) {
      onTick_(next_);
      next_ += period_;
    }
  }
  // The next period's end, or the far future without periods.
  int64_t next() const { return period_ > 0 ? next_ : INT64_MAX; }

 private:
  int64_t period_ = 0;
  int64_t next_ = INT64_MAX;
  std::function<void(int64_t)> onTick_;
};

struct PacedSend {
  uint64_t Sent = 0;         // datagrams handed to the kernel or failed in the attempt
  uint64_t SendErrors = 0;   // attempts the kernel refused
  bool Unreachable = false;  // the system reported the port unreachable; sending stopped
  int64_t MaxBehindNs = 0;   // the furthest a send was behind its schedule
  int64_t SlippedNs = 0;     // schedule given up when too far behind: it ended that much later
  // Wall-clock time of each datagram's send, indexed by packet ID.
  std::vector<int64_t> SendTimes;
  // Bytes sent so far, for a reader on another thread.
  std::atomic<uint64_t> Bytes{0};
};

// Sends up to count DATA datagrams of size bytes (12 or more) for the session, datagram i
// due at start + i * pauseNs. Behind its schedule it catches up at a bounded rate, never in
// a long burst, and it gives up schedule it fell far behind (counted in out.SlippedNs).
// Stops early once maxDurationNs (if not 0) has passed since the start, or when the port is
// reported unreachable.
void sendPaced(int fd, uint32_t sessionId, uint32_t size, uint64_t count, int64_t pauseNs,
               int64_t maxDurationNs, Ticker& ticker, PacedSend& out);

// A sender is said to have fallen behind when it gave up more than this much of its
// schedule; a received stream, when its last datagrams arrived this much later than its
// schedule (its sender fell behind, or a queue on the path held it). Less is in the JSON.
inline constexpr int64_t BEHIND_NOTICE_NS = 10'000'000;

// What a report says of a paced sender that did not keep its schedule: it gave up more than
// BEHIND_NOTICE_NS of it (the test ran longer) or stopped before it sent all it planned;
// "" when it kept it.
std::string senderBehindText(uint64_t sent, uint64_t planned, int64_t slippedNs);

// How far behind its schedule (datagram i due i pauses after the stream's start, placed
// where the stream was furthest ahead) the last datagram to arrive came; 0 without arrivals.
int64_t streamBehindNs(const std::vector<Arrival>& arrivals, uint64_t count, int64_t pauseNs);

struct ReceivedStream {
  std::vector<Arrival> Arrivals;   // in arrival order, stamped by the kernel where it could
  uint64_t Stray = 0;              // datagrams that were not DATA of this session
  bool KernelStamps = true;        // false if any arrival had to be stamped in user space
  bool Unreachable = false;        // the system reported the port unreachable
  std::atomic<uint64_t> Bytes{0};  // bytes received so far, for a reader on another thread
};

// Asks for a receive buffer of `bytes`, beyond the system's maximum where the process may,
// and for kernel receive time stamps. Returns the buffer the socket got (in bytes of
// payload room, as asked).
int prepareReceiver(int fd, int bytes);

// The warning for a receive buffer smaller than asked, with how to allow it; "" if it is not.
std::string receiveBufferWarning(int asked, int got);

// Receives the session's DATA datagrams until `expected` have arrived, or nothing arrived for
// firstWait before the first or for idle after any, or the port is reported unreachable.
void receiveStream(int fd, uint32_t sessionId, uint64_t expected,
                   std::chrono::milliseconds firstWait, std::chrono::milliseconds idle,
                   Ticker& ticker, ReceivedStream& out);

struct EchoRun {
  std::vector<int64_t> SendTimes;  // wall clock, by sequence number
  std::vector<int64_t> Replies;    // arrival time of the reply, or -1 if none came back
  uint64_t Sent = 0;               // probes sent so far
  int64_t MaxBehindNs = 0;         // the furthest a probe went out behind its schedule
  bool Unreachable = false;        // the system reported the port unreachable; probes stopped
};

// Sends count ECHO datagrams of size bytes, one every intervalNs, and collects the replies;
// after the last send waits up to `wait` for outstanding ones.
void runEcho(int fd, uint64_t count, int64_t intervalNs, uint32_t size,
             std::chrono::milliseconds wait, Ticker& ticker, EchoRun& out);
