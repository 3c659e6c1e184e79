#include "udpserver/pacer.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "protocol/clock.hpp"
#include "protocol/codec.hpp"
#include "udpserver/address.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/line_budget.hpp"
#include "udpserver/unreachable.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

DestinationKey destinationKey(const asio::ip::udp::endpoint& to) {
  DestinationKey k;
  asio::ip::address a = unmapped(to.address());
  if (a.is_v4()) {
    k.Address = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  } else {
    k.Address = a.to_v6().to_bytes();
    k.Scope = static_cast<uint32_t>(a.to_v6().scope_id());
  }
  k.Port = to.port();
  return k;
}

size_t StreamIndex::Hash::operator()(const DestinationKey& k) const {
  unsigned char bytes[sizeof k.Address + sizeof k.Scope + sizeof k.Port];
  std::memcpy(bytes, k.Address.data(), sizeof k.Address);
  std::memcpy(bytes + sizeof k.Address, &k.Scope, sizeof k.Scope);
  std::memcpy(bytes + sizeof k.Address + sizeof k.Scope, &k.Port, sizeof k.Port);
  return static_cast<size_t>(sipHash24(Key, bytes, sizeof bytes));
}

bool StreamIndex::has(const DestinationKey& to, uint32_t sessionId) const {
  MutexLock lock(mutex_);
  auto it = map_.find(to);
  if (it == map_.end()) return false;
  for (const Listed& l : it->second) {
    if (l.SessionId == sessionId) return true;
  }
  return false;
}

void StreamIndex::add(Stream& s) {
  MutexLock lock(mutex_);
  map_[destinationKey(s.To)].push_back(Listed{&s, s.SessionId});
}

void StreamIndex::remove(const Stream& s) {
  MutexLock lock(mutex_);
  auto it = map_.find(destinationKey(s.To));
  if (it == map_.end()) return;
  std::vector<Listed>& v = it->second;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].S != &s) continue;
    v[i] = v.back();
    v.pop_back();
    break;
  }
  if (v.empty()) map_.erase(it);
}

ReportOutcome StreamIndex::match(const UnreachableReport& r, std::vector<Stream*>& ending) {
  MutexLock lock(mutex_);
  auto it = map_.find(r.To);
  if (it == map_.end()) return ReportOutcome::Ignored;
  bool quotesOne = false;
  size_t before = ending.size();
  for (Listed& l : it->second) {
    // Only a datagram this stream has sent: a report cannot quote one not yet sent.
    if (l.SessionId != r.Quoted.SessionId || r.Quoted.Index >= l.S->Next) continue;
    quotesOne = true;
    if (r.Kind == Unreachable::Port) {
      ending.push_back(l.S);
      continue;
    }
    // A gap of UNREACHABLE_PERSIST_NS without such a report starts the count afresh.
    if (!l.Persisting || r.At - l.Latest >= UNREACHABLE_PERSIST_NS) {
      l.Persisting = true;
      l.Since = r.At;
    }
    l.Latest = std::max(l.Latest, r.At);
    if (r.At - l.Since >= UNREACHABLE_PERSIST_NS) ending.push_back(l.S);
  }
  if (!quotesOne) return ReportOutcome::Ignored;
  return ending.size() > before ? ReportOutcome::Ended : ReportOutcome::Pending;
}

size_t StreamIndex::size() const {
  MutexLock lock(mutex_);
  return map_.size();
}

Schedule::~Schedule() = default;

void Schedule::add(std::unique_ptr<Stream> s) {
  if (s->Count == 0) return;
  index_.add(*s);
  push(std::move(s));
}

void Schedule::push(std::unique_ptr<Stream> s) {
  // A stream catching up is due again when the burst bound lets it send.
  int64_t due = std::max(s->Due, s->Ready);
  heap_.push_back(Entry{due, seq_++, std::move(s)});
  siftUp(heap_.size() - 1);
}

std::unique_ptr<Stream> Schedule::take(size_t i) {
  std::unique_ptr<Stream> s = std::move(heap_[i].S);
  if (i + 1 != heap_.size()) {
    heap_[i] = std::move(heap_.back());
    heap_.pop_back();
    if (i > 0 && later(heap_[(i - 1) / 2], heap_[i])) {
      siftUp(i);
    } else {
      siftDown(i);
    }
  } else {
    heap_.pop_back();
  }
  return s;
}

void Schedule::siftUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!later(heap_[parent], heap_[i])) break;
    std::swap(heap_[parent], heap_[i]);
    heap_[i].S->HeapIndex = i;
    i = parent;
  }
  heap_[i].S->HeapIndex = i;
}

void Schedule::siftDown(size_t i) {
  for (;;) {
    size_t first = i, left = 2 * i + 1, right = left + 1;
    if (left < heap_.size() && later(heap_[first], heap_[left])) first = left;
    if (right < heap_.size() && later(heap_[first], heap_[right])) first = right;
    if (first == i) break;
    std::swap(heap_[first], heap_[i]);
    heap_[i].S->HeapIndex = i;
    i = first;
  }
  heap_[i].S->HeapIndex = i;
}

void Schedule::removeEnded() {
  ending_.clear();
  for (const Entry& e : heap_) {
    if (e.S->Slot.ended()) ending_.push_back(e.S.get());
  }
  for (Stream* s : ending_) index_.remove(*take(s->HeapIndex));
}

namespace {

// Segments of one UDP GSO send at most (every kernel with UDP GSO takes 64),
// and their bytes at most: they travel as one UDP datagram until they are cut.
constexpr uint32_t MAX_GSO_SEGMENTS = 64;
constexpr uint32_t MAX_GSO_BYTES = MAX_DATAGRAM_SIZE;

}  // namespace

int64_t streamBehindBound(uint32_t count, int64_t pause) {
  if (pause <= 0) return INT64_MAX;
  if (count == 0 || pause > MAX_STREAM_BEHIND_NS / count) return MAX_STREAM_BEHIND_NS;
  return std::clamp(int64_t{count} * pause, MIN_STREAM_BEHIND_NS, MAX_STREAM_BEHIND_NS);
}

uint32_t gsoGroup(int64_t pause, uint32_t size) {
  if (size == 0) return 1;
  uint32_t group = std::min(MAX_GSO_SEGMENTS, MAX_GSO_BYTES / size);
  if (pause > 0) group = static_cast<uint32_t>(std::min<int64_t>(group, GSO_WINDOW_NS / pause));
  return std::max(group, 1u);
}

namespace {

// Sends again after an error that may have been another destination's report, returned by
// this send: such a send went nowhere, and the next one finds the error consumed.
constexpr int MAX_SEND_RETRIES = 3;

// The payload after every stream's header: zeros, only ever read (by the kernel).
constexpr unsigned char zeros[MAX_DATAGRAM_SIZE] = {};

// Errors of a GSO send that mean the kernel or the path cannot take it; the datagrams then
// go out one message each.
bool gsoRefused(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EMSGSIZE;
}

// Hands a turn's datagrams of one stream to the kernel in one sendmmsg call: each message
// is the datagram's header and the shared zeros, or, with GSO, a run of such datagrams the
// kernel cuts into datagrams of the stream's size.
class BatchSender {
 public:
  BatchSender(Pacer& p, Metrics& metrics) : pacer_(p), metrics_(metrics) {}

  // Sends datagrams s.Next .. s.Next + n - 1; returns n. A datagram is given up only when
  // its own send fails (counted in StreamSendErrors); a send that returned another
  // destination's pending report is repeated.
  uint32_t send(Stream& s, uint32_t n) {
    uint32_t head = std::min(s.Size, STREAM_HEADER_SIZE);
    for (uint32_t i = 0; i < n; ++i) {
      putU32(headers_[i], code(MessageType::Data));
      putU32(headers_[i] + 4, s.SessionId);
      putU32(headers_[i] + 8, s.Next + i);
      iovs_[2 * i] = {headers_[i], head};
      // An iovec's pointer is not const, but sendmmsg only reads through it.
      iovs_[2 * i + 1] = {const_cast<unsigned char*>(zeros), s.Size - head};
    }
    uint32_t count = layOut(s, 0, n);
    uint32_t m = 0;
    int retries = 0;
    while (m < count) {
      int r = sendmmsg(s.Socket, msgs_ + m, count - m, MSG_NOSIGNAL);
      if (r > 0) {
        uint32_t sent = first_[m + r] - first_[m];
        metrics_.StreamDatagramsSent.add(sent);
        metrics_.StreamBytesSent.add(uint64_t{sent} * s.Size);
        m += static_cast<uint32_t>(r);
        retries = 0;
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      uint32_t group = first_[m + 1] - first_[m];
      if (group > 1 && gsoRefused(err)) {
        s.Gso = false;
        count = layOut(s, first_[m], n);
        m = 0;
        continue;
      }
      if (isErrorReport(err) && retries++ < MAX_SEND_RETRIES) {
        drainErrorQueue(s.Socket, pacer_);
        continue;
      }
      // This message's own failure (too large, no route): its datagrams are lost and the
      // stream keeps its pace.
      metrics_.StreamSendErrors.add(group);
      ++m;
      retries = 0;
    }
    return n;
  }

 private:
  // Lays out datagrams from .. n - 1 of the turn as messages from msgs_[0] on; returns
  // their number.
  uint32_t layOut(const Stream& s, uint32_t from, uint32_t n) {
    uint32_t group = s.Gso ? gsoGroup(s.Pause, s.Size) : 1;
    uint32_t m = 0;
    for (uint32_t i = from; i < n; ++m) {
      uint32_t g = std::min(group, n - i);
      msghdr& h = msgs_[m].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(s.To.data());
      h.msg_namelen = static_cast<socklen_t>(s.To.size());
      h.msg_iov = &iovs_[2 * i];
      h.msg_iovlen = 2 * g;
      if (g > 1) {
        h.msg_control = control_[m];
        h.msg_controllen = sizeof control_[m];
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segment = static_cast<uint16_t>(s.Size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      first_[m] = i;
      i += g;
    }
    first_[m] = n;
    return m;
  }

  Pacer& pacer_;
  Metrics& metrics_;
  unsigned char headers_[MAX_BATCH][STREAM_HEADER_SIZE];
  iovec iovs_[2 * MAX_BATCH];
  mmsghdr msgs_[MAX_BATCH];
  // The turn's datagram with which each message begins, and n after the last.
  uint32_t first_[MAX_BATCH + 1];
  alignas(cmsghdr) unsigned char control_[MAX_BATCH][CMSG_SPACE(sizeof(uint16_t))];
};

}  // namespace

Pacer::~Pacer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Pacer::add(std::unique_ptr<Stream> s) {
  int64_t due = s->Due;
  bool earlier;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&Pacer::run, this);
      } catch (const std::system_error& e) {
        // No thread to be had now; the next stream tries again.
        log_.line("Error: ", e.code());
        return;
      }
    }
    incoming_.push_back(std::move(s));
    earlier = due < sleepingUntil_;
  }
  if (earlier) wake_.notify_one();
}

void Pacer::reportUnreachable(const asio::ip::udp::endpoint& to, const QuotedDatagram& quoted,
                              Unreachable kind, int64_t now) {
  DestinationKey key = destinationKey(to);
  if (!schedule_.index().has(key, quoted.SessionId)) {
    ignoreReport();
    return;
  }
  bool first;
  {
    std::lock_guard lock(mutex_);
    // Reports beyond this many per turn are dropped: a stream whose client is gone sends
    // again, and its next datagram brings another report.
    if (unreachable_.size() >= MAX_STREAMS) {
      ignoreReport();
      return;
    }
    first = unreachable_.empty();
    unreachable_.push_back(UnreachableReport{key, quoted, kind, now});
  }
  if (first) wake_.notify_one();
}

void Pacer::dropEnded() {
  {
    std::lock_guard lock(mutex_);
    sweep_ = true;
  }
  wake_.notify_one();
}

void Pacer::run() {
  // The default 50 us of timer slack would make every wake-up that much late.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // So that an operator finds it in top -H or /proc (its run-queue wait in schedstat).
  pthread_setname_np(pthread_self(), "pacer");
  Schedule& schedule = schedule_;
  std::vector<UnreachableReport> reports;
  BatchSender sender(*this, metrics_);
  LineBudget endLines(MAX_LOG_LINES_PER_SECOND);
  auto send = [&sender](Stream& s, uint32_t n) { return sender.send(s, n); };
  // When the thread last came out of a sleep.
  int64_t woke = INT64_MIN / 2;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    for (auto& s : incoming_) schedule.add(std::move(s));
    incoming_.clear();
    if (sweep_) {
      sweep_ = false;
      lock.unlock();
      schedule.removeEnded();
      lock.lock();
      // A stream added meanwhile saw the thread awake and did not wake it: file it before
      // sleeping, or it would wait for the next stream's due time.
      continue;
    }
    if (!unreachable_.empty()) {
      reports.swap(unreachable_);
      lock.unlock();
      for (const UnreachableReport& r : reports) {
        schedule.report(r, [&](const Stream& s) {
          if (!admitLine(log_, endLines, steadyNanos())) return;
          log_.line("End stream to", addressText(s.To), "with session ID", s.SessionId, "after",
                    s.Next, "of", s.Count, "packets: destination unreachable");
        });
      }
      reports.clear();
      lock.lock();
      continue;
    }
    if (schedule.empty()) {
      sleepingUntil_ = std::numeric_limits<int64_t>::max();
      wake_.wait(lock);
      sleepingUntil_ = std::numeric_limits<int64_t>::min();
      continue;
    }
    int64_t due = schedule.earliest();
    if (due > steadyNanos()) {
      // An absolute deadline on the steady clock: time spent sending does not add up.
      int64_t until = std::max(due, woke + MIN_SLEEP_INTERVAL_NS);
      sleepingUntil_ = until;
      wake_.wait_until(lock,
                       std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
      sleepingUntil_ = std::numeric_limits<int64_t>::min();
      woke = steadyNanos();
      continue;
    }
    // Sends go out without the lock, so adding a stream never waits for them; the lock
    // is taken again after each turn, so a new stream waits at most one turn.
    lock.unlock();
    schedule.serve(steadyNanos, send, [&](const Stream& s, int64_t behindNs) {
      if (!admitLine(log_, endLines, steadyNanos())) return;
      log_.line("End stream to", addressText(s.To), "with session ID", s.SessionId, "after",
                s.Next, "of", s.Count, "packets:", behindNs / 1'000'000,
                "ms behind its schedule");
    });
    lock.lock();
  }
}
