// The receive loop's per-datagram bookkeeping: one append under the lock per datagram, as
// before, against one holding of the lock per batch of datagrams.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/clock.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/sessions.hpp"

namespace {

const asio::ip::address kOwner = asio::ip::make_address("192.0.2.1");

// An empty registry of each benchmark's own, without caps: the benchmarks time the table
// and the appends, not the bounds.
struct Registry {
  Log log;
  Metrics metrics;
  SessionRegistry registry{metrics, log, {UINT32_MAX, UINT32_MAX, UINT64_MAX}};
  uint32_t createSession() {
    return *registry.createSession(MessageType::Upload, 0, 1200, 0, kOwner, nowNanos());
  }
};

// One DATA datagram's bookkeeping as the receive loop does it.
void BM_AppendPacket(benchmark::State& state) {
  Registry r;
  uint32_t id = r.createSession();
  int64_t packetId = 0;
  for (auto _ : state) {
    int64_t now = nowNanos();
    benchmark::DoNotOptimize(r.registry.appendPacket(id, kOwner, Packet{packetId++, 1200, now}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendPacket);

// The same with a table of other live sessions, as on a busy server.
void BM_AppendPacketBusyTable(benchmark::State& state) {
  Registry r;
  for (int i = 0; i < state.range(0); ++i) r.createSession();
  uint32_t id = r.createSession();
  int64_t packetId = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        r.registry.appendPacket(id, kOwner, Packet{packetId++, 1200, nowNanos()}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendPacketBusyTable)->Arg(10000);

// A batch of DATA datagrams of one session appended as the receive loop does it now: one
// holding of the lock, one look-up per run of the same session and sender.
void BM_AppendPacketsBatch(benchmark::State& state) {
  Registry r;
  uint32_t id = r.createSession();
  std::vector<PendingAppend> batch(static_cast<size_t>(state.range(0)),
                                   PendingAppend{id, kOwner, Packet{0, 1200, 0}});
  int64_t packetId = 0;
  for (auto _ : state) {
    for (PendingAppend& r : batch) r.Record = Packet{packetId++, 1200, 0};
    benchmark::DoNotOptimize(r.registry.appendPackets(batch.data(), batch.size()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendPacketsBatch)->Arg(1)->Arg(8)->Arg(64);

// A DATA datagram for a session that does not exist: the cost a stray flood imposes.
void BM_AppendToMissingSession(benchmark::State& state) {
  Registry r;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.registry.appendPacket(12345, kOwner, Packet{1, 1200, nowNanos()}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendToMissingSession);

}  // namespace

BENCHMARK_MAIN();
