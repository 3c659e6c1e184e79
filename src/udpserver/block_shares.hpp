// What each client, and each prefix its party holds, has of one budget in all; the caps per
// block; and who gives way to a newcomer when the budget in all is full.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "udpserver/address.hpp"
#include "udpserver/limits.hpp"

// The caps of one budget per block level (BlockLevel order) and in all; 0 is none.
struct ShareCaps {
  std::array<uint64_t, BLOCK_LEVELS> PerBlock{};
  uint64_t InAll = 0;
};

// Returns the caps of a budget with these bounds per client and in all (0: none): a prefix
// (IPv4 /24, IPv6 /56) may hold 1/PREFIX_SHARE_DIVISOR of the whole, a party's assignment
// (IPv6 /48) 1/PARTY_SHARE_DIVISOR, and either at least what one client may.
ShareCaps shareCaps(uint64_t perClient, uint64_t inAll);

// Counts, for one budget, what is held per client, per prefix and per party, and in all.
// Not thread-safe: its owner locks.
//
// Who gives way (giver): when the budget in all is full, a newcomer gets its share from the
// largest holder, never from one holding less, by going down the levels: among the parties,
// a newcomer whose party holds less than the largest party takes from that party; one whose
// party is among the largest takes from inside its own party; then likewise among the
// prefixes of that party and the clients of that prefix. The giver is the largest client so
// reached, unless the newcomer's own block holds as much at the level where they part (a
// tie ends nothing). Among equal holders, the block that has held its share longest (since
// its holding last rose from 0) gives way: an order an attacker cannot pick by its address.
class BlockShares {
 public:
  explicit BlockShares(ShareCaps caps) : caps_(caps) {}

  // Returns the first level, from the client up, whose cap `amount` more held by blocks
  // would pass; nullopt when none.
  std::optional<BlockLevel> overCap(const ClientBlocks& blocks, uint64_t amount) const;
  // Whether `amount` more would pass the bound in all.
  bool full(uint64_t amount) const;
  // The client block that gives way to a newcomer of blocks asking for `amount`, or nullopt
  // where none does. With countNew, the newcomer's holding counts the amount (so that two
  // clients of unequal amounts cannot take a place from each other in turn for ever); else
  // holding less before it is enough (unit places: one fewer is still not more).
  std::optional<AddressBlock> giver(const ClientBlocks& blocks, uint64_t amount,
                                    bool countNew) const;
  // Counts `amount` more (less) held by blocks; an amount of 0 changes nothing.
  void add(const ClientBlocks& blocks, uint64_t amount);
  void remove(const ClientBlocks& blocks, uint64_t amount);

  uint64_t held(const AddressBlock& b, BlockLevel level) const;
  uint64_t total() const { return total_; }
  // Blocks holding something at this level.
  size_t holders(BlockLevel level) const { return nodes_[static_cast<size_t>(level)].size(); }

 private:
  // (held, -since, block): the largest holder, and among equals the oldest, sorts last.
  using Rank = std::tuple<uint64_t, int64_t, AddressBlock>;
  struct Node {
    uint64_t Held = 0;
    int64_t Since = 0;
    // Its blocks one level down, ranked.
    std::set<Rank> Children;
  };
  const Node* find(BlockLevel level, const AddressBlock& b) const;
  std::set<Rank>& ranks(const ClientBlocks& blocks, size_t level);

  const ShareCaps caps_;
  std::array<std::unordered_map<AddressBlock, Node>, BLOCK_LEVELS> nodes_;
  // The parties, ranked.
  std::set<Rank> parties_;
  uint64_t total_ = 0;
  // Orders the moments holdings begin.
  int64_t clock_ = 0;
};
