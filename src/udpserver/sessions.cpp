#include "udpserver/sessions.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "protocol/clock.hpp"
#include "udpserver/address.hpp"

void PacketList::append(const Packet& p) {
  if (chunks_.empty() || usedInLast_ == chunkCapacity(chunks_.size() - 1)) {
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

uint32_t SessionRegistry::createSession(MessageType direction, uint32_t numPackets,
                                        uint32_t packetSize, uint32_t rate,
                                        const asio::ip::address& owner, int64_t now) {
  Session s;
  s.Direction = direction;
  s.NumPackets = numPackets;
  s.PacketSize = packetSize;
  s.Rate = rate;
  s.Packets = std::make_shared<PacketList>();
  s.Owner = unmapped(owner);
  s.Created = now;
  MutexLock lock(sessionsMutex);
  uint32_t id = sessionCounter++;
  sessions.insert_or_assign(id, std::move(s));
  return id;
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
    list->append(r->Record);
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

RegistryCounts SessionRegistry::registryCounts() const {
  RegistryCounts counts;
  MutexLock lock(sessionsMutex);
  counts.Sessions = sessions.size();
  for (const auto& [id, s] : sessions) counts.Records += s.Packets->size();
  return counts;
}

bool admitRate(uint32_t rate, uint64_t bandwidthLimit) {
  return bandwidthLimit == 0 || bandwidthLimit >= uint64_t{rate};
}

namespace {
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
  for (uint32_t id : ids) {
    log_.line("Purged Session ID", id);
    MutexLock lock(sessionsMutex);
    // Test again: after a wrap of the counter the ID may name a new session by now.
    auto it = sessions.find(id);
    if (it != sessions.end() && expired(it->second, now)) {
      sessions.erase(it);
      metrics_.SessionsPurged.add();
    }
  }
  return ids.size();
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
