#include "udpserver/pacer.hpp"

#include <sys/prctl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "common.hpp"

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Schedule::add(std::unique_ptr<Stream> s) {
  if (s->Count == 0) return;
  push(std::move(s));
}

void Schedule::push(std::unique_ptr<Stream> s) {
  int64_t due = s->Due;
  heap_.push_back(Entry{due, seq_++, std::move(s)});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

namespace {

// What the pacer thread shares with the threads that add streams.
struct Pacer {
  std::mutex Mutex;
  std::condition_variable Wake;
  std::vector<std::unique_ptr<Stream>> Incoming;
  // The due time the thread sleeps until: the maximum while it has no stream, the minimum
  // while it is awake (it then looks at Incoming before it sleeps again).
  int64_t SleepingUntil = std::numeric_limits<int64_t>::min();
};

// Never destroyed: the detached thread uses it until the process ends.
Pacer& pacer() {
  static Pacer* p = new Pacer;
  return *p;
}

void sendDatagram(const Stream& s) {
  // A failed send (unreachable, too large) is ignored; the stream keeps its pace.
  (void)::sendto(s.Socket, s.Buffer.get(), s.Size, MSG_NOSIGNAL, s.To.data(), s.To.size());
}

void runPacer(Pacer& p) {
  // The default 50 us of timer slack would make every wake-up that much late.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Schedule schedule;
  std::unique_lock lock(p.Mutex);
  for (;;) {
    for (auto& s : p.Incoming) schedule.add(std::move(s));
    p.Incoming.clear();
    if (schedule.empty()) {
      p.SleepingUntil = std::numeric_limits<int64_t>::max();
      p.Wake.wait(lock);
      p.SleepingUntil = std::numeric_limits<int64_t>::min();
      continue;
    }
    int64_t due = schedule.earliest();
    if (due > steadyNanos()) {
      // An absolute deadline on the steady clock: time spent sending does not add up.
      p.SleepingUntil = due;
      p.Wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
      p.SleepingUntil = std::numeric_limits<int64_t>::min();
      continue;
    }
    // Sends go out without the lock, so adding a stream never waits for them; the lock
    // is taken again after each turn, so a new stream waits at most one turn.
    lock.unlock();
    schedule.serve(steadyNanos, sendDatagram);
    lock.lock();
  }
}

std::once_flag pacerStarted;

}  // namespace

void addStream(std::unique_ptr<Stream> s) {
  Pacer& p = pacer();
  try {
    std::call_once(pacerStarted, [&p] { std::thread(runPacer, std::ref(p)).detach(); });
  } catch (const std::system_error& e) {
    // No thread to be had now; the next stream tries again.
    logLine("Error: ", e.code());
    return;
  }
  int64_t due = s->Due;
  bool earlier;
  {
    std::lock_guard lock(p.Mutex);
    p.Incoming.push_back(std::move(s));
    earlier = due < p.SleepingUntil;
  }
  if (earlier) p.Wake.notify_one();
}
