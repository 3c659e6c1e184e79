// Any datagram from any of a few sources, against a registry holding a few sessions.
// The first input byte picks the source; the rest is the datagram.
#include <fcntl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common.hpp"
#include "udpserver/receiver.hpp"
#include "udpserver/sessions.hpp"

namespace {

asio::io_context ctx;
asio::ip::udp::socket* sock;
SocketOutput* output;
DatagramHandler* handler;
int64_t steadyNow = 0;
const char* const kSources[] = {"127.0.0.1", "127.0.0.2", "::ffff:127.0.0.1", "::1"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines would drown the fuzzer's own output.
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  // Echoes and streams go back to this socket's own port on loopback.
  sock = new asio::ip::udp::socket(ctx, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
  std::error_code ec;
  sock->set_option(asio::socket_base::receive_buffer_size(1 << 16), ec);
  // Small sessions of both directions, owned by 127.0.0.1 and by ::1.
  createSession(UPLOAD, 3, 100, 0, asio::ip::make_address("127.0.0.1"));
  createSession(DOWNLOAD, 2, 12, 0, asio::ip::make_address("::1"));
  createSession(DOWNLOAD, 2, 4, 8000000, asio::ip::make_address("127.0.0.1"));
  createSession(DOWNLOAD, 1, 70000, 0, asio::ip::make_address("::1"));
  output = new SocketOutput(sock->native_handle());
  handler = new DatagramHandler(6801, *output);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::ip::udp::endpoint from(asio::ip::make_address(kSources[data[0] % 4]),
                               sock->local_endpoint().port());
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
  handler->handle(&d, 1, steadyNow);
  // Keep the registry small: lists of the fuzzed sessions are bounded by the run's length.
  return 0;
}
