// Caps on the download streams running at once (per session, per client, per prefix, in all)
// and the sums of their egress and of their datagrams per second (per client, per prefix, in
// all).
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "udpserver/address.hpp"
#include "udpserver/block_shares.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/thread_annotations.hpp"

// Which bound kept a stream from starting. Prefix is a client's IPv4 /24 or IPv6 /56, Party
// its IPv6 /48 (an IPv4 client's party is its /24, reported as Prefix).
enum class CapReached {
  None,
  Session,
  Client,
  Server,
  ClientEgress,
  ServerEgress,
  Prefix,
  Party,
  PrefixEgress,
  PartyEgress,
  ClientDatagrams,
  PrefixDatagrams,
  PartyDatagrams,
  ServerDatagrams,
};

// What a stream asks for, as the caps see it and as a line names it.
struct StreamRequest {
  uint32_t SessionId = 0;
  asio::ip::udp::endpoint To;
  uint32_t Count = 0;
  uint32_t Size = 0;
  // Its egress in bit/s with the headers counted (streamEgress).
  uint64_t Egress = 0;
  // Its datagrams per second (streamDatagrams).
  uint64_t Datagrams = 0;
};

// The streams a take ended to make room for the new one, and the full bound they gave way
// to: CapReached::Server (every slot taken), CapReached::ServerEgress or
// CapReached::ServerDatagrams (a sum in all).
struct Eviction {
  CapReached Bound = CapReached::None;
  std::vector<StreamRequest> Streams;
};

// A stream's hold on its place: shared by the caps and the stream's slot, so that the caps
// can end the stream (Ended) and the slot then gives nothing back.
struct StreamHold {
  StreamRequest Request;
  ClientBlocks Blocks;
  std::atomic<bool> Ended{false};
};

class StreamCaps;

// A running stream's place under the caps; gives it back when destroyed.
class StreamSlot {
 public:
  StreamSlot() = default;
  ~StreamSlot() { release(); }
  StreamSlot(StreamSlot&& o) noexcept { *this = std::move(o); }
  StreamSlot& operator=(StreamSlot&& o) noexcept;
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  // Whether the caps ended the stream to give its place to another client's: it must send
  // nothing more. Its place is already given back.
  bool ended() const { return hold_ && hold_->Ended.load(std::memory_order_acquire); }

 private:
  friend class StreamCaps;
  void release();

  StreamCaps* caps_ = nullptr;
  std::shared_ptr<StreamHold> hold_;
};

// The bounds the caps keep; a sum of 0 is none. The caps per prefix and per /48 follow from
// those per client and in all (shareCaps; a sum with none per client has none per prefix).
struct StreamBudget {
  uint32_t PerSession = MAX_STREAMS_PER_SESSION;
  uint32_t PerClient = MAX_STREAMS_PER_CLIENT;
  uint32_t InAll = MAX_STREAMS;
  uint64_t ClientEgress = 0;
  uint64_t ServerEgress = 0;
  uint64_t ClientDatagrams = 0;
  uint64_t ServerDatagrams = 0;
};

// Returns the budget of a server with this bandwidth limit and egress limit (both bit/s, 0
// for none): a client's streams may add up to CLIENT_EGRESS_LIMIT_FACTOR times the limit,
// and MAX_STREAM_DATAGRAMS_PER_CLIENT_PER_SECOND datagrams a second (none under no limit);
// all streams MAX_STREAM_DATAGRAMS_PER_SECOND.
StreamBudget streamBudget(uint64_t bandwidthLimit, uint64_t egressLimit);

// Returns a stream's egress in bit/s, its datagrams' headers counted, rounded up; for an
// unpaced stream (pause 0) the whole of `unpaced`.
uint64_t streamEgress(uint32_t size, int64_t pause, uint64_t unpaced);

// Returns a stream's datagrams per second, rounded up; for an unpaced stream (pause 0) the
// whole of `unpaced`.
uint64_t streamDatagrams(int64_t pause, uint64_t unpaced);

// Counts the streams that hold a slot by session, and by client, prefix and /48 (clientBlocks),
// and sums their egress and datagrams likewise (BlockShares). Thread-safe: slots are taken on
// the receiver's thread and given back on the pacer's. Keeps the StreamsRunning and
// StreamEgress gauges when given metrics.
class StreamCaps {
 public:
  explicit StreamCaps(StreamBudget budget = {}, Metrics* metrics = nullptr);
  StreamCaps(const StreamCaps&) = delete;
  StreamCaps& operator=(const StreamCaps&) = delete;

  // Fills slot with a place for the stream r unless that would pass a cap or a sum; returns
  // the bound that refused it, or CapReached::None. The full bounds in all make room by
  // ending streams (their slots report ended()), whose requests are then stored in *evicted;
  // the client that gives way is BlockShares::giver's (the largest holder, party, prefix and
  // client in turn, the one holding longest among equals):
  // - all places taken: when r's blocks hold fewer streams than the largest holder's, the
  //   giver's newest stream;
  // - a sum in all reached (egress, datagrams): when r's blocks, r counted, hold less than
  //   the largest holder's, the giver's newest streams, as few as let r fit.
  // The caps and sums of a client, prefix or /48 only refuse, and nothing is ended while
  // InAll ended streams still wait for the pacer to drop them.
  CapReached take(const StreamRequest& r, StreamSlot& slot, Eviction* evicted = nullptr)
      EXCLUDES(mutex_);
  // The bound's value, for the log line.
  uint64_t limit(CapReached which) const;
  // The egress and datagram rate an unpaced stream counts: the whole server-wide sums.
  uint64_t unpacedEgress() const { return budget_.ServerEgress; }
  uint64_t unpacedDatagrams() const { return budget_.ServerDatagrams; }
  // Streams holding a slot now, and the sums of their egress and datagrams per second.
  uint32_t running() const EXCLUDES(mutex_);
  uint64_t egress() const EXCLUDES(mutex_);
  uint64_t datagrams() const EXCLUDES(mutex_);

 private:
  friend class StreamSlot;
  using Holds = std::vector<std::shared_ptr<StreamHold>>;
  void give(const std::shared_ptr<StreamHold>& hold) EXCLUDES(mutex_);
  void drop(const std::shared_ptr<StreamHold>& hold) REQUIRES(mutex_);
  // Adds to victims the newest streams of the client that gives way under one sum in all
  // (shares, the amount `field` of each stream, `bound`), skipping those already there, as
  // few as let r fit with all victims gone; returns false, adding none, where that is not to
  // be done.
  bool sumVictims(const BlockShares& shares, uint64_t StreamRequest::*field, uint64_t bound,
                  const StreamRequest& r, const ClientBlocks& blocks, Holds& victims) const
      REQUIRES(mutex_);

  const StreamBudget budget_;
  const ShareCaps slotCaps_, egressCaps_, datagramCaps_;
  Metrics* const metrics_;
  mutable Mutex mutex_;
  std::unordered_map<uint32_t, uint32_t> bySession_ GUARDED_BY(mutex_);
  // Each client's streams in the order they took their places: the newest last. Ordered, so
  // that clients cannot choose addresses that collide in a hash.
  std::map<AddressBlock, Holds> byClient_ GUARDED_BY(mutex_);
  // What each client, prefix and /48 holds of the slots, the egress and the datagrams.
  BlockShares slots_ GUARDED_BY(mutex_);
  BlockShares egress_ GUARDED_BY(mutex_);
  BlockShares datagrams_ GUARDED_BY(mutex_);
  // Streams ended for another client's whose slots the pacer has not yet dropped: at most
  // InAll, so that clients passing places back and forth cannot pile up ended streams.
  uint32_t ended_ GUARDED_BY(mutex_) = 0;
};
