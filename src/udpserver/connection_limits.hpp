// The bounds on control connections: the count of those waiting, the reply budget and the
// progress and lifetime of a reply.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "udpserver/address.hpp"
#include "udpserver/block_shares.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/metrics.hpp"

// The bounds on control connections. The defaults are those of limits.hpp; tests pass
// shorter ones.
struct ControlLimits {
  std::chrono::steady_clock::duration RequestDeadline = CONTROL_REQUEST_DEADLINE;
  std::chrono::steady_clock::duration ReplyStallDeadline = CONTROL_REPLY_STALL_DEADLINE;
  size_t MaxWaitingPerClient = MAX_WAITING_CONNECTIONS_PER_CLIENT;
  // Waiting connections in all; 0 takes waitingConnectionsInAll of the descriptor limit.
  size_t MaxWaiting = 0;
  uint32_t LogLinesPerSecond = MAX_LOG_LINES_PER_SECOND;
  size_t MaxRepliesPerClient = MAX_REPLIES_PER_CLIENT;
  size_t MaxReplies = MAX_REPLIES;
  uint64_t MaxReplyBytesPerClient = MAX_REPLY_BYTES_PER_CLIENT;
  uint64_t MaxReplyBytes = MAX_REPLY_BYTES;
  uint64_t MinReplyProgressBytes = MIN_REPLY_PROGRESS_BYTES;
  std::chrono::steady_clock::duration ReplyProgressWindow = REPLY_PROGRESS_WINDOW;
  uint64_t MinReplyRate = MIN_REPLY_RATE;
  std::chrono::steady_clock::duration MinReplyLifetime = MIN_REPLY_LIFETIME;
};

// Returns the waiting connections allowed in all under a descriptor limit (RLIMIT_NOFILE):
// the limit less the descriptors kept back for what the server needs besides them
// (DESCRIPTOR_RESERVE, or a quarter of a smaller limit), at least 1.
size_t waitingConnectionsInAll(uint64_t descriptorLimit);
// Returns the process's soft descriptor limit, or 1024 where it cannot be read.
uint64_t descriptorLimit();

// The connections that wait (for their request, or a scrape for its exchange), counted per
// client (clientKey), per prefix and per party (block_shares.hpp) and in all. When all
// places are taken, a newcomer whose blocks hold fewer than the largest holder's gets the
// place of that holder's connection that has waited longest: a crowd of idle connections,
// however spread, cannot keep a new client out. Used from one thread only.
class WaitingConnections {
 public:
  // A connection's place, while it has one.
  using Place = uint64_t;

  // A client cap of 0 admits nothing.
  explicit WaitingConnections(ShareCaps caps) : caps_(caps), shares_(caps) {}
  // Per client only, none in all.
  explicit WaitingConnections(size_t perClientCap)
      : WaitingConnections(ShareCaps{{perClientCap, 0, 0}, 0}) {}

  struct Admission {
    // The place, when admitted.
    std::optional<Place> Admitted;
    // Refused over the cap of one of its own blocks (else, when refused, all are taken and
    // none holds more than it).
    std::optional<BlockLevel> OverCap;
    // Admitted in the place of this connection (its address and port), which gave way.
    std::optional<std::pair<asio::ip::address, uint16_t>> GaveWay;
  };
  // Admits a connection from a (port for the log), taking the place of the longest waiting
  // connection of the largest holder when all are taken. The connection that gives way
  // leaves the count, and its giveWay (see setGiveWay) is called.
  Admission admit(const asio::ip::address& a, uint16_t port);
  // Sets what closes the connection of place should it have to give way.
  void setGiveWay(Place place, std::function<void()> giveWay);
  // Whether place still waits (false once removed or given way).
  bool holds(Place place) const { return entries_.contains(place); }
  // The connection of place waits no more; a place no longer held is passed over.
  void remove(Place place);

  // Counts one more connection from a and returns true, unless a cap is reached (no place
  // is taken from another); remove(a) lets go of one of a's.
  bool tryAdd(const asio::ip::address& a);
  void remove(const asio::ip::address& a);
  // Returns the count of a's address (or /64).
  size_t count(const asio::ip::address& a) const;
  // Returns the number of addresses with a connection waiting; a count of 0 is not kept.
  size_t addresses() const { return shares_.holders(BlockLevel::Client); }
  size_t total() const { return static_cast<size_t>(shares_.total()); }
  const ShareCaps& caps() const { return caps_; }

 private:
  struct Entry {
    ClientBlocks Blocks;
    asio::ip::address From;
    uint16_t Port = 0;
    std::function<void()> GiveWay;
    std::list<Place>::iterator Order;
  };
  Place add(const ClientBlocks& blocks, const asio::ip::address& a, uint16_t port);

  const ShareCaps caps_;
  BlockShares shares_;
  std::unordered_map<Place, Entry> entries_;
  // Each client's places, the longest waiting first.
  std::unordered_map<AddressBlock, std::list<Place>> byClient_;
  Place next_ = 0;
};

// The replies (exports) in progress, bounded in places and bytes per client, per prefix
// and per party (block_shares.hpp) and in all. A session's record chunks count once
// however many replies of it are in progress (the snapshots share them). A request that
// finds no place waits for one: one client's requests in the order they came, the clients
// in the order they began to wait, so that a large reply is not passed over for ever. When
// the budget in all is what holds a newcomer back and its blocks, with its reply, still hold
// less than the largest holder's, that holder's longest running reply gives way (is reset).
// A reply larger than what its blocks may hold goes alone in them, and one larger than the
// whole budget alone in all. Used from the control thread only; the gauges of metrics follow
// it.
class ReplyBudget {
 public:
  ReplyBudget(ShareCaps places, ShareCaps bytes, Metrics& metrics);
  // Per client and in all bytes, no prefix shares and no cap on places in all.
  ReplyBudget(size_t perClient, uint64_t maxBytes, Metrics& metrics)
      : ReplyBudget(ShareCaps{{perClient, 0, 0}, 0}, ShareCaps{{maxBytes, 0, 0}, maxBytes},
                    metrics) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // What one reply holds: its own bytes (the encoded piece), and the record chunks of its
  // session, which replies of the same session share.
  struct Cost {
    uint64_t Own = 0;
    // The session whose records it pins, with the bytes of those records.
    std::optional<uint32_t> Session;
    uint64_t Records = 0;
  };

  // One reply's claim on a place: it waits from construction until granted, then holds the
  // place until destroyed or given way. Destroying a waiting claim leaves the queue.
  class Claim {
   public:
    // onGranted is called when a claim that had to wait is granted (not when granted at
    // once), from whichever call let it in.
    Claim(ReplyBudget& budget, const asio::ip::address& from, Cost cost,
          std::function<void()> onGranted);
    Claim(ReplyBudget& budget, const asio::ip::address& from, uint64_t bytes,
          std::function<void()> onGranted)
        : Claim(budget, from, Cost{bytes, std::nullopt, 0}, std::move(onGranted)) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    bool granted() const { return granted_; }
    // Whether it gave its place to a newcomer: its reply must end.
    bool gaveWay() const { return gaveWay_; }
    // Sets what ends the reply should it give way.
    void onGiveWay(std::function<void()> f) { onGiveWay_ = std::move(f); }
    // Sets the bytes a granted reply holds, once known: its own and its session's records.
    void resize(uint64_t own, uint64_t records);
    void resize(uint64_t bytes) { resize(bytes, cost_.Records); }

   private:
    friend class ReplyBudget;
    ReplyBudget& budget_;
    asio::ip::address client_;
    ClientBlocks blocks_;
    Cost cost_;
    std::function<void()> onGranted_;
    std::function<void()> onGiveWay_;
    bool granted_ = false;
    bool gaveWay_ = false;
    // In its client's Queue while waiting, its Running while granted.
    std::list<Claim*>::iterator place_;
  };

  size_t inProgress() const { return static_cast<size_t>(places_.total()); }
  uint64_t bytes() const { return bytes_.total(); }
  // What the client of a holds.
  uint64_t clientBytes(const asio::ip::address& a) const;

 private:
  struct Client {
    std::list<Claim*> Queue;
    // Granted, the longest running first.
    std::list<Claim*> Running;
    // In waiting_ while Queue is not empty.
    std::list<asio::ip::address>::iterator WaitingPlace;
  };
  struct SessionShare {
    size_t Claims = 0;
    // The largest records any of its claims pins: every other snapshot is a prefix of it.
    uint64_t Charged = 0;
  };
  // What granting c would add to its blocks' bytes.
  uint64_t newBytes(const Claim& c) const;
  // Whether c fits its own blocks' caps (a block holding nothing takes any one reply).
  bool fitsOwnCaps(const Claim& c) const;
  bool fitsInAll(const Claim& c) const;
  // Whether a waiting claim that fits its own blocks' caps waits for room in all.
  bool waitsForRoom() const;
  // Grants c if it fits, having the largest holders give way where the whole is what holds
  // it back. Returns whether it did.
  bool tryGrant(Claim& c);
  void grant(Claim& c, Client& client);
  // Takes a granted claim out of the counts.
  void release(Claim& c, Client& client);
  void giveWay(Claim& c);
  // Grants the waiting claims that now fit, in order.
  void pump();
  void forgetIfIdle(const asio::ip::address& key);

  const ShareCaps placeCaps_, byteCaps_;
  Metrics& metrics_;
  BlockShares places_, bytes_;
  std::unordered_map<asio::ip::address, Client> clients_;
  std::unordered_map<uint32_t, SessionShare> sessions_;
  // Clients with a claim waiting, in the order their first waiting claim came.
  std::list<asio::ip::address> waiting_;
  bool pumping_ = false;
};

// The progress rule: a reply must deliver (have acknowledged by its peer) at least
// minBytes in each window from its start, or it is abandoned.
class ReplyProgress {
 public:
  ReplyProgress(std::chrono::steady_clock::duration window, uint64_t minBytes,
                std::chrono::steady_clock::time_point start)
      : window_(window), minBytes_(minBytes), windowStart_(start) {}

  // Returns false once a whole window has passed in which less than minBytes were
  // delivered; delivered counts every byte delivered since the start.
  bool keepsUp(std::chrono::steady_clock::time_point now, uint64_t delivered);

 private:
  std::chrono::steady_clock::duration window_;
  uint64_t minBytes_;
  std::chrono::steady_clock::time_point windowStart_;
  uint64_t deliveredAtStart_ = 0;
};

// Returns how long a reply of `bytes` may take: as long as it takes at minRate bytes per
// second, and at least floor.
std::chrono::steady_clock::duration replyLifetime(uint64_t bytes, uint64_t minRate,
                                                  std::chrono::steady_clock::duration floor);
