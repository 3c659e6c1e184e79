#include "udpserver/keyed_hash.hpp"

#include <sys/random.h>

#include <cstring>
#include <random>

HashKey randomHashKey() {
  HashKey key;
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) return key;
  std::random_device device;
  key.K0 = uint64_t{device()} << 32 | device();
  key.K1 = uint64_t{device()} << 32 | device();
  return key;
}

// Written here because neither the standard library nor the libraries the server builds
// with offer a keyed hash; this is the reference algorithm, checked against its test vector.
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// The 8 bytes at p as a little-endian word.
inline uint64_t word(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= uint64_t{p[i]} << (8 * i);
  return m;
}

}  // namespace

uint64_t sipHash24(const HashKey& key, const void* data, size_t n) {
  SipState s{key.K0 ^ 0x736f6d6570736575ULL, key.K1 ^ 0x646f72616e646f6dULL,
             key.K0 ^ 0x6c7967656e657261ULL, key.K1 ^ 0x7465646279746573ULL};
  const auto* p = static_cast<const unsigned char*>(data);
  size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) s.absorb(word(p + i, 8));
  s.absorb(word(p + full, n % 8) | uint64_t{n & 0xff} << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
