#include "udpserver/block_shares.hpp"

#include <algorithm>

ShareCaps shareCaps(uint64_t perClient, uint64_t inAll) {
  ShareCaps caps;
  caps.InAll = inAll;
  caps.PerBlock[static_cast<size_t>(BlockLevel::Client)] = perClient;
  if (inAll != 0) {
    caps.PerBlock[static_cast<size_t>(BlockLevel::Prefix)] =
        std::max(perClient, inAll / PREFIX_SHARE_DIVISOR);
    caps.PerBlock[static_cast<size_t>(BlockLevel::Party)] =
        std::max(perClient, inAll / PARTY_SHARE_DIVISOR);
  }
  return caps;
}

const BlockShares::Node* BlockShares::find(BlockLevel level, const AddressBlock& b) const {
  const auto& nodes = nodes_[static_cast<size_t>(level)];
  auto it = nodes.find(b);
  return it == nodes.end() ? nullptr : &it->second;
}

uint64_t BlockShares::held(const AddressBlock& b, BlockLevel level) const {
  const Node* n = find(level, b);
  return n ? n->Held : 0;
}

std::optional<BlockLevel> BlockShares::overCap(const ClientBlocks& blocks, uint64_t amount) const {
  for (size_t level = 0; level < BLOCK_LEVELS; ++level) {
    const uint64_t cap = caps_.PerBlock[level];
    const uint64_t mine = held(blocks[level], static_cast<BlockLevel>(level));
    if (cap != 0 && (amount > cap || mine > cap - amount)) return static_cast<BlockLevel>(level);
  }
  return std::nullopt;
}

bool BlockShares::full(uint64_t amount) const {
  return caps_.InAll != 0 && (amount > caps_.InAll || total_ > caps_.InAll - amount);
}

std::set<BlockShares::Rank>& BlockShares::ranks(const ClientBlocks& blocks, size_t level) {
  if (level + 1 == BLOCK_LEVELS) return parties_;
  return nodes_[level + 1].at(blocks[level + 1]).Children;
}

void BlockShares::add(const ClientBlocks& blocks, uint64_t amount) {
  // Nothing held is no holding: a node of 0 would outlive its holders (remove stops at the
  // first level it finds none) and rank among the holders.
  if (amount == 0) return;
  // From the party down, so that each block's parent is there to rank it.
  for (size_t level = BLOCK_LEVELS; level-- > 0;) {
    Node& node = nodes_[level][blocks[level]];
    std::set<Rank>& parent = ranks(blocks, level);
    if (node.Held == 0) {
      node.Since = ++clock_;
    } else {
      parent.erase({node.Held, -node.Since, blocks[level]});
    }
    node.Held += amount;
    parent.insert({node.Held, -node.Since, blocks[level]});
  }
  total_ += amount;
}

void BlockShares::remove(const ClientBlocks& blocks, uint64_t amount) {
  if (amount == 0) return;
  // From the client up, so that a parent leaves only once its children have.
  for (size_t level = 0; level < BLOCK_LEVELS; ++level) {
    auto it = nodes_[level].find(blocks[level]);
    if (it == nodes_[level].end()) return;
    Node& node = it->second;
    std::set<Rank>& parent = ranks(blocks, level);
    parent.erase({node.Held, -node.Since, blocks[level]});
    node.Held -= std::min(node.Held, amount);
    if (node.Held == 0) {
      nodes_[level].erase(it);
    } else {
      parent.insert({node.Held, -node.Since, blocks[level]});
    }
  }
  total_ -= std::min(total_, amount);
}

std::optional<AddressBlock> BlockShares::giver(const ClientBlocks& blocks, uint64_t amount,
                                               bool countNew) const {
  const std::set<Rank>* among = &parties_;
  for (size_t level = BLOCK_LEVELS; level-- > 0;) {
    if (among->empty()) return std::nullopt;
    const auto& [most, since, largest] = *among->rbegin();
    const uint64_t mine = held(blocks[level], static_cast<BlockLevel>(level));
    const bool less = countNew ? amount < most && mine < most - amount : mine < most;
    if (less) {
      // Down the largest block, by its largest (then oldest) child, to a client.
      AddressBlock block = largest;
      for (size_t l = level; l > 0; --l) {
        block = std::get<2>(*find(static_cast<BlockLevel>(l), block)->Children.rbegin());
      }
      return block;
    }
    // The newcomer's block holds as much as any here: fairness is settled inside it.
    if (level == 0) return std::nullopt;
    const Node* own = find(static_cast<BlockLevel>(level), blocks[level]);
    if (own == nullptr) return std::nullopt;
    among = &own->Children;
  }
  return std::nullopt;
}
