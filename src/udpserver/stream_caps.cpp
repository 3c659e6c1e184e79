#include "udpserver/stream_caps.hpp"

#include <algorithm>
#include <iterator>

#include "udpserver/address.hpp"

StreamSlot& StreamSlot::operator=(StreamSlot&& o) noexcept {
  if (this != &o) {
    release();
    caps_ = std::exchange(o.caps_, nullptr);
    hold_ = std::move(o.hold_);
  }
  return *this;
}

void StreamSlot::release() {
  if (caps_) std::exchange(caps_, nullptr)->give(hold_);
  hold_.reset();
}

StreamBudget streamBudget(uint64_t bandwidthLimit, uint64_t egressLimit) {
  StreamBudget b;
  constexpr uint64_t most = UINT64_MAX / CLIENT_EGRESS_LIMIT_FACTOR;
  b.ClientEgress = bandwidthLimit > most ? UINT64_MAX : bandwidthLimit * CLIENT_EGRESS_LIMIT_FACTOR;
  b.ServerEgress = egressLimit;
  return b;
}

uint64_t streamEgress(uint32_t size, int64_t pause, uint64_t unpaced) {
  if (pause <= 0) return unpaced;
  // At most (65535 + 28) * 8e9, far within 64 bits.
  uint64_t bits = (uint64_t{size} + DATAGRAM_HEADER_BYTES) * 8 * 1'000'000'000;
  uint64_t p = static_cast<uint64_t>(pause);
  return bits / p + (bits % p != 0);
}

namespace {

// Whether adding `more` to `sum` passes `bound` (0 for none).
bool passes(uint64_t sum, uint64_t more, uint64_t bound) {
  return bound != 0 && (more > bound || sum > bound - more);
}

}  // namespace

CapReached StreamCaps::take(const StreamRequest& r, StreamSlot& slot, StreamRequest* evicted) {
  const asio::ip::address key = clientKey(r.To.address());
  MutexLock lock(mutex_);
  // A cap of 0 refuses every stream.
  auto s = bySession_.find(r.SessionId);
  if (budget_.PerSession == 0 || (s != bySession_.end() && s->second >= budget_.PerSession)) {
    return CapReached::Session;
  }
  auto c = byClient_.find(key);
  const size_t held = c == byClient_.end() ? 0 : c->second.Streams.size();
  if (held >= budget_.PerClient) return CapReached::Client;
  if (passes(c == byClient_.end() ? 0 : c->second.Egress, r.Egress, budget_.ClientEgress)) {
    return CapReached::ClientEgress;
  }
  // Every place taken: the client holding the most gives up its newest stream to a client
  // holding fewer; one holding as many keeps what it has.
  std::shared_ptr<StreamHold> victim;
  if (all_ >= budget_.InAll) {
    if (holders_.empty() || holders_.rbegin()->first <= held || ended_ >= budget_.InAll) {
      return CapReached::Server;
    }
    victim = byClient_.at(holders_.rbegin()->second).Streams.back();
  }
  const uint64_t freed = victim ? victim->Request.Egress : 0;
  if (passes(egress_ - freed, r.Egress, budget_.ServerEgress)) return CapReached::ServerEgress;
  if (victim) {
    drop(victim);
    victim->Ended.store(true, std::memory_order_release);
    ++ended_;
    if (evicted) *evicted = victim->Request;
  }

  auto hold = std::make_shared<StreamHold>();
  hold->Request = r;
  hold->Client = key;
  ++bySession_[r.SessionId];
  Client& client = byClient_[key];
  if (!client.Streams.empty()) holders_.erase({client.Streams.size(), key});
  client.Streams.push_back(hold);
  holders_.insert({client.Streams.size(), key});
  client.Egress += r.Egress;
  ++all_;
  egress_ += r.Egress;
  if (metrics_) {
    metrics_->StreamsRunning.add();
    metrics_->StreamEgress.add(static_cast<int64_t>(r.Egress));
  }
  slot = StreamSlot();
  slot.caps_ = this;
  slot.hold_ = std::move(hold);
  return CapReached::None;
}

void StreamCaps::give(const std::shared_ptr<StreamHold>& hold) {
  MutexLock lock(mutex_);
  // An ended stream's place was given back when it was ended.
  if (hold->Ended.load(std::memory_order_relaxed)) {
    --ended_;
    return;
  }
  drop(hold);
}

void StreamCaps::drop(const std::shared_ptr<StreamHold>& hold) {
  const StreamRequest& r = hold->Request;
  if (auto s = bySession_.find(r.SessionId); s != bySession_.end() && --s->second == 0) {
    bySession_.erase(s);
  }
  if (auto c = byClient_.find(hold->Client); c != byClient_.end()) {
    auto& streams = c->second.Streams;
    holders_.erase({streams.size(), hold->Client});
    streams.erase(std::find(streams.begin(), streams.end(), hold));
    c->second.Egress -= r.Egress;
    if (streams.empty()) {
      byClient_.erase(c);
    } else {
      holders_.insert({streams.size(), hold->Client});
    }
  }
  --all_;
  egress_ -= r.Egress;
  if (metrics_) {
    metrics_->StreamsRunning.sub();
    metrics_->StreamEgress.sub(static_cast<int64_t>(r.Egress));
  }
}

uint64_t StreamCaps::limit(CapReached which) const {
  switch (which) {
    case CapReached::Session:
      return budget_.PerSession;
    case CapReached::Client:
      return budget_.PerClient;
    case CapReached::Server:
      return budget_.InAll;
    case CapReached::ClientEgress:
      return budget_.ClientEgress;
    case CapReached::ServerEgress:
      return budget_.ServerEgress;
    case CapReached::None:
      break;
  }
  return 0;
}

uint32_t StreamCaps::running() const {
  MutexLock lock(mutex_);
  return all_;
}

uint64_t StreamCaps::egress() const {
  MutexLock lock(mutex_);
  return egress_;
}
