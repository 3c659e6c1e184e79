#include "udpserver/connection_limits.hpp"

#include <sys/resource.h>

#include <algorithm>

size_t waitingConnectionsInAll(uint64_t descriptorLimit) {
  const uint64_t reserve = std::min(DESCRIPTOR_RESERVE, descriptorLimit / 4);
  return static_cast<size_t>(std::max<uint64_t>(descriptorLimit - reserve, 1));
}

uint64_t descriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return limit.rlim_cur;
}

WaitingConnections::Place WaitingConnections::add(const ClientBlocks& blocks,
                                                  const asio::ip::address& a, uint16_t port) {
  const Place place = next_++;
  std::list<Place>& order = byClient_[blocks[0]];
  shares_.add(blocks, 1);
  entries_.emplace(place, Entry{blocks, a, port, {}, order.insert(order.end(), place)});
  return place;
}

WaitingConnections::Admission WaitingConnections::admit(const asio::ip::address& a, uint16_t port) {
  Admission result;
  const ClientBlocks blocks = clientBlocks(a);
  if (caps_.PerBlock[0] == 0) {
    result.OverCap = BlockLevel::Client;
    return result;
  }
  if (std::optional<BlockLevel> level = shares_.overCap(blocks, 1)) {
    result.OverCap = level;
    return result;
  }
  if (shares_.full(1)) {
    std::optional<AddressBlock> giver = shares_.giver(blocks, 1, false);
    if (!giver) return result;
    // The giver's longest waiting connection leaves.
    auto it = byClient_.find(*giver);
    const Place gone = it->second.front();
    Entry& entry = entries_.at(gone);
    result.GaveWay.emplace(entry.From, entry.Port);
    std::function<void()> close = std::move(entry.GiveWay);
    remove(gone);
    if (close) close();
  }
  result.Admitted = add(blocks, a, port);
  return result;
}

void WaitingConnections::setGiveWay(Place place, std::function<void()> giveWay) {
  auto it = entries_.find(place);
  if (it != entries_.end()) it->second.GiveWay = std::move(giveWay);
}

void WaitingConnections::remove(Place place) {
  auto it = entries_.find(place);
  if (it == entries_.end()) return;
  const Entry& entry = it->second;
  shares_.remove(entry.Blocks, 1);
  auto order = byClient_.find(entry.Blocks[0]);
  order->second.erase(entry.Order);
  if (order->second.empty()) byClient_.erase(order);
  entries_.erase(it);
}

bool WaitingConnections::tryAdd(const asio::ip::address& a) {
  const ClientBlocks blocks = clientBlocks(a);
  if (caps_.PerBlock[0] == 0 || shares_.overCap(blocks, 1) || shares_.full(1)) return false;
  add(blocks, a, 0);
  return true;
}

void WaitingConnections::remove(const asio::ip::address& a) {
  auto it = byClient_.find(clientBlocks(a)[0]);
  if (it != byClient_.end()) remove(it->second.back());
}

size_t WaitingConnections::count(const asio::ip::address& a) const {
  return static_cast<size_t>(shares_.held(clientBlocks(a)[0], BlockLevel::Client));
}

ReplyBudget::ReplyBudget(ShareCaps places, ShareCaps bytes, Metrics& metrics)
    : placeCaps_(places), byteCaps_(bytes), metrics_(metrics), places_(places), bytes_(bytes) {}

ReplyBudget::Claim::Claim(ReplyBudget& budget, const asio::ip::address& from, Cost cost,
                          std::function<void()> onGranted)
    : budget_(budget),
      client_(clientKey(from)),
      blocks_(clientBlocks(from)),
      cost_(cost),
      onGranted_(std::move(onGranted)) {
  // Records of no session are the reply's own.
  if (!cost_.Session) {
    cost_.Own += cost_.Records;
    cost_.Records = 0;
  }
  Client& client = budget_.clients_[client_];
  // Behind a claim that waits for room in all, a newcomer goes at once only where it takes
  // its room from a larger holder, not from that claim.
  if (client.Queue.empty() && (!budget_.waitsForRoom() || !budget_.fitsInAll(*this)) &&
      budget_.tryGrant(*this)) {
    return;
  }
  if (client.Queue.empty()) {
    client.WaitingPlace = budget_.waiting_.insert(budget_.waiting_.end(), client_);
  }
  place_ = client.Queue.insert(client.Queue.end(), this);
  budget_.metrics_.RepliesWaiting.add();
  // A newcomer behind others' waiting claims may still take its place from a larger holder.
  budget_.pump();
}

ReplyBudget::Claim::~Claim() {
  auto it = budget_.clients_.find(client_);
  if (it == budget_.clients_.end()) return;
  Client& client = it->second;
  if (granted_) {
    budget_.release(*this, client);
  } else if (!gaveWay_) {
    client.Queue.erase(place_);
    budget_.metrics_.RepliesWaiting.sub();
    if (client.Queue.empty()) budget_.waiting_.erase(client.WaitingPlace);
  }
  budget_.pump();
  budget_.forgetIfIdle(client_);
}

void ReplyBudget::Claim::resize(uint64_t own, uint64_t records) {
  // Records of no session are the reply's own.
  if (!cost_.Session) {
    own += records;
    records = 0;
  }
  if (!granted_) {
    cost_.Own = own;
    cost_.Records = records;
    return;
  }
  const uint64_t before = budget_.bytes_.total();
  // Added before the old is taken out, so that the holding does not pass through 0 and
  // start anew (which would make it the newest among equals).
  budget_.bytes_.add(blocks_, own);
  budget_.bytes_.remove(blocks_, cost_.Own);
  cost_.Own = own;
  if (cost_.Session) {
    SessionShare& share = budget_.sessions_.at(*cost_.Session);
    if (records > share.Charged) {
      budget_.bytes_.add(blocks_, records - share.Charged);
      share.Charged = records;
    }
  }
  cost_.Records = records;
  const uint64_t after = budget_.bytes_.total();
  budget_.metrics_.ReplyBytes.add(static_cast<int64_t>(after) - static_cast<int64_t>(before));
  if (after < before) budget_.pump();
}

uint64_t ReplyBudget::clientBytes(const asio::ip::address& a) const {
  return bytes_.held(clientBlocks(a)[0], BlockLevel::Client);
}

uint64_t ReplyBudget::newBytes(const Claim& c) const {
  uint64_t records = c.cost_.Records;
  if (c.cost_.Session) {
    auto it = sessions_.find(*c.cost_.Session);
    const uint64_t charged = it == sessions_.end() ? 0 : it->second.Charged;
    records = records > charged ? records - charged : 0;
  }
  return c.cost_.Own + records;
}

bool ReplyBudget::fitsOwnCaps(const Claim& c) const {
  if (places_.overCap(c.blocks_, 1)) return false;
  const uint64_t more = newBytes(c);
  for (size_t level = 0; level < BLOCK_LEVELS; ++level) {
    const uint64_t cap = byteCaps_.PerBlock[level];
    const uint64_t held = bytes_.held(c.blocks_[level], static_cast<BlockLevel>(level));
    if (cap != 0 && held != 0 && (more > cap || held > cap - more)) return false;
  }
  return true;
}

bool ReplyBudget::fitsInAll(const Claim& c) const {
  return !places_.full(1) && (places_.total() == 0 || !bytes_.full(newBytes(c)));
}

bool ReplyBudget::tryGrant(Claim& c) {
  if (!fitsOwnCaps(c)) return false;
  while (!fitsInAll(c)) {
    // Who gives way: for want of a place, a block holding more places; for want of bytes,
    // one holding more bytes than the newcomer would with its reply.
    std::optional<AddressBlock> giver = places_.full(1)
                                            ? places_.giver(c.blocks_, 1, false)
                                            : bytes_.giver(c.blocks_, newBytes(c), true);
    if (!giver) return false;
    auto it = clients_.find(giver->Base);
    if (it == clients_.end() || it->second.Running.empty()) return false;
    giveWay(*it->second.Running.front());
  }
  grant(c, clients_[c.client_]);
  return true;
}

void ReplyBudget::grant(Claim& c, Client& client) {
  c.granted_ = true;
  c.place_ = client.Running.insert(client.Running.end(), &c);
  const uint64_t before = bytes_.total();
  places_.add(c.blocks_, 1);
  bytes_.add(c.blocks_, newBytes(c));
  if (c.cost_.Session) {
    SessionShare& share = sessions_[*c.cost_.Session];
    ++share.Claims;
    share.Charged = std::max(share.Charged, c.cost_.Records);
  }
  metrics_.RepliesInProgress.add();
  metrics_.ReplyBytes.add(static_cast<int64_t>(bytes_.total() - before));
}

void ReplyBudget::release(Claim& c, Client& client) {
  c.granted_ = false;
  client.Running.erase(c.place_);
  const uint64_t before = bytes_.total();
  places_.remove(c.blocks_, 1);
  bytes_.remove(c.blocks_, c.cost_.Own);
  if (c.cost_.Session) {
    auto it = sessions_.find(*c.cost_.Session);
    if (--it->second.Claims == 0) {
      bytes_.remove(c.blocks_, it->second.Charged);
      sessions_.erase(it);
    }
  }
  metrics_.RepliesInProgress.sub();
  metrics_.ReplyBytes.sub(static_cast<int64_t>(before - bytes_.total()));
}

void ReplyBudget::giveWay(Claim& c) {
  release(c, clients_.at(c.client_));
  c.gaveWay_ = true;
  if (c.onGiveWay_) c.onGiveWay_();
}

bool ReplyBudget::waitsForRoom() const {
  for (const asio::ip::address& key : waiting_) {
    if (fitsOwnCaps(*clients_.at(key).Queue.front())) return true;
  }
  return false;
}

void ReplyBudget::pump() {
  // Granting calls back into the owners of claims, which may end others: one pass at a time.
  if (pumping_) return;
  pumping_ = true;
  // Once a claim waits for room in all, those behind it do not pass it by taking that room;
  // only one whose blocks hold less than the largest holder may, from that holder.
  bool blocked = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const asio::ip::address key = *it;
    Client& client = clients_.at(key);
    Claim* first = client.Queue.front();
    if (!fitsOwnCaps(*first) || (blocked && fitsInAll(*first)) || !tryGrant(*first)) {
      // Held back by its own blocks or by the whole: those behind it may still go.
      if (fitsOwnCaps(*first)) blocked = true;
      ++it;
      continue;
    }
    client.Queue.pop_front();
    metrics_.RepliesWaiting.sub();
    // The client's next claim waits behind the others' from now.
    it = waiting_.erase(it);
    if (!client.Queue.empty()) client.WaitingPlace = waiting_.insert(waiting_.end(), key);
    if (first->onGranted_) first->onGranted_();
  }
  pumping_ = false;
}

void ReplyBudget::forgetIfIdle(const asio::ip::address& key) {
  auto it = clients_.find(key);
  if (it != clients_.end() && it->second.Running.empty() && it->second.Queue.empty()) {
    clients_.erase(it);
  }
}

bool ReplyProgress::keepsUp(std::chrono::steady_clock::time_point now, uint64_t delivered) {
  if (now - windowStart_ < window_) return true;
  if (delivered - deliveredAtStart_ < minBytes_) return false;
  windowStart_ = now;
  deliveredAtStart_ = delivered;
  return true;
}

std::chrono::steady_clock::duration replyLifetime(uint64_t bytes, uint64_t minRate,
                                                  std::chrono::steady_clock::duration floor) {
  if (minRate == 0) return std::chrono::steady_clock::duration::max();
  const auto atRate = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(minRate)));
  return std::max(floor, atRate);
}
