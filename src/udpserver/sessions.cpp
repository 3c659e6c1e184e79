#include "udpserver/sessions.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "common.hpp"
#include "udpserver/address.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/options.hpp"

std::unordered_map<uint32_t, Session> sessions;
std::mutex sessionsMutex;
uint32_t sessionCounter = 0;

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

uint32_t createSession(int64_t direction, uint32_t numPackets, uint32_t packetSize, uint32_t rate,
                       const asio::ip::address& owner) {
  Session s;
  s.Direction = direction;
  s.NumPackets = numPackets;
  s.PacketSize = packetSize;
  s.Rate = rate;
  s.Packets = std::make_shared<PacketList>();
  s.Owner = unmapped(owner);
  std::lock_guard lock(sessionsMutex);
  uint32_t id = sessionCounter++;
  s.Created = nowNanos();
  sessions.insert_or_assign(id, std::move(s));
  return id;
}

std::pair<Session, bool> lookupSession(uint32_t id) {
  std::lock_guard lock(sessionsMutex);
  auto it = sessions.find(id);
  if (it == sessions.end()) return {Session{}, false};
  return {it->second, true};
}

bool appendPacket(uint32_t id, const asio::ip::address& from, const Packet& p) {
  PendingAppend one{id, from, p};
  return appendPackets(&one, 1).Appended == 1;
}

AppendResult appendPackets(const PendingAppend* records, size_t count) {
  AppendResult result;
  // A batch mostly holds runs of one session from one sender: the look-up and the owner
  // check are made once per run, not once per record.
  const PendingAppend* run = nullptr;
  PacketList* list = nullptr;
  size_t* refused = nullptr;
  std::lock_guard lock(sessionsMutex);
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

bool copyPackets(uint32_t id, const asio::ip::address& from, PacketSnapshot& out) {
  asio::ip::address requester = unmapped(from);
  std::lock_guard lock(sessionsMutex);
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second.Owner != requester) return false;
  out = it->second.Packets->snapshot();
  return true;
}

RegistryCounts registryCounts() {
  RegistryCounts counts;
  std::lock_guard lock(sessionsMutex);
  counts.Sessions = sessions.size();
  for (const auto& [id, s] : sessions) counts.Records += s.Packets->size();
  return counts;
}

bool admitRate(uint32_t rate) {
  uint64_t limit = args.BandwidthLimit;
  return limit == 0 || limit >= uint64_t{rate};
}

namespace {
bool expired(const Session& s, int64_t now) {
  // Unsigned subtraction, then signed: the difference wraps like a 64-bit integer
  // instead of overflowing when the clock jumps far.
  return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(s.Created)) >
         SESSION_LIFETIME_NS;
}
}  // namespace

size_t purgeExpired(int64_t now) {
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(sessionsMutex);
    for (const auto& [id, s] : sessions) {
      if (expired(s, now)) ids.push_back(id);
    }
  }
  for (uint32_t id : ids) {
    logLine("Purged Session ID", id);
    std::lock_guard lock(sessionsMutex);
    // Test again: after a wrap of the counter the ID may name a new session by now.
    auto it = sessions.find(id);
    if (it != sessions.end() && expired(it->second, now)) {
      sessions.erase(it);
      metrics().SessionsPurged.add();
    }
  }
  return ids.size();
}

asio::awaitable<void> sessionCleaner() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    purgeExpired(nowNanos());
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}
