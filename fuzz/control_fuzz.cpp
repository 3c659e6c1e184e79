// Any byte sequence as one control connection's input, through the code the server runs
// once the type code is read. The first input byte picks the peer.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "protocol/clock.hpp"
#include "protocol/codec.hpp"
#include "udpserver/control.hpp"
#include "udpserver/sessions.hpp"

namespace {

const char* const kPeers[] = {"127.0.0.1", "127.0.0.2", "::ffff:127.0.0.1", "::1"};

// What the answers use, built afresh when the registry has grown large. Log lines would
// drown the fuzzer's own output: they go to /dev/null.
struct Target {
  Target() {
    // A session with records to export, owned by 127.0.0.1.
    const auto owner = asio::ip::make_address("127.0.0.1");
    uint32_t id = *registry.createSession(MessageType::Upload, 3, 100, 0, owner, nowNanos());
    for (int i = 0; i < 100; ++i) registry.appendPacket(id, owner, Packet{i, 100, nowNanos()});
  }
  Log log{open("/dev/null", O_WRONLY | O_CLOEXEC)};
  Metrics metrics;
  SessionRegistry registry{metrics, log};
  LineBudget capLines{MAX_LOG_LINES_PER_SECOND};
  ControlContext context{registry, metrics, log, 1000000000, capLines};
};

std::unique_ptr<Target> target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  target = std::make_unique<Target>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  asio::ip::tcp::endpoint peer(asio::ip::make_address(kPeers[data[0] % 4]), 40000);
  uint32_t type = getU32(data + 1);
  std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);
  // The connection reads no more than the request's own length.
  std::string_view body = rest.substr(0, requestBodyLength(type));
  ControlReply reply = answerRequest(type, body, peer, target->context);
  // Every reply is one of the protocol's: nothing, a 4-byte version, or a typed header.
  size_t h = reply.Header.size();
  if (h != 0 && h != 4 && h != 8 && h != 12) __builtin_trap();
  // Keep the table small: the sessions the fuzzer opens are dropped with their registry.
  if (target->registry.registryCounts().Sessions > 1000) target = std::make_unique<Target>();
  return 0;
}
