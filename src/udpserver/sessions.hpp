// The session registry: open sessions with their received datagrams, the ID counter, the
// one lock over all of it, the admission rule and the sweeper that expires sessions.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/messages.hpp"
#include "udpserver/block_shares.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/result.hpp"
#include "udpserver/thread_annotations.hpp"

// The record of one DATA datagram received for a session. The field names are also the
// keys of the export document.
struct Packet {
  int64_t PacketId = 0;
  int64_t Size = 0;
  int64_t RecvTime = 0;
};

// A frozen prefix of a PacketList: the chunks that held the first count records when it
// was taken. Records never change once appended, so it is read without the lock.
class PacketSnapshot {
 public:
  size_t size() const { return count_; }
  // Bytes of the chunks it keeps alive, whether or not their session still holds them.
  uint64_t pinnedBytes() const;

  // Calls f(const Packet&) for each record, in order of arrival.
  template <typename F>
  void forEach(F&& f) const {
    forRange(0, count_, f);
  }

  // Calls f(const Packet&) for records first to last - 1, in order of arrival.
  template <typename F>
  void forRange(size_t first, size_t last, F&& f) const;

 private:
  friend class PacketList;
  std::vector<std::shared_ptr<const Packet[]>> chunks_;
  size_t count_ = 0;
};

// The records of one session in order of arrival, kept in chunks so that a record never
// moves once written and a snapshot costs one reference per chunk, not a copy of the
// records. Every operation needs the registry's lock held by the caller.
class PacketList {
 public:
  // Returns the number of records in chunk k: small at first so that an idle session
  // costs little, then large so that a long one has few chunks.
  static size_t chunkCapacity(size_t k) { return k < 7 ? size_t{64} << k : 8192; }

  void append(const Packet& p);
  size_t size() const { return size_; }
  PacketSnapshot snapshot() const;
  // Bytes of the chunks allocated so far.
  uint64_t allocatedBytes() const { return allocated_; }
  // Bytes the next append allocates: a new chunk's, or 0 while the last has room.
  uint64_t nextAppendBytes() const;

 private:
  std::vector<std::shared_ptr<Packet[]>> chunks_;
  size_t size_ = 0;
  size_t usedInLast_ = 0;
  uint64_t allocated_ = 0;
};

template <typename F>
void PacketSnapshot::forRange(size_t first, size_t last, F&& f) const {
  last = std::min(last, count_);
  size_t chunkStart = 0;
  for (size_t k = 0; k < chunks_.size() && chunkStart < last; ++k) {
    size_t chunkEnd = chunkStart + PacketList::chunkCapacity(k);
    if (chunkEnd > first) {
      const Packet* chunk = chunks_[k].get();
      size_t from = std::max(first, chunkStart), to = std::min(last, chunkEnd);
      for (size_t i = from; i < to; ++i) f(chunk[i - chunkStart]);
    }
    chunkStart = chunkEnd;
  }
}

struct Session {
  int64_t Created = 0;      // wall clock at creation, ns since the Unix epoch
  MessageType Direction{};  // Upload or Download
  uint32_t NumPackets = 0;
  uint32_t PacketSize = 0;
  uint32_t Rate = 0;
  // Shared with every copy of the session; present from creation.
  std::shared_ptr<PacketList> Packets;
  // IP address of the control peer that opened it (IPv4-mapped taken as IPv4). Only this
  // address may add records, export them or start a stream.
  asio::ip::address Owner;
};

// Sessions older than this are purged (an age of exactly this stays).
inline constexpr int64_t SESSION_LIFETIME_NS = 10'000'000'000;

// One DATA record on its way to a session, as the receive loop collects them.
struct PendingAppend {
  uint32_t SessionId = 0;
  asio::ip::address From;
  Packet Record;
};

// What a batch append did with its records.
struct AppendResult {
  size_t Appended = 0;
  size_t NoSession = 0;
  size_t NotOwner = 0;
  // Dropped: their session would have needed a chunk beyond the record budget.
  size_t OverBudget = 0;
};

// What the registry holds at one moment.
struct RegistryCounts {
  uint64_t Sessions = 0;
  uint64_t Records = 0;
  // Bytes of the chunks that hold the records, which the record budget bounds.
  uint64_t RecordBytes = 0;
};

// The registry's bounds. The defaults are those of limits.hpp; tests pass smaller ones.
struct RegistryLimits {
  uint32_t MaxSessionsPerClient = MAX_SESSIONS_PER_CLIENT;
  uint32_t MaxSessions = MAX_SESSIONS;
  uint64_t MaxRecordBytes = MAX_RECORD_BYTES;
  // The last ReservedForFew of MaxSessions only go to clients holding fewer than
  // FewSessions.
  uint32_t ReservedForFew = SESSIONS_RESERVED_FOR_FEW;
  uint32_t FewSessions = FEW_SESSIONS;
};

// Returns true iff a request for this rate is admitted under the bandwidth limit (0: none).
bool admitRate(uint32_t rate, uint64_t bandwidthLimit);

// The session table, its lock and the ID counter. Every member function takes the lock
// itself and holds it only for the look-up, insert, append, copy or removal: never across
// log output, socket I/O or sleeping.
class SessionRegistry {
 public:
  // Purges, refusals and dropped records count in metrics; purges are logged to log.
  SessionRegistry(Metrics& metrics, Log& log, RegistryLimits limits = {})
      : metrics_(metrics),
        log_(log),
        limits_(limits),
        caps_(shareCaps(limits.MaxSessionsPerClient, limits.MaxSessions)),
        shares_(caps_) {}
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Creates a session at wall-clock time now and returns its ID; the IDs run in order from
  // 0 and wrap, replacing any older entry with the same ID. Refused, with the text that
  // names the cap, when the owner's client (clientKey) or the whole server holds as many
  // live sessions as its cap allows, or its prefix or party (block_shares.hpp) does, or
  // the room left is kept for clients holding few; the refusal is counted and takes no ID.
  Result<uint32_t> createSession(MessageType direction, uint32_t numPackets, uint32_t packetSize,
                                 uint32_t rate, const asio::ip::address& owner, int64_t now)
      EXCLUDES(sessionsMutex);

  // Returns a copy of the session and whether it exists; a missing one is all zero.
  std::pair<Session, bool> lookupSession(uint32_t id) const EXCLUDES(sessionsMutex);

  // Appends p to the session's records if the session exists and from is its owner.
  // Returns whether it did.
  bool appendPacket(uint32_t id, const asio::ip::address& from, const Packet& p)
      EXCLUDES(sessionsMutex);

  // Appends each record, in the given order, to its session if the session exists, its
  // From owns it and the chunk it may need fits in the record budget, all under one
  // holding of the lock.
  AppendResult appendPackets(const PendingAppend* records, size_t count) EXCLUDES(sessionsMutex);

  // Takes a snapshot of the session's records if the session exists and from is its
  // owner. Returns whether it did.
  bool copyPackets(uint32_t id, const asio::ip::address& from, PacketSnapshot& out) const
      EXCLUDES(sessionsMutex);

  // Returns the bytes of the chunks that hold the session's records if the session exists
  // and from is its owner: what a snapshot of it would pin.
  std::optional<uint64_t> recordBytes(uint32_t id, const asio::ip::address& from) const
      EXCLUDES(sessionsMutex);

  // The open sessions and the records they hold, as kept on every change: O(1).
  RegistryCounts registryCounts() const EXCLUDES(sessionsMutex);

  // Returns the live sessions that the client of a (clientKey) owns.
  uint32_t clientSessions(const asio::ip::address& a) const EXCLUDES(sessionsMutex);

  // One sweeper pass at wall-clock time now: logs "Purged Session ID" and removes every
  // session older than SESSION_LIFETIME_NS. Returns the number removed.
  size_t purgeExpired(int64_t now) EXCLUDES(sessionsMutex);

  // Sets the ID the next session gets, as the counter stands after 2^32 sessions; for
  // tests of the wrap.
  void setNextId(uint32_t id) EXCLUDES(sessionsMutex);

 private:
  using Sessions = std::unordered_map<uint32_t, Session>;
  // Removes the session and takes it out of the counts.
  void erase(Sessions::iterator it) REQUIRES(sessionsMutex);
  // Shrinks the tables and gives the memory of purged sessions back to the system.
  void releaseFreedMemory() EXCLUDES(sessionsMutex);

  Metrics& metrics_;
  Log& log_;
  const RegistryLimits limits_;
  const ShareCaps caps_;
  mutable Mutex sessionsMutex;
  Sessions sessions GUARDED_BY(sessionsMutex);
  uint32_t sessionCounter GUARDED_BY(sessionsMutex) = 0;
  // Kept on every create, append, replacement and purge, so that reading them costs O(1)
  // and a cap is checked without a scan.
  std::unordered_map<asio::ip::address, uint32_t> clientSessions_ GUARDED_BY(sessionsMutex);
  // The live sessions per client, prefix and party.
  BlockShares shares_ GUARDED_BY(sessionsMutex);
  uint64_t records_ GUARDED_BY(sessionsMutex) = 0;
  uint64_t recordBytes_ GUARDED_BY(sessionsMutex) = 0;
  // Bytes purges freed since memory was last given back to the system.
  uint64_t freedSinceRelease_ GUARDED_BY(sessionsMutex) = 0;
};

// The sweeper task: one pass at once, then one every second, for ever.
asio::awaitable<void> sessionCleaner(SessionRegistry& registry);
