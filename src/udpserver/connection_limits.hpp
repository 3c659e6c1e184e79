// The bounds on control connections: the count of those waiting per client, the reply
// budget and the progress a reply must make.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

#include "udpserver/limits.hpp"
#include "udpserver/metrics.hpp"

// The bounds on control connections. The defaults are those of limits.hpp; tests pass
// shorter ones.
struct ControlLimits {
  std::chrono::steady_clock::duration RequestDeadline = CONTROL_REQUEST_DEADLINE;
  std::chrono::steady_clock::duration ReplyStallDeadline = CONTROL_REPLY_STALL_DEADLINE;
  size_t MaxWaitingPerClient = MAX_WAITING_CONNECTIONS_PER_CLIENT;
  uint32_t LogLinesPerSecond = MAX_LOG_LINES_PER_SECOND;
  size_t MaxRepliesPerClient = MAX_REPLIES_PER_CLIENT;
  uint64_t MaxReplyBytes = MAX_REPLY_BYTES;
  uint64_t MinReplyProgressBytes = MIN_REPLY_PROGRESS_BYTES;
  std::chrono::steady_clock::duration ReplyProgressWindow = REPLY_PROGRESS_WINDOW;
};

// The number of connections from each client (clientKey: IPv4-mapped addresses count as
// IPv4, all IPv6 addresses of one /64 as one) that wait for their request. Used from the
// control thread only.
class WaitingConnections {
 public:
  explicit WaitingConnections(size_t perAddressCap) : cap_(perAddressCap) {}

  // Counts one more connection from a and returns true, unless a's count is at the cap.
  bool tryAdd(const asio::ip::address& a);
  // Counts one fewer connection from a, which tryAdd counted.
  void remove(const asio::ip::address& a);
  // Returns the count of a's address (or /64).
  size_t count(const asio::ip::address& a) const;
  // Returns the number of addresses with a connection waiting; a count of 0 is not kept.
  size_t addresses() const { return counts_.size(); }

 private:
  static asio::ip::address key(const asio::ip::address& a);
  size_t cap_;
  std::unordered_map<asio::ip::address, size_t> counts_;
};

// The replies (exports) in progress: at most perClient of one client (clientKey) and, in
// all, as many as hold maxBytes. A request that finds no place waits for one, in order:
// one client's requests in the order they came, and the clients whose next request waits
// only for bytes in the order they began to wait, so that a large reply is not passed over
// for ever. A reply larger than the whole budget goes alone. Used from the control thread
// only; the gauges of metrics follow it.
class ReplyBudget {
 public:
  ReplyBudget(size_t perClient, uint64_t maxBytes, Metrics& metrics)
      : perClient_(perClient), maxBytes_(maxBytes), metrics_(metrics) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // One reply's claim on a place: it waits from construction until granted, then holds the
  // place until destroyed. Destroying a waiting claim leaves the queue.
  class Claim {
   public:
    // onGranted is called when a claim that had to wait is granted (not when granted at
    // once), from whichever call let it in.
    Claim(ReplyBudget& budget, const asio::ip::address& from, uint64_t bytes,
          std::function<void()> onGranted);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    bool granted() const { return granted_; }
    // Sets the bytes a granted reply holds, once known.
    void resize(uint64_t bytes);

   private:
    friend class ReplyBudget;
    ReplyBudget& budget_;
    asio::ip::address client_;
    uint64_t bytes_;
    std::function<void()> onGranted_;
    bool granted_ = false;
    std::list<Claim*>::iterator place_;
  };

  size_t inProgress() const { return inProgress_; }
  uint64_t bytes() const { return bytes_; }

 private:
  struct Client {
    size_t InProgress = 0;
    std::list<Claim*> Queue;
    // In ready_: its first waiting claim waits only for bytes.
    bool Ready = false;
    std::list<asio::ip::address>::iterator ReadyPlace;
  };
  bool fits(uint64_t bytes) const { return inProgress_ == 0 || bytes_ + bytes <= maxBytes_; }
  void grant(Claim& c, Client& client);
  // Puts the client in ready_ when its first claim waits only for bytes.
  void markReady(const asio::ip::address& key, Client& client);
  // Grants the claims that ready_ lets in, in order.
  void pump();
  void forgetIfIdle(const asio::ip::address& key);

  size_t perClient_;
  uint64_t maxBytes_;
  Metrics& metrics_;
  size_t inProgress_ = 0;
  uint64_t bytes_ = 0;
  std::unordered_map<asio::ip::address, Client> clients_;
  std::list<asio::ip::address> ready_;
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
