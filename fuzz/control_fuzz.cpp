// Any byte sequence as one control connection's input, through the code the server runs
// once the type code is read. The first input byte picks the peer.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "udpserver/control.hpp"
#include "udpserver/sessions.hpp"

namespace {
const char* const kPeers[] = {"127.0.0.1", "127.0.0.2", "::ffff:127.0.0.1", "::1"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  // A session with records to export, owned by 127.0.0.1.
  uint32_t id = createSession(UPLOAD, 3, 100, 0, asio::ip::make_address("127.0.0.1"));
  for (int i = 0; i < 100; ++i) {
    appendPacket(id, asio::ip::make_address("127.0.0.1"), Packet{i, 100, nowNanos()});
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  asio::ip::tcp::endpoint peer(asio::ip::make_address(kPeers[data[0] % 4]), 40000);
  uint32_t type = getU32(data + 1);
  std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);
  // The connection reads no more than the request's own length.
  std::string_view body = rest.substr(0, requestBodyLength(type));
  ControlReply reply = answerRequest(type, body, peer);
  // Every reply is one of the protocol's: nothing, a 4-byte version, or a typed header.
  size_t h = reply.Header.size();
  if (h != 0 && h != 4 && h != 8 && h != 12) __builtin_trap();
  // Keep the table small: the sessions the fuzzer opens are dropped again.
  if (sessions.size() > 1000) {
    std::lock_guard lock(sessionsMutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      it = it->first == 0 ? std::next(it) : sessions.erase(it);
    }
  }
  return 0;
}
