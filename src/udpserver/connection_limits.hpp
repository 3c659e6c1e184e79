// The bounds on control connections, and the count of those waiting per address.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "udpserver/limits.hpp"

// The bounds on control connections. The defaults are those of limits.hpp; tests pass
// shorter ones.
struct ControlLimits {
  std::chrono::steady_clock::duration RequestDeadline = CONTROL_REQUEST_DEADLINE;
  std::chrono::steady_clock::duration ReplyStallDeadline = CONTROL_REPLY_STALL_DEADLINE;
  size_t MaxWaitingPerAddress = MAX_WAITING_CONNECTIONS_PER_ADDRESS;
  uint32_t LogLinesPerSecond = MAX_LOG_LINES_PER_SECOND;
};

// The number of connections from each address that wait for their request. IPv4-mapped
// addresses count as IPv4, and all IPv6 addresses of one /64 as one, since one host may
// hold a whole /64. Used from the control thread only.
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
