// The measurement traffic of the client: the paced upload sender, the download receiver and
// the echo ping-pong, each on a UDP socket already connected to the server's measurement port.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "udpclient/stats.hpp"

// Returns the monotonic clock in ns; schedules run on it so that a wall-clock step does not
// bunch or stall the datagrams.
int64_t monotonicNanos();

// A progress line on standard error, redrawn at most a few times a second; silent unless
// enabled (the caller enables it when standard error is a terminal).
struct Progress {
  bool Enabled = false;
  const char* What = "";
  uint64_t Total = 0;
  int64_t NextDrawNs = 0;

  void show(uint64_t done);
  // Clears the line.
  void finish();
};

struct PacedSend {
  uint64_t Sent = 0;        // datagrams handed to the kernel or failed in the attempt
  uint64_t SendErrors = 0;  // attempts the kernel refused
  // Wall-clock time of each datagram's send, indexed by packet ID.
  std::vector<int64_t> SendTimes;
};

// Sends up to count DATA datagrams of size bytes (12 or more) for the session, datagram i
// due at start + i * pauseNs. When behind schedule it sends what is due at once, in batches,
// so the rate catches up instead of drifting. Stops early once maxDurationNs (if not 0) has
// passed since the start.
PacedSend sendPaced(int fd, uint32_t sessionId, uint32_t size, uint64_t count, int64_t pauseNs,
                    int64_t maxDurationNs, Progress& progress);

struct ReceivedStream {
  std::vector<Arrival> Arrivals;  // in arrival order, stamped by the kernel where it could
  uint64_t Stray = 0;             // datagrams that were not DATA of this session
  bool KernelStamps = true;       // false if any arrival had to be stamped in user space
};

// Asks for a receive buffer of `bytes`, beyond the system's maximum where the process may,
// and for kernel receive time stamps.
void prepareReceiver(int fd, int bytes);

// Receives the session's DATA datagrams until `expected` have arrived, or nothing arrived for
// firstWait before the first or for idle after any.
ReceivedStream receiveStream(int fd, uint32_t sessionId, uint64_t expected,
                             std::chrono::milliseconds firstWait, std::chrono::milliseconds idle,
                             Progress& progress);

struct EchoRun {
  std::vector<int64_t> SendTimes;  // wall clock, by sequence number
  std::vector<int64_t> Replies;    // arrival time of the reply, or -1 if none came back
};

// Smallest echo datagram: type code, sequence number, 64-bit send time.
inline constexpr uint32_t ECHO_MIN_SIZE = 16;

// Sends count ECHO datagrams of size bytes, one every intervalNs, and collects the replies;
// after the last send waits up to `wait` for outstanding ones.
EchoRun runEcho(int fd, uint64_t count, int64_t intervalNs, uint32_t size,
                std::chrono::milliseconds wait, Progress& progress);
