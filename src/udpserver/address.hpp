// Local addresses of the two sockets, and the text of socket addresses in log lines.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "udpserver/result.hpp"

// Returns host, ":" and port in decimal (a minus sign for a negative port).
std::string joinHostPort(std::string_view host, int64_t port);

// Where a socket binds.
struct ListenAddress {
  asio::ip::address Address;
  uint16_t Port = 0;
  // An IPv6 socket on the unspecified address that also accepts IPv4 peers.
  bool DualStack = false;
};

// Resolves a host:port text for a socket of the given kind (tcp or udp) by the server's
// rules: an empty host, 0.0.0.0 and [::] bind all local addresses (dual stack where the
// system carries IPv4 on IPv6); numeric addresses are used without look-up; a host name
// takes its first IPv4 address, a bracketed one its first non-IPv4 address.
Result<ListenAddress> resolveListenAddress(std::string_view hostPort, bool tcp);

// Picks from a name's addresses, in the resolver's order, the first IPv4 one (or, when
// preferNonV4, the first one that is not IPv4), else the first one; IPv4-mapped addresses
// count as IPv4 and come back unmapped. addresses must not be empty.
asio::ip::address pickAddress(const std::vector<asio::ip::address>& addresses, bool preferNonV4);

// Returns a with an IPv4-mapped IPv6 address turned into its IPv4 address.
asio::ip::address unmapped(const asio::ip::address& a);

// Returns the key by which the per-client bounds count a: its IPv4 address (also when
// IPv4-mapped), or for IPv6 its /64 with the interface part zero, since one host may hold a
// whole /64.
asio::ip::address clientKey(const asio::ip::address& a);

// A block of addresses that the bounds count together: a client (an IPv4 address, an IPv6
// /64) or a prefix that holds clients of one party (an IPv4 /24; an IPv6 /56 or /48: one
// subscriber's assignment). Base has the bits past Length zero.
struct AddressBlock {
  asio::ip::address Base;
  uint8_t Length = 0;
  bool operator==(const AddressBlock&) const = default;
  bool operator<(const AddressBlock& o) const {
    return Length != o.Length ? Length < o.Length : Base < o.Base;
  }
};

// Where a block stands among a client's blocks: the client itself, a prefix of one party's
// neighbours (IPv4 /24, IPv6 /56), one party's largest assignment (IPv4 /24 again, IPv6 /48).
enum class BlockLevel : size_t { Client = 0, Prefix = 1, Party = 2 };
inline constexpr size_t BLOCK_LEVELS = 3;

// The blocks a's client belongs to, indexed by BlockLevel: for IPv4 (also IPv4-mapped) the
// address, its /24 and its /24 again (one level fewer, so IPv4 and IPv6 prefixes count
// alike); for IPv6 its /64, /56 and /48.
using ClientBlocks = std::array<AddressBlock, BLOCK_LEVELS>;
ClientBlocks clientBlocks(const asio::ip::address& a);

// Returns the log text of a socket address: a.b.c.d:port for IPv4 (also when IPv4-mapped),
// [v6%zone]:port for IPv6 in RFC 5952 form.
std::string addressText(const asio::ip::address& a, uint16_t port);

template <typename Endpoint>
std::string addressText(const Endpoint& ep) {
  return addressText(ep.address(), ep.port());
}

template <>
struct std::hash<AddressBlock> {
  size_t operator()(const AddressBlock& b) const noexcept {
    return std::hash<asio::ip::address>()(b.Base) * 31 + b.Length;
  }
};
