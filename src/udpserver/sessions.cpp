#include "udpserver/sessions.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "protocol/clock.hpp"
#include "udpserver/address.hpp"
#include "udpserver/process_stats.hpp"

uint64_t PacketSnapshot::pinnedBytes() const {
  uint64_t bytes = 0;
  for (size_t k = 0; k < chunks_.size(); ++k)
    bytes += PacketList::chunkCapacity(k) * sizeof(Packet);
  return bytes;
}

uint64_t PacketList::nextAppendBytes() const {
  if (!chunks_.empty() && usedInLast_ < chunkCapacity(chunks_.size() - 1)) return 0;
  return chunkCapacity(chunks_.size()) * sizeof(Packet);
}

void PacketList::append(const Packet& p) {
  if (chunks_.empty() || usedInLast_ == chunkCapacity(chunks_.size() - 1)) {
    allocated_ += nextAppendBytes();
    chunks_.push_back(std::make_shared<Packet[]>(chunkCapacity(chunks_.size())));
    usedInLast_ = 0;
  }
  chunks_.back()[usedInLast_++] = p;
  ++size_;
}

PacketSnapshot PacketList::snapshot() const {
  PacketSnapshot s;
  s.chunks_.assign(chunks_.begin(), chunks_.end());
  s.count_ = size_;
  return s;
}

Result<uint32_t> SessionRegistry::createSession(MessageType direction, uint32_t numPackets,
                                                uint32_t packetSize, uint32_t rate,
                                                const asio::ip::address& owner, int64_t now) {
  const asio::ip::address client = clientKey(owner);
  Session s;
  s.Direction = direction;
  s.NumPackets = numPackets;
  s.PacketSize = packetSize;
  s.Rate = rate;
  s.Packets = std::make_shared<PacketList>();
  s.Owner = unmapped(owner);
  s.Created = now;
  MutexLock lock(sessionsMutex);
  // The entry a wrapped counter replaces goes first: it frees its place under the caps.
  auto old = sessions.find(sessionCounter);
  const bool replaces = old != sessions.end();
  uint32_t oldClientSessions = 0;
  if (auto it = clientSessions_.find(client); it != clientSessions_.end()) {
    oldClientSessions = it->second;
  }
  if (replaces && clientKey(old->second.Owner) == client) --oldClientSessions;
  if (oldClientSessions >= limits_.MaxSessionsPerClient) {
    metrics_.SessionsRefusedClientCap.add();
    return Error{"over the cap of " + std::to_string(limits_.MaxSessionsPerClient) +
                 " sessions per client"};
  }
  const ClientBlocks blocks = clientBlocks(owner);
  // The replaced entry's place under its blocks' caps is free by the time this one takes it.
  std::optional<ClientBlocks> oldBlocks;
  if (replaces) oldBlocks = clientBlocks(old->second.Owner);
  for (BlockLevel level : {BlockLevel::Prefix, BlockLevel::Party}) {
    const size_t l = static_cast<size_t>(level);
    const uint64_t cap = caps_.PerBlock[l];
    uint64_t held = shares_.held(blocks[l], level);
    if (oldBlocks && (*oldBlocks)[l] == blocks[l]) --held;
    if (cap != 0 && held >= cap) {
      (level == BlockLevel::Prefix ? metrics_.SessionsRefusedPrefixCap
                                   : metrics_.SessionsRefusedPartyCap)
          .add();
      return Error{"over the cap of " + std::to_string(cap) +
                   (level == BlockLevel::Prefix ? " sessions per prefix" : " sessions per party")};
    }
  }
  const size_t live = sessions.size() - (replaces ? 1 : 0);
  if (live >= limits_.MaxSessions) {
    metrics_.SessionsRefusedAllCap.add();
    return Error{"over the cap of " + std::to_string(limits_.MaxSessions) + " sessions in all"};
  }
  const uint32_t open = limits_.MaxSessions - std::min(limits_.ReservedForFew, limits_.MaxSessions);
  if (live >= open && oldClientSessions >= limits_.FewSessions) {
    metrics_.SessionsRefusedReserve.add();
    return Error{"over the cap of " + std::to_string(open) +
                 " sessions in all for clients holding " + std::to_string(limits_.FewSessions) +
                 " or more"};
  }
  if (replaces) erase(old);
  shares_.add(blocks, 1);
  uint32_t id = sessionCounter++;
  sessions.emplace(id, std::move(s));
  ++clientSessions_[client];
  return id;
}

void SessionRegistry::erase(Sessions::iterator it) {
  auto client = clientSessions_.find(clientKey(it->second.Owner));
  if (client != clientSessions_.end() && --client->second == 0) clientSessions_.erase(client);
  shares_.remove(clientBlocks(it->second.Owner), 1);
  records_ -= it->second.Packets->size();
  recordBytes_ -= it->second.Packets->allocatedBytes();
  sessions.erase(it);
}

std::pair<Session, bool> SessionRegistry::lookupSession(uint32_t id) const {
  MutexLock lock(sessionsMutex);
  auto it = sessions.find(id);
  if (it == sessions.end()) return {Session{}, false};
  return {it->second, true};
}

bool SessionRegistry::appendPacket(uint32_t id, const asio::ip::address& from, const Packet& p) {
  PendingAppend one{id, from, p};
  return appendPackets(&one, 1).Appended == 1;
}

AppendResult SessionRegistry::appendPackets(const PendingAppend* records, size_t count) {
  AppendResult result;
  // A batch mostly holds runs of one session from one sender: the look-up and the owner
  // check are made once per run, not once per record.
  const PendingAppend* run = nullptr;
  PacketList* list = nullptr;
  size_t* refused = nullptr;
  MutexLock lock(sessionsMutex);
  for (const PendingAppend* r = records; r != records + count; ++r) {
    if (run == nullptr || r->SessionId != run->SessionId || r->From != run->From) {
      run = r;
      list = nullptr;
      auto it = sessions.find(r->SessionId);
      if (it == sessions.end()) {
        refused = &result.NoSession;
      } else if (it->second.Owner != unmapped(r->From)) {
        refused = &result.NotOwner;
      } else {
        list = it->second.Packets.get();
      }
    }
    if (list == nullptr) {
      ++*refused;
      continue;
    }
    uint64_t more = list->nextAppendBytes();
    if (recordBytes_ + more > limits_.MaxRecordBytes) {
      ++result.OverBudget;
      continue;
    }
    list->append(r->Record);
    recordBytes_ += more;
    ++records_;
    ++result.Appended;
  }
  return result;
}

bool SessionRegistry::copyPackets(uint32_t id, const asio::ip::address& from,
                                  PacketSnapshot& out) const {
  asio::ip::address requester = unmapped(from);
  MutexLock lock(sessionsMutex);
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second.Owner != requester) return false;
  out = it->second.Packets->snapshot();
  return true;
}

std::optional<uint64_t> SessionRegistry::recordBytes(uint32_t id,
                                                     const asio::ip::address& from) const {
  asio::ip::address requester = unmapped(from);
  MutexLock lock(sessionsMutex);
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second.Owner != requester) return std::nullopt;
  return it->second.Packets->allocatedBytes();
}

RegistryCounts SessionRegistry::registryCounts() const {
  MutexLock lock(sessionsMutex);
  return RegistryCounts{sessions.size(), records_, recordBytes_};
}

uint32_t SessionRegistry::clientSessions(const asio::ip::address& a) const {
  MutexLock lock(sessionsMutex);
  auto it = clientSessions_.find(clientKey(a));
  return it == clientSessions_.end() ? 0 : it->second;
}

bool admitRate(uint32_t rate, uint64_t bandwidthLimit) {
  return bandwidthLimit == 0 || bandwidthLimit >= uint64_t{rate};
}

namespace {

// What a session costs besides its records (its table entry, record list and owner; some
// 220 bytes measured), and what purges must have freed at least before the sweeper gives
// memory back to the system: after a flood or a large upload, not after every few tests.
constexpr uint64_t SESSION_ENTRY_BYTES = 256;
constexpr uint64_t RELEASE_AFTER_PURGE_BYTES = 256 << 10;

bool expired(const Session& s, int64_t now) {
  // Unsigned subtraction, then signed: the difference wraps like a 64-bit integer
  // instead of overflowing when the clock jumps far.
  return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(s.Created)) >
         SESSION_LIFETIME_NS;
}
}  // namespace

size_t SessionRegistry::purgeExpired(int64_t now) {
  std::vector<uint32_t> ids;
  {
    MutexLock lock(sessionsMutex);
    for (const auto& [id, s] : sessions) {
      if (expired(s, now)) ids.push_back(id);
    }
  }
  bool release = false;
  for (uint32_t id : ids) {
    log_.line("Purged Session ID", id);
    MutexLock lock(sessionsMutex);
    // Test again: after a wrap of the counter the ID may name a new session by now.
    auto it = sessions.find(id);
    if (it != sessions.end() && expired(it->second, now)) {
      freedSinceRelease_ += SESSION_ENTRY_BYTES + it->second.Packets->allocatedBytes();
      erase(it);
      metrics_.SessionsPurged.add();
    }
  }
  {
    MutexLock lock(sessionsMutex);
    // Once purges have freed more than the sessions still hold: a few times while a flood
    // drains, the last when it is gone.
    uint64_t held = sessions.size() * SESSION_ENTRY_BYTES + recordBytes_;
    if (freedSinceRelease_ >= std::max(RELEASE_AFTER_PURGE_BYTES, held)) {
      freedSinceRelease_ = 0;
      release = true;
    }
  }
  if (release) releaseFreedMemory();
  return ids.size();
}

void SessionRegistry::releaseFreedMemory() {
  {
    MutexLock lock(sessionsMutex);
    // The tables keep the buckets of their largest size: shrink them to what they hold.
    if (sessions.size() < sessions.bucket_count() / 8) sessions.rehash(0);
    if (clientSessions_.size() < clientSessions_.bucket_count() / 8) clientSessions_.rehash(0);
  }
  releaseFreeMemory();
}

void SessionRegistry::setNextId(uint32_t id) {
  MutexLock lock(sessionsMutex);
  sessionCounter = id;
}

asio::awaitable<void> sessionCleaner(SessionRegistry& registry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    registry.purgeExpired(nowNanos());
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}
