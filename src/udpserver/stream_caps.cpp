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

CapReached StreamCaps::take(const StreamRequest& r, StreamSlot& slot, Eviction* evicted) {
  const asio::ip::address key = clientKey(r.To.address());
  if (evicted) {
    evicted->Bound = CapReached::None;
    evicted->Streams.clear();
  }
  MutexLock lock(mutex_);
  // A cap of 0 refuses every stream.
  auto s = bySession_.find(r.SessionId);
  if (budget_.PerSession == 0 || (s != bySession_.end() && s->second >= budget_.PerSession)) {
    return CapReached::Session;
  }
  auto c = byClient_.find(key);
  const size_t held = c == byClient_.end() ? 0 : c->second.Streams.size();
  const uint64_t mine = c == byClient_.end() ? 0 : c->second.Egress;
  if (held >= budget_.PerClient) return CapReached::Client;
  if (passes(mine, r.Egress, budget_.ClientEgress)) return CapReached::ClientEgress;
  // Every place taken: the client holding the most gives up its newest stream to a client
  // holding fewer; one holding as many keeps what it has.
  std::vector<std::shared_ptr<StreamHold>> victims;
  CapReached gaveWayTo = CapReached::None;
  const bool full = all_ >= budget_.InAll;
  if (full && !holders_.empty() && holders_.rbegin()->first > held && ended_ < budget_.InAll) {
    victims.push_back(byClient_.at(holders_.rbegin()->second).Streams.back());
    gaveWayTo = CapReached::Server;
  }
  const uint64_t freed = victims.empty() ? 0 : victims.front()->Request.Egress;
  if (passes(egress_ - freed, r.Egress, budget_.ServerEgress)) {
    // The sum in all reached: the client holding the most egress makes room instead, when
    // it holds more than r's client would with r (its ended streams free a place too).
    victims.clear();
    if (!egressVictims(r, mine, victims)) {
      return full && gaveWayTo == CapReached::None ? CapReached::Server : CapReached::ServerEgress;
    }
    gaveWayTo = CapReached::ServerEgress;
  } else if (full && victims.empty()) {
    return CapReached::Server;
  }
  for (const std::shared_ptr<StreamHold>& victim : victims) {
    drop(victim);
    victim->Ended.store(true, std::memory_order_release);
    ++ended_;
    if (evicted) evicted->Streams.push_back(victim->Request);
  }
  if (evicted && !victims.empty()) evicted->Bound = gaveWayTo;

  auto hold = std::make_shared<StreamHold>();
  hold->Request = r;
  hold->Client = key;
  ++bySession_[r.SessionId];
  Client& client = byClient_[key];
  if (!client.Streams.empty()) {
    holders_.erase({client.Streams.size(), key});
    egressHolders_.erase({client.Egress, key});
  }
  client.Streams.push_back(hold);
  client.Egress += r.Egress;
  holders_.insert({client.Streams.size(), key});
  egressHolders_.insert({client.Egress, key});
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

bool StreamCaps::egressVictims(const StreamRequest& r, uint64_t mine,
                               std::vector<std::shared_ptr<StreamHold>>& victims) const {
  if (egressHolders_.empty()) return false;
  const auto& [most, largest] = *egressHolders_.rbegin();
  // r's client must hold less than the largest holder with r counted: then both end up
  // below what the largest held (r's client by this test, the largest by what it gives up),
  // so each such end lowers the largest holding, or the number of clients holding it, and
  // ends alone cannot go round in a circle. Without r counted, a client holding one stream
  // of E and another asking for one of E would end each other's in turn for ever: each,
  // once its stream is ended, holds less than the other. This also keeps the largest holder,
  // and a stream as large as the largest holding (one over the whole sum), from ending any.
  if (r.Egress >= most || mine >= most - r.Egress) return false;
  const std::vector<std::shared_ptr<StreamHold>>& streams = byClient_.at(largest).Streams;
  uint64_t freed = 0;
  for (auto it = streams.rbegin();
       it != streams.rend() && passes(egress_ - freed, r.Egress, budget_.ServerEgress); ++it) {
    victims.push_back(*it);
    freed += (*it)->Request.Egress;
  }
  if (passes(egress_ - freed, r.Egress, budget_.ServerEgress) ||
      ended_ + victims.size() > budget_.InAll) {
    victims.clear();
    return false;
  }
  return true;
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
    egressHolders_.erase({c->second.Egress, hold->Client});
    streams.erase(std::find(streams.begin(), streams.end(), hold));
    c->second.Egress -= r.Egress;
    if (streams.empty()) {
      byClient_.erase(c);
    } else {
      holders_.insert({streams.size(), hold->Client});
      egressHolders_.insert({c->second.Egress, hold->Client});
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
