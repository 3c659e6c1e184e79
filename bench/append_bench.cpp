// The receive loop's per-datagram bookkeeping: one append under the lock per datagram, as
// before, against one holding of the lock per batch of datagrams.
#include <benchmark/benchmark.h>

#include <vector>

#include "common.hpp"
#include "udpserver/sessions.hpp"

namespace {

const asio::ip::address kOwner = asio::ip::make_address("192.0.2.1");

void resetRegistry() {
  std::lock_guard lock(sessionsMutex);
  sessions.clear();
}

// One DATA datagram's bookkeeping as the receive loop does it.
void BM_AppendPacket(benchmark::State& state) {
  resetRegistry();
  uint32_t id = createSession(UPLOAD, 0, 1200, 0, kOwner);
  int64_t packetId = 0;
  for (auto _ : state) {
    int64_t now = nowNanos();
    benchmark::DoNotOptimize(appendPacket(id, kOwner, Packet{packetId++, 1200, now}));
  }
  state.SetItemsProcessed(state.iterations());
  resetRegistry();
}
BENCHMARK(BM_AppendPacket);

// The same with a table of other live sessions, as on a busy server.
void BM_AppendPacketBusyTable(benchmark::State& state) {
  resetRegistry();
  for (int i = 0; i < state.range(0); ++i) createSession(UPLOAD, 0, 1200, 0, kOwner);
  uint32_t id = createSession(UPLOAD, 0, 1200, 0, kOwner);
  int64_t packetId = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(appendPacket(id, kOwner, Packet{packetId++, 1200, nowNanos()}));
  }
  state.SetItemsProcessed(state.iterations());
  resetRegistry();
}
BENCHMARK(BM_AppendPacketBusyTable)->Arg(10000);

// A batch of DATA datagrams of one session appended as the receive loop does it now: one
// holding of the lock, one look-up per run of the same session and sender.
void BM_AppendPacketsBatch(benchmark::State& state) {
  resetRegistry();
  uint32_t id = createSession(UPLOAD, 0, 1200, 0, kOwner);
  std::vector<PendingAppend> batch(static_cast<size_t>(state.range(0)),
                                   PendingAppend{id, kOwner, Packet{0, 1200, 0}});
  int64_t packetId = 0;
  for (auto _ : state) {
    for (PendingAppend& r : batch) r.Record = Packet{packetId++, 1200, 0};
    benchmark::DoNotOptimize(appendPackets(batch.data(), batch.size()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  resetRegistry();
}
BENCHMARK(BM_AppendPacketsBatch)->Arg(1)->Arg(8)->Arg(64);

// A DATA datagram for a session that does not exist: the cost a stray flood imposes.
void BM_AppendToMissingSession(benchmark::State& state) {
  resetRegistry();
  for (auto _ : state) {
    benchmark::DoNotOptimize(appendPacket(12345, kOwner, Packet{1, 1200, nowNanos()}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendToMissingSession);

}  // namespace

BENCHMARK_MAIN();
