// Caps on the download streams running at once: per session, per owner address, in all.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "udpserver/limits.hpp"

// Which cap kept a stream from starting.
enum class CapReached { None, Session, Address, Server };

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

 private:
  friend class StreamCaps;
  void release();

  StreamCaps* caps_ = nullptr;
  uint32_t sessionId_ = 0;
  asio::ip::address owner_;
};

// Counts the streams that hold a slot, by session and by owner address. Thread-safe: slots
// are taken on the receiver's thread and given back on the pacer's.
class StreamCaps {
 public:
  StreamCaps(uint32_t perSession = MAX_STREAMS_PER_SESSION,
             uint32_t perAddress = MAX_STREAMS_PER_ADDRESS, uint32_t inAll = MAX_STREAMS)
      : perSession_(perSession), perAddress_(perAddress), inAll_(inAll) {}
  StreamCaps(const StreamCaps&) = delete;
  StreamCaps& operator=(const StreamCaps&) = delete;

  // Fills slot with a place for one more stream of session sessionId owned by owner, unless
  // that would pass a cap; returns the cap that refused it, or CapReached::None.
  CapReached take(uint32_t sessionId, const asio::ip::address& owner, StreamSlot& slot);
  // The cap's value, for the log line.
  uint32_t limit(CapReached which) const;
  // Streams holding a slot now.
  uint32_t running() const;

 private:
  friend class StreamSlot;
  void give(uint32_t sessionId, const asio::ip::address& owner);

  const uint32_t perSession_, perAddress_, inAll_;
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, uint32_t> bySession_;
  std::map<asio::ip::address, uint32_t> byAddress_;
  uint32_t all_ = 0;
};
