// A keyed hash for the tables a client fills with keys of its choosing (its address, its
// port): with a key drawn at random when the table is made, nobody can compute offline
// which keys share a slot.
#pragma once

#include <cstddef>
#include <cstdint>

struct HashKey {
  uint64_t K0 = 0;
  uint64_t K1 = 0;
};

// Returns a key drawn from the kernel's random source (std::random_device where that fails).
HashKey randomHashKey();

// SipHash-2-4 of the n bytes at data under key.
uint64_t sipHash24(const HashKey& key, const void* data, size_t n);
