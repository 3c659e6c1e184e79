// Builders for the control requests and the measurement datagrams, byte for byte as the
// server reads them; for clients, tests and benchmarks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/codec.hpp"
#include "protocol/messages.hpp"

// Returns the UPLOAD or DOWNLOAD request for count datagrams of size bytes at rate bit/s.
inline std::array<unsigned char, 16> sessionRequest(MessageType type, uint32_t count, uint32_t size,
                                                    uint32_t rate) {
  std::array<unsigned char, 16> r;
  putU32(r.data(), code(type));
  putU32(r.data() + 4, count);
  putU32(r.data() + 8, size);
  putU32(r.data() + 12, rate);
  return r;
}

// Returns the EXPORT request for a session's records.
inline std::array<unsigned char, 8> exportRequest(uint32_t sessionId) {
  std::array<unsigned char, 8> r;
  putU32(r.data(), code(MessageType::Export));
  putU32(r.data() + 4, sessionId);
  return r;
}

// Returns the VERSION request.
inline std::array<unsigned char, 4> versionRequest() {
  std::array<unsigned char, 4> r;
  putU32(r.data(), code(MessageType::Version));
  return r;
}

// Writes the datagram header (type code, session ID) at p.
inline void putDatagramHeader(void* p, MessageType type, uint32_t sessionId) {
  auto* b = static_cast<unsigned char*>(p);
  putU32(b, code(type));
  putU32(b + 4, sessionId);
}
