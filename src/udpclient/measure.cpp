#include "udpclient/measure.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/protocol.hpp"
#include "protocol/wire.hpp"
#include "udpclient/options.hpp"
#include "udpclient/units.hpp"

namespace {

// Datagrams per sendmmsg/recvmmsg call: enough to keep up at a few hundred thousand
// datagrams per second without a long burst.
constexpr size_t BATCH = 64;
// A sleep ends late by tens of microseconds even with the smallest timer slack; the last
// stretch before a due time is spun instead.
constexpr int64_t SPIN_NS = 30'000;

// The upload sender's bounds on bursts, for paths policed by a token bucket with a shallow
// burst, which drop what a burst brings beyond the bucket even far below their rate. It
// sends at most MAX_BURST_NS of its schedule at once (plus one datagram); behind its
// schedule it catches up at 1 + 1/CATCH_UP_DIVISOR times its rate; beyond MAX_BACKLOG_NS
// behind (the process stopped or starved of CPU) the rest of the schedule slips.
constexpr int64_t MAX_BURST_NS = 1'000'000;
constexpr int64_t CATCH_UP_DIVISOR = 8;
constexpr int64_t MAX_BACKLOG_NS = 4'000'000;

timespec toTimespec(int64_t ns) {
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

int64_t fromTimespec(const timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }

void sleepUntil(int64_t deadline) {
  if (deadline - monotonicNanos() > SPIN_NS) {
    timespec ts = toTimespec(deadline - SPIN_NS);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  while (monotonicNanos() < deadline) {
  }
}

// The kernel's receive time stamp of a message, or 0 if it carries none.
int64_t kernelStamp(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return fromTimespec(ts);
    }
  }
  return 0;
}

// Waits until fd is readable or the monotonic deadline passes; returns whether readable.
bool waitReadable(int fd, int64_t deadline) {
  for (;;) {
    int64_t left = std::max<int64_t>(0, deadline - monotonicNanos());
    pollfd p{fd, POLLIN, 0};
    timespec ts = toTimespec(left);
    int r = ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Buffers and headers for receiving up to BATCH datagrams with their time stamps.
struct ReceiveBatch {
  static constexpr size_t DATAGRAM_ROOM = 65536;
  static constexpr size_t CONTROL_ROOM = 64;
  std::vector<unsigned char> Data = std::vector<unsigned char>(BATCH * DATAGRAM_ROOM);
  std::vector<unsigned char> Control = std::vector<unsigned char>(BATCH * CONTROL_ROOM);
  iovec Iov[BATCH];
  mmsghdr Msgs[BATCH];

  // Receives what is queued without waiting; returns the number of datagrams (0 for none).
  // Sets unreachable when the system reported the peer's port unreachable.
  int receive(int fd, bool& unreachable) {
    for (size_t k = 0; k < BATCH; ++k) {
      Iov[k] = {Data.data() + k * DATAGRAM_ROOM, DATAGRAM_ROOM};
      Msgs[k] = {};
      Msgs[k].msg_hdr.msg_iov = &Iov[k];
      Msgs[k].msg_hdr.msg_iovlen = 1;
      Msgs[k].msg_hdr.msg_control = Control.data() + k * CONTROL_ROOM;
      Msgs[k].msg_hdr.msg_controllen = CONTROL_ROOM;
    }
    int n = recvmmsg(fd, Msgs, BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == ECONNREFUSED) unreachable = true;
    return n < 0 ? 0 : n;
  }
  const unsigned char* data(int k) const { return Data.data() + k * DATAGRAM_ROOM; }
  size_t length(int k) const { return Msgs[k].msg_len; }
  // The kernel's stamp, or the wall clock now if there is none.
  int64_t stamp(int k, bool& kernel) {
    int64_t t = kernelStamp(Msgs[k].msg_hdr);
    if (t != 0) return t;
    kernel = false;
    return nowNanos();
  }
};

}  // namespace

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return fromTimespec(ts);
}

void sendPaced(int fd, uint32_t sessionId, uint32_t size, uint64_t count, int64_t pauseNs,
               int64_t maxDurationNs, Ticker& ticker, PacedSend& out) {
  // The default timer slack of 50 us would add itself to every sleep.
  prctl(PR_SET_TIMERSLACK, 1);
  out.SendTimes.reserve(std::min<uint64_t>(count, uint64_t{1} << 24));
  std::vector<unsigned char> buffers(BATCH * size, 0);
  iovec iov[BATCH];
  mmsghdr msgs[BATCH];
  for (size_t k = 0; k < BATCH; ++k) {
    putDatagramHeader(buffers.data() + k * size, MessageType::Data, sessionId);
    iov[k] = {buffers.data() + k * size, size};
    msgs[k] = {};
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  const int64_t start = monotonicNanos();
  const int64_t gap = pauseNs * CATCH_UP_DIVISOR / (CATCH_UP_DIVISOR + 1);
  // Datagram i is due at origin + i * pauseNs; origin moves on by the schedule given up.
  int64_t origin = start;
  // The burst bound's clock: the next datagram may leave at this time at the earliest.
  int64_t ready = INT64_MIN;
  uint64_t i = 0;
  while (i < count) {
    int64_t now = monotonicNanos();
    ticker.poll(now);
    if (maxDurationNs > 0 && now - start >= maxDurationNs) break;
    int64_t due = origin + static_cast<int64_t>(i) * pauseNs;
    if (pauseNs > 0 && now - due > MAX_BACKLOG_NS) {
      int64_t slip = now - MAX_BACKLOG_NS - due;
      origin += slip;
      due += slip;
      out.SlippedNs += slip;
    }
    int64_t next = pauseNs > 0 ? std::max(due, ready) : due;
    if (next > ticker.next()) {
      sleepUntil(ticker.next());
      continue;
    }
    if (next > now) {
      sleepUntil(next);
      now = next;
    }
    out.MaxBehindNs = std::max(out.MaxBehindNs, now - due);
    // What is due by now goes out together, as far as the burst bound lets it.
    uint64_t n = std::min<uint64_t>(BATCH, count - i);
    int64_t from = std::max(ready, now - MAX_BURST_NS);
    if (pauseNs > 0) {
      uint64_t dueByNow = static_cast<uint64_t>((now - origin) / pauseNs) + 1;
      uint64_t allowed = gap > 0 ? static_cast<uint64_t>((now - from) / gap) + 1 : n;
      n = std::min({n, std::max<uint64_t>(1, dueByNow - i), std::max<uint64_t>(1, allowed)});
    }
    for (uint64_t k = 0; k < n; ++k)
      putU32(buffers.data() + k * size + 8, static_cast<uint32_t>(i + k));
    int64_t wall = nowNanos();
    int sent = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // Nothing listens there: every later datagram would meet the same fate.
      if (errno == ECONNREFUSED) {
        out.Unreachable = true;
        break;
      }
      // The first datagram failed; it counts as sent and lost, so that a passing failure
      // cannot stall the schedule.
      ++out.SendErrors;
      sent = 1;
    }
    if (gap > 0) ready = from + sent * gap;
    for (int k = 0; k < sent; ++k) out.SendTimes.push_back(wall);
    i += static_cast<uint64_t>(sent);
    out.Sent = i;
    out.Bytes.fetch_add(static_cast<uint64_t>(sent) * size, std::memory_order_relaxed);
  }
  out.Sent = i;
  ticker.poll(monotonicNanos());
}

std::string senderBehindText(uint64_t sent, uint64_t planned, int64_t slippedNs) {
  if (sent >= planned && slippedNs <= BEHIND_NOTICE_NS) return "";
  std::string text = "the sender fell behind its schedule";
  if (slippedNs > 0) {
    text += ": " + formatNanos(static_cast<double>(slippedNs)) +
            " of it given up (sent that much later)";
  }
  if (sent < planned) {
    text += std::string(slippedNs > 0 ? "; " : ": ") + std::to_string(sent) + " of " +
            std::to_string(planned) + " datagrams sent";
  }
  return text;
}

int64_t streamBehindNs(const std::vector<Arrival>& arrivals, uint64_t count, int64_t pauseNs) {
  int64_t origin = INT64_MAX, last = INT64_MIN, lastId = 0;
  for (const Arrival& a : arrivals) {
    if (a.Id >= count) continue;
    origin = std::min(origin, a.Time - static_cast<int64_t>(a.Id) * pauseNs);
    if (a.Time > last) {
      last = a.Time;
      lastId = static_cast<int64_t>(a.Id);
    }
  }
  return origin == INT64_MAX ? 0 : last - origin - lastId * pauseNs;
}

int prepareReceiver(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Linux reports twice the room asked for (the rest is its bookkeeping).
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return 0;
  return got / 2;
}

std::string receiveBufferWarning(int asked, int got) {
  if (got >= asked) return "";
  return "warning: the receive buffer is " + std::to_string(got / 1024) + " KiB, not the " +
         std::to_string(asked / 1024) +
         " KiB asked for: a fast download may lose datagrams here that the network "
         "delivered. Allow it with 'sysctl -w net.core.rmem_max=" +
         std::to_string(asked) + "' (or run with CAP_NET_ADMIN)";
}

void receiveStream(int fd, uint32_t sessionId, uint64_t expected,
                   std::chrono::milliseconds firstWait, std::chrono::milliseconds idle,
                   Ticker& ticker, ReceivedStream& out) {
  out.Arrivals.reserve(std::min<uint64_t>(expected, uint64_t{1} << 24));
  ReceiveBatch batch;
  int64_t lastNews = monotonicNanos();
  while (out.Arrivals.size() < expected) {
    auto wait = out.Arrivals.empty() ? firstWait : idle;
    int64_t deadline = lastNews + wait.count() * 1'000'000;
    bool readable = waitReadable(fd, std::min(deadline, ticker.next()));
    int64_t now = monotonicNanos();
    ticker.poll(now);
    if (!readable) {
      if (now >= deadline) break;
      continue;
    }
    lastNews = now;
    int n = batch.receive(fd, out.Unreachable);
    if (out.Unreachable) break;
    for (int k = 0; k < n; ++k) {
      const unsigned char* d = batch.data(k);
      size_t len = batch.length(k);
      if (len < DATA_HEADER_SIZE || getU32(d) != code(MessageType::Data) ||
          getU32(d + 4) != sessionId) {
        ++out.Stray;
        continue;
      }
      out.Arrivals.push_back(
          {getU32(d + 8), static_cast<int64_t>(len), batch.stamp(k, out.KernelStamps)});
      out.Bytes.fetch_add(len, std::memory_order_relaxed);
    }
  }
  ticker.poll(monotonicNanos());
}

void runEcho(int fd, uint64_t count, int64_t intervalNs, uint32_t size,
             std::chrono::milliseconds wait, Ticker& ticker, EchoRun& out) {
  prctl(PR_SET_TIMERSLACK, 1);
  prepareReceiver(fd, 1 << 20);
  out.SendTimes.assign(count, 0);
  out.Replies.assign(count, -1);
  std::vector<unsigned char> datagram(std::max(size, ECHO_MIN_SIZE), 0);
  putU32(datagram.data(), code(MessageType::Echo));
  ReceiveBatch batch;
  uint64_t replied = 0;
  // Takes every queued reply; a reply carries its own sequence number.
  auto drain = [&] {
    bool kernel = true;
    int n = batch.receive(fd, out.Unreachable);
    for (int k = 0; k < n; ++k) {
      const unsigned char* d = batch.data(k);
      if (batch.length(k) < ECHO_MIN_SIZE || getU32(d) != code(MessageType::Echo)) continue;
      uint32_t seq = getU32(d + 4);
      if (seq >= count || out.Replies[seq] >= 0) continue;
      out.Replies[seq] = batch.stamp(k, kernel);
      ++replied;
    }
  };
  const int64_t start = monotonicNanos();
  for (uint64_t seq = 0; seq < count && !out.Unreachable; ++seq) {
    int64_t due = start + static_cast<int64_t>(seq) * intervalNs;
    // Replies are taken while waiting; the last stretch is spun for a punctual send.
    for (int64_t now = monotonicNanos(); now < due - SPIN_NS && !out.Unreachable;
         now = monotonicNanos()) {
      ticker.poll(now);
      if (waitReadable(fd, std::min(due - SPIN_NS, ticker.next()))) drain();
    }
    if (out.Unreachable) break;
    sleepUntil(due);
    out.MaxBehindNs = std::max(out.MaxBehindNs, monotonicNanos() - due);
    putU32(datagram.data() + 4, static_cast<uint32_t>(seq));
    int64_t wall = nowNanos();
    uint64_t wallBits = static_cast<uint64_t>(wall);
    putU32(datagram.data() + 8, static_cast<uint32_t>(wallBits));
    putU32(datagram.data() + 12, static_cast<uint32_t>(wallBits >> 32));
    out.SendTimes[seq] = wall;
    // A failed send shows as a lost echo, unless nothing listens there at all.
    if (send(fd, datagram.data(), datagram.size(), 0) < 0 && errno == ECONNREFUSED) {
      out.Unreachable = true;
    }
    out.Sent = seq + 1;
  }
  int64_t deadline = monotonicNanos() + wait.count() * 1'000'000;
  while (replied < out.Sent && !out.Unreachable) {
    bool readable = waitReadable(fd, std::min(deadline, ticker.next()));
    int64_t now = monotonicNanos();
    ticker.poll(now);
    if (readable) {
      drain();
    } else if (now >= deadline) {
      break;
    }
  }
  ticker.poll(monotonicNanos());
}
