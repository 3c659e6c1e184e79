#include "udpserver/stream_caps.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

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
  b.ClientDatagrams = bandwidthLimit == 0 ? 0 : MAX_STREAM_DATAGRAMS_PER_CLIENT_PER_SECOND;
  b.ServerDatagrams = MAX_STREAM_DATAGRAMS_PER_SECOND;
  return b;
}

uint64_t streamEgress(uint32_t size, int64_t pause, uint64_t unpaced) {
  if (pause <= 0) return unpaced;
  // At most (65535 + 28) * 8e9, far within 64 bits.
  uint64_t bits = (uint64_t{size} + DATAGRAM_HEADER_BYTES) * 8 * 1'000'000'000;
  uint64_t p = static_cast<uint64_t>(pause);
  return bits / p + (bits % p != 0);
}

uint64_t streamDatagrams(int64_t pause, uint64_t unpaced) {
  if (pause <= 0) return unpaced;
  const uint64_t p = static_cast<uint64_t>(pause);
  return 1'000'000'000 / p + (1'000'000'000 % p != 0);
}

namespace {

// Whether adding `more` to `sum` passes `bound` (0 for none).
bool passes(uint64_t sum, uint64_t more, uint64_t bound) {
  return bound != 0 && (more > bound || sum > bound - more);
}

// The caps of a sum per block: none per prefix where there is none per client (the sum in all
// is then the only bound, as under -bwlimit 0, and its fair share the only rule).
ShareCaps sumCaps(uint64_t perClient, uint64_t inAll) {
  if (perClient == 0) return ShareCaps{{}, inAll};
  return shareCaps(perClient, inAll);
}

// The bound of the kind of `client` (Client, ClientEgress, ClientDatagrams) at this level;
// an IPv4 client's /48 is its /24, named as its prefix.
CapReached atLevel(CapReached client, BlockLevel level, const ClientBlocks& blocks) {
  if (level == BlockLevel::Party && blocks[1] == blocks[2]) level = BlockLevel::Prefix;
  const size_t l = static_cast<size_t>(level);
  switch (client) {
    case CapReached::Client:
      return std::array{CapReached::Client, CapReached::Prefix, CapReached::Party}[l];
    case CapReached::ClientEgress:
      return std::array{CapReached::ClientEgress, CapReached::PrefixEgress,
                        CapReached::PartyEgress}[l];
    default:
      return std::array{CapReached::ClientDatagrams, CapReached::PrefixDatagrams,
                        CapReached::PartyDatagrams}[l];
  }
}

void addTo(BlockShares& shares, const ClientBlocks& blocks, uint64_t amount) {
  if (amount != 0) shares.add(blocks, amount);
}

void removeFrom(BlockShares& shares, const ClientBlocks& blocks, uint64_t amount) {
  if (amount != 0) shares.remove(blocks, amount);
}

uint64_t sumOf(const std::vector<std::shared_ptr<StreamHold>>& holds,
               uint64_t StreamRequest::*field) {
  uint64_t sum = 0;
  for (const auto& h : holds) sum += h->Request.*field;
  return sum;
}

}  // namespace

StreamCaps::StreamCaps(StreamBudget budget, Metrics* metrics)
    : budget_(budget),
      slotCaps_(shareCaps(budget.PerClient, budget.InAll)),
      egressCaps_(sumCaps(budget.ClientEgress, budget.ServerEgress)),
      datagramCaps_(sumCaps(budget.ClientDatagrams, budget.ServerDatagrams)),
      metrics_(metrics),
      slots_(slotCaps_),
      egress_(egressCaps_),
      datagrams_(datagramCaps_) {}

CapReached StreamCaps::take(const StreamRequest& r, StreamSlot& slot, Eviction* evicted) {
  const ClientBlocks blocks = clientBlocks(r.To.address());
  const AddressBlock& key = blocks[0];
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
  const size_t held = c == byClient_.end() ? 0 : c->second.size();
  if (held >= budget_.PerClient) return CapReached::Client;
  if (auto l = slots_.overCap(blocks, 1)) return atLevel(CapReached::Client, *l, blocks);
  if (auto l = egress_.overCap(blocks, r.Egress)) {
    return atLevel(CapReached::ClientEgress, *l, blocks);
  }
  if (auto l = datagrams_.overCap(blocks, r.Datagrams)) {
    return atLevel(CapReached::ClientDatagrams, *l, blocks);
  }
  if (budget_.InAll == 0) return CapReached::Server;
  // Every place taken: the giver (the largest holder, never one holding as few as r's
  // blocks) gives up its newest stream.
  Holds victims;
  CapReached gaveWayTo = CapReached::None;
  const bool full = slots_.total() >= budget_.InAll;
  if (full && ended_ < budget_.InAll) {
    if (auto g = slots_.giver(blocks, 1, false)) {
      victims.push_back(byClient_.at(*g).back());
      gaveWayTo = CapReached::Server;
    }
  }
  if (passes(egress_.total() - sumOf(victims, &StreamRequest::Egress), r.Egress,
             budget_.ServerEgress)) {
    // The egress in all reached: its giver makes room instead, when r's blocks hold less
    // than the largest holder's with r counted (its ended streams free a place too).
    victims.clear();
    if (!sumVictims(egress_, &StreamRequest::Egress, budget_.ServerEgress, r, blocks, victims)) {
      return full && gaveWayTo == CapReached::None ? CapReached::Server : CapReached::ServerEgress;
    }
    gaveWayTo = CapReached::ServerEgress;
  }
  if (passes(datagrams_.total() - sumOf(victims, &StreamRequest::Datagrams), r.Datagrams,
             budget_.ServerDatagrams)) {
    // The datagrams in all reached: likewise, besides what the egress's giver gives up.
    if (gaveWayTo == CapReached::Server) victims.clear();
    if (!sumVictims(datagrams_, &StreamRequest::Datagrams, budget_.ServerDatagrams, r, blocks,
                    victims)) {
      return full && gaveWayTo == CapReached::None ? CapReached::Server
                                                   : CapReached::ServerDatagrams;
    }
    gaveWayTo = CapReached::ServerDatagrams;
  }
  // What the last giver gave up must still leave room under the other bounds.
  if (full && victims.empty()) return CapReached::Server;
  if (passes(egress_.total() - sumOf(victims, &StreamRequest::Egress), r.Egress,
             budget_.ServerEgress)) {
    return CapReached::ServerEgress;
  }
  if (ended_ + victims.size() > budget_.InAll) return gaveWayTo;
  for (const std::shared_ptr<StreamHold>& victim : victims) {
    drop(victim);
    victim->Ended.store(true, std::memory_order_release);
    ++ended_;
    if (evicted) evicted->Streams.push_back(victim->Request);
  }
  if (evicted && !victims.empty()) evicted->Bound = gaveWayTo;

  auto hold = std::make_shared<StreamHold>();
  hold->Request = r;
  hold->Blocks = blocks;
  ++bySession_[r.SessionId];
  byClient_[key].push_back(hold);
  slots_.add(blocks, 1);
  addTo(egress_, blocks, r.Egress);
  addTo(datagrams_, blocks, r.Datagrams);
  if (metrics_) {
    metrics_->StreamsRunning.add();
    metrics_->StreamEgress.add(static_cast<int64_t>(r.Egress));
  }
  slot = StreamSlot();
  slot.caps_ = this;
  slot.hold_ = std::move(hold);
  return CapReached::None;
}

bool StreamCaps::sumVictims(const BlockShares& shares, uint64_t StreamRequest::*field,
                            uint64_t bound, const StreamRequest& r, const ClientBlocks& blocks,
                            Holds& victims) const {
  // r counted: then r's blocks and the giver's both end up below what the giver's held, so
  // each such end lowers the largest holding, or the number of blocks holding it, and ends
  // alone cannot go round in a circle. Without r counted, a client holding one stream of E
  // and another asking for one of E would end each other's in turn for ever. This also keeps
  // the largest holder, and a stream as large as the largest holding, from ending any.
  const std::optional<AddressBlock> giver = shares.giver(blocks, r.*field, true);
  if (!giver) return false;
  const size_t before = victims.size();
  uint64_t freed = sumOf(victims, field);
  const Holds& streams = byClient_.at(*giver);
  for (auto it = streams.rbegin();
       it != streams.rend() && passes(shares.total() - freed, r.*field, bound); ++it) {
    if (std::find(victims.begin(), victims.end(), *it) != victims.end()) continue;
    victims.push_back(*it);
    freed += (*it)->Request.*field;
  }
  if (passes(shares.total() - freed, r.*field, bound) || ended_ + victims.size() > budget_.InAll) {
    victims.resize(before);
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
  if (auto c = byClient_.find(hold->Blocks[0]); c != byClient_.end()) {
    Holds& streams = c->second;
    streams.erase(std::find(streams.begin(), streams.end(), hold));
    if (streams.empty()) byClient_.erase(c);
  }
  slots_.remove(hold->Blocks, 1);
  removeFrom(egress_, hold->Blocks, r.Egress);
  removeFrom(datagrams_, hold->Blocks, r.Datagrams);
  if (metrics_) {
    metrics_->StreamsRunning.sub();
    metrics_->StreamEgress.sub(static_cast<int64_t>(r.Egress));
  }
}

uint64_t StreamCaps::limit(CapReached which) const {
  constexpr size_t prefix = static_cast<size_t>(BlockLevel::Prefix);
  constexpr size_t party = static_cast<size_t>(BlockLevel::Party);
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
    case CapReached::Prefix:
      return slotCaps_.PerBlock[prefix];
    case CapReached::Party:
      return slotCaps_.PerBlock[party];
    case CapReached::PrefixEgress:
      return egressCaps_.PerBlock[prefix];
    case CapReached::PartyEgress:
      return egressCaps_.PerBlock[party];
    case CapReached::ClientDatagrams:
      return budget_.ClientDatagrams;
    case CapReached::PrefixDatagrams:
      return datagramCaps_.PerBlock[prefix];
    case CapReached::PartyDatagrams:
      return datagramCaps_.PerBlock[party];
    case CapReached::ServerDatagrams:
      return budget_.ServerDatagrams;
    case CapReached::None:
      break;
  }
  return 0;
}

uint32_t StreamCaps::running() const {
  MutexLock lock(mutex_);
  return static_cast<uint32_t>(slots_.total());
}

uint64_t StreamCaps::egress() const {
  MutexLock lock(mutex_);
  return egress_.total();
}

uint64_t StreamCaps::datagrams() const {
  MutexLock lock(mutex_);
  return datagrams_.total();
}
