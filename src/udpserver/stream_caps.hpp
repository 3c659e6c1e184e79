// Caps on the download streams running at once (per session, per client, in all) and the
// sums of their egress (per client, in all).
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "udpserver/limits.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/thread_annotations.hpp"

// Which bound kept a stream from starting.
enum class CapReached { None, Session, Client, Server, ClientEgress, ServerEgress };

// What a stream asks for, as the caps see it and as a line names it.
struct StreamRequest {
  uint32_t SessionId = 0;
  asio::ip::udp::endpoint To;
  uint32_t Count = 0;
  uint32_t Size = 0;
  // Its egress in bit/s with the headers counted (streamEgress).
  uint64_t Egress = 0;
};

// The streams a take ended to make room for the new one, and the full bound they gave way
// to: CapReached::Server (every slot taken) or CapReached::ServerEgress (the sum in all).
struct Eviction {
  CapReached Bound = CapReached::None;
  std::vector<StreamRequest> Streams;
};

// A stream's hold on its place: shared by the caps and the stream's slot, so that the caps
// can end the stream (Ended) and the slot then gives nothing back.
struct StreamHold {
  StreamRequest Request;
  asio::ip::address Client;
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

// The bounds the caps keep; an egress sum of 0 is none.
struct StreamBudget {
  uint32_t PerSession = MAX_STREAMS_PER_SESSION;
  uint32_t PerClient = MAX_STREAMS_PER_CLIENT;
  uint32_t InAll = MAX_STREAMS;
  uint64_t ClientEgress = 0;
  uint64_t ServerEgress = 0;
};

// Returns the budget of a server with this bandwidth limit and egress limit (both bit/s, 0
// for none): a client's streams may add up to CLIENT_EGRESS_LIMIT_FACTOR times the limit.
StreamBudget streamBudget(uint64_t bandwidthLimit, uint64_t egressLimit);

// Returns a stream's egress in bit/s, its datagrams' headers counted, rounded up; for an
// unpaced stream (pause 0) the whole of `unpaced`.
uint64_t streamEgress(uint32_t size, int64_t pause, uint64_t unpaced);

// Counts the streams that hold a slot by session and by client (clientKey), and sums their
// egress. Thread-safe: slots are taken on the receiver's thread and given back on the
// pacer's. Keeps the StreamsRunning and StreamEgress gauges when given metrics.
class StreamCaps {
 public:
  explicit StreamCaps(StreamBudget budget = {}, Metrics* metrics = nullptr)
      : budget_(budget), metrics_(metrics) {}
  StreamCaps(const StreamCaps&) = delete;
  StreamCaps& operator=(const StreamCaps&) = delete;

  // Fills slot with a place for the stream r unless that would pass a cap or a sum; returns
  // the bound that refused it, or CapReached::None. Two full bounds make room by ending
  // streams (their slots report ended()), whose requests are then stored in *evicted:
  // - all places taken: when r's client holds fewer streams than the client holding the
  //   most, that client's newest stream;
  // - the sum in all reached: when r's client, r counted, holds less egress than the client
  //   holding the most, that client's newest streams, as few as let r fit.
  // A client's own caps and sum only refuse, and nothing is ended while InAll ended streams
  // still wait for the pacer to drop them.
  CapReached take(const StreamRequest& r, StreamSlot& slot, Eviction* evicted = nullptr)
      EXCLUDES(mutex_);
  // The bound's value, for the log line.
  uint64_t limit(CapReached which) const;
  // The egress an unpaced stream counts: the whole server-wide sum.
  uint64_t unpacedEgress() const { return budget_.ServerEgress; }
  // Streams holding a slot now, and the sum of their egress.
  uint32_t running() const EXCLUDES(mutex_);
  uint64_t egress() const EXCLUDES(mutex_);

 private:
  friend class StreamSlot;
  struct Client {
    // Its streams in the order they took their places: the newest last.
    std::vector<std::shared_ptr<StreamHold>> Streams;
    uint64_t Egress = 0;
  };
  void give(const std::shared_ptr<StreamHold>& hold) EXCLUDES(mutex_);
  void drop(const std::shared_ptr<StreamHold>& hold) REQUIRES(mutex_);
  // Adds to victims the newest streams of the client holding the most egress, as few as let
  // r fit under the sum in all; returns false, adding none, where that is not to be done.
  bool egressVictims(const StreamRequest& r, uint64_t mine,
                     std::vector<std::shared_ptr<StreamHold>>& victims) const REQUIRES(mutex_);

  const StreamBudget budget_;
  Metrics* const metrics_;
  mutable Mutex mutex_;
  std::unordered_map<uint32_t, uint32_t> bySession_ GUARDED_BY(mutex_);
  std::map<asio::ip::address, Client> byClient_ GUARDED_BY(mutex_);
  // (streams held, client) of every client holding one: the largest holder last.
  std::set<std::pair<size_t, asio::ip::address>> holders_ GUARDED_BY(mutex_);
  // (egress held, client) of the same clients: the largest holder last.
  std::set<std::pair<uint64_t, asio::ip::address>> egressHolders_ GUARDED_BY(mutex_);
  uint32_t all_ GUARDED_BY(mutex_) = 0;
  // Streams ended for another client's whose slots the pacer has not yet dropped: at most
  // InAll, so that clients passing places back and forth cannot pile up ended streams.
  uint32_t ended_ GUARDED_BY(mutex_) = 0;
  uint64_t egress_ GUARDED_BY(mutex_) = 0;
};
