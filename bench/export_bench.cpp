// An export of a large session: encoding speed against a plain copy of the same bytes, and
// how long the session lock is held while the export takes its snapshot.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/clock.hpp"
#include "udpserver/control.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/sessions.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const asio::ip::address kOwner = asio::ip::make_address("192.0.2.1");
constexpr int64_t kRecords = 1000000;

// The registry every benchmark of this program shares.
Log benchLog;
Metrics benchMetrics;
SessionRegistry registry(benchMetrics, benchLog);

// A session of kRecords records as a 1 Gbit/s upload of 1200-byte datagrams leaves them:
// packet IDs in order, arrival times 9.6 us apart.
uint32_t largeSession() {
  static const uint32_t id = [] {
    uint32_t id = *registry.createSession(MessageType::Upload, kRecords, 1200, 1000000000, kOwner,
                                          nowNanos());
    for (int64_t i = 0; i < kRecords; ++i) {
      registry.appendPacket(id, kOwner, Packet{i, 1200, 1700000000000000000 + i * 9600});
    }
    return id;
  }();
  return id;
}

PacketSnapshot largeSnapshot() {
  PacketSnapshot snap;
  registry.copyPackets(largeSession(), kOwner, snap);
  return snap;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The export document of a million records, built from a snapshot.
void BM_ExportDocument(benchmark::State& state) {
  PacketSnapshot snap = largeSnapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = exportDocument(snap);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ExportDocument)->Unit(benchmark::kMillisecond);

// As the server sends it: pieces of EXPORT_PIECE_RECORDS records encoded one after another
// into one buffer that is reused, so its pages are mapped once. Its ceiling is the copy into
// a warm buffer below.
void BM_ExportInPieces(benchmark::State& state) {
  PacketSnapshot snap = largeSnapshot();
  std::string piece;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (size_t first = 0; first < snap.size(); first += EXPORT_PIECE_RECORDS) {
      piece.clear();
      appendExportRecords(snap, first, first + EXPORT_PIECE_RECORDS, piece);
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ExportInPieces)->Unit(benchmark::kMillisecond);

// The ceiling: the same bytes copied into a new buffer, as the encoder has to fill one.
void BM_MemcpyIntoNewBuffer(benchmark::State& state) {
  const std::string doc = exportDocument(largeSnapshot());
  for (auto _ : state) {
    std::string copy(doc);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MemcpyIntoNewBuffer)->Unit(benchmark::kMillisecond);

// The bare memory bandwidth: the same bytes into a buffer already mapped.
void BM_MemcpyIntoWarmBuffer(benchmark::State& state) {
  const std::string doc = exportDocument(largeSnapshot());
  std::string copy(doc.size(), '\0');
  for (auto _ : state) {
    std::copy(doc.begin(), doc.end(), copy.begin());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MemcpyIntoWarmBuffer)->Unit(benchmark::kMillisecond);

// The whole of an export's registry work: one holding of sessionsMutex to take the snapshot.
// The call's duration bounds the holding from above. Wall time includes any preemption of
// the holder on a busy machine; the thread's CPU time does not.
void BM_CopyPacketsLockHolding(benchmark::State& state) {
  uint32_t id = largeSession();
  std::vector<double> wall;
  double longestCpu = 0;
  for (auto _ : state) {
    PacketSnapshot snap;
    timespec cpuStart, cpuEnd;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
    auto start = Clock::now();
    registry.copyPackets(id, kOwner, snap);
    wall.push_back(micros(Clock::now() - start));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
    longestCpu = std::max(longestCpu, (cpuEnd.tv_sec - cpuStart.tv_sec) * 1e6 +
                                          (cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e3);
    benchmark::DoNotOptimize(snap.size());
  }
  std::sort(wall.begin(), wall.end());
  auto at = [&](double q) { return wall[static_cast<size_t>(q * (wall.size() - 1))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99.9_us"] = at(0.999);
  state.counters["longest_us"] = wall.back();
  state.counters["longest_cpu_us"] = longestCpu;
}
BENCHMARK(BM_CopyPacketsLockHolding)->Unit(benchmark::kMicrosecond);

// Whole exports (snapshot and encoding) while another thread appends to another session as
// the receive loop would: the longest time one append waited, lock included. Preemption on a
// busy machine shows up here too, so it is an upper bound.
void BM_AppendWaitDuringExports(benchmark::State& state) {
  uint32_t id = largeSession();
  uint32_t other = *registry.createSession(MessageType::Upload, 0, 1200, 0, kOwner, nowNanos());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> appends{0};
  double longest = 0;
  std::thread appender([&] {
    int64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      auto start = Clock::now();
      registry.appendPacket(other, kOwner, Packet{n, 1200, nowNanos()});
      longest = std::max(longest, micros(Clock::now() - start));
      // Paced like a 1 Gbit/s stream of 1200-byte datagrams, and kept from growing without
      // end.
      if (++n % 100000 == 0) {
        // A session of the same ID replaces the full one.
        registry.setNextId(other);
        (void)registry.createSession(MessageType::Upload, 0, 1200, 0, kOwner, nowNanos());
      }
      auto until = start + std::chrono::microseconds(10);
      while (Clock::now() < until) {
      }
    }
    appends = n;
  });
  for (auto _ : state) {
    PacketSnapshot snap;
    registry.copyPackets(id, kOwner, snap);
    std::string doc = exportDocument(snap);
    benchmark::DoNotOptimize(doc.data());
  }
  stop = true;
  appender.join();
  state.counters["longest_append_us"] = longest;
  state.counters["appends"] = static_cast<double>(appends.load());
}
BENCHMARK(BM_AppendWaitDuringExports)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encoding alone: the same as BM_ExportDocument with the allocator told to keep freed
// memory, so that each document reuses pages already mapped instead of faulting in new
// ones. Changes the allocator for the rest of the process, so it runs last.
void BM_ExportDocumentWarmHeap(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  PacketSnapshot snap = largeSnapshot();
  benchmark::DoNotOptimize(exportDocument(snap).data());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = exportDocument(snap);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ExportDocumentWarmHeap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
