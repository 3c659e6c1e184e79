// Any datagram from any of a few sources, against a registry holding a few sessions.
// The first input byte picks the source; the rest is the datagram.
#include <fcntl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/clock.hpp"
#include "udpserver/receiver.hpp"
#include "udpserver/sessions.hpp"

namespace {

// The receive loop's parts, over a socket of the target's own. Log lines would drown the
// fuzzer's own output: they go to /dev/null.
struct Target {
  asio::io_context ctx;
  asio::ip::udp::socket sock{ctx, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0)};
  Log log{open("/dev/null", O_WRONLY | O_CLOEXEC)};
  Metrics metrics;
  SessionRegistry registry{metrics, log};
  StreamCaps caps;
  Pacer pacer{metrics, log};
  DownloadStarter starter{registry, caps, pacer, metrics, log};
  SocketOutput output{sock.native_handle(), starter, pacer};
  DatagramHandler handler{6801, output, registry, metrics, log};
};

Target* target;
int64_t steadyNow = 0;
const char* const kSources[] = {"127.0.0.1", "127.0.0.2", "::ffff:127.0.0.1", "::1"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Never destroyed: the pacer's thread sends until the fuzzer exits.
  target = new Target;
  // Echoes and streams go back to this socket's own port on loopback.
  std::error_code ec;
  target->sock.set_option(asio::socket_base::receive_buffer_size(1 << 16), ec);
  // Small sessions of both directions, owned by 127.0.0.1 and by ::1.
  SessionRegistry& r = target->registry;
  const auto v4 = asio::ip::make_address("127.0.0.1"), v6 = asio::ip::make_address("::1");
  (void)r.createSession(MessageType::Upload, 3, 100, 0, v4, nowNanos());
  (void)r.createSession(MessageType::Download, 2, 12, 0, v6, nowNanos());
  (void)r.createSession(MessageType::Download, 2, 4, 8000000, v4, nowNanos());
  (void)r.createSession(MessageType::Download, 1, 70000, 0, v6, nowNanos());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::ip::udp::endpoint from(asio::ip::make_address(kSources[data[0] % 4]),
                               target->sock.local_endpoint().port());
  ++data;
  --size;
  // As the receive loop does: a 1500-byte buffer, zero beyond the datagram's end.
  unsigned char buf[RECEIVE_BUFFER_SIZE];
  size_t n = size < sizeof buf ? size : sizeof buf;
  std::memcpy(buf, data, n);
  if (n < 12) std::memset(buf + n, 0, 12 - n);
  Datagram d{buf, n, &from, nowNanos()};
  // Each input a millisecond later, so that the per-second budgets come round.
  steadyNow += 1'000'000;
  target->handler.handle(&d, 1, steadyNow);
  // Keep the registry small: lists of the fuzzed sessions are bounded by the run's length.
  return 0;
}
