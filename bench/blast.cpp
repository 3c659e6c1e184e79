// The client's own paced sender without a session, for measuring receivers that have no
// control channel (the bare receive loop), or for filling a session opened elsewhere.
//   blast HOST PORT RATE SIZE SECONDS [SESSION [SENDTIMES]]   sends DATA datagrams of SIZE
//   bytes at RATE bit/s (0: full speed) for SECONDS, on the same schedule as an upload, for
//   session SESSION (default 0), and prints {"sent":N}. With SENDTIMES, writes
//   "packet_id,send_ns" there for each datagram (wall clock, ns since the Unix epoch).
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/protocol.hpp"
#include "udpclient/measure.hpp"
#include "udpclient/protocol.hpp"
#include "udpclient/units.hpp"

int main(int argc, char** argv) {
  if (argc < 6 || argc > 8) {
    std::fprintf(stderr, "usage: blast HOST PORT RATE SIZE SECONDS [SESSION [SENDTIMES]]\n");
    return 2;
  }
  auto rate = parseRate(argv[3]);
  uint32_t size = static_cast<uint32_t>(std::atoi(argv[4]));
  double seconds = std::atof(argv[5]);
  uint32_t session = argc > 6 ? static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)) : 0;
  if (!rate || *rate > UINT32_MAX || size < 12 || !(seconds > 0)) {
    std::fprintf(stderr, "blast: bad rate, size or duration\n");
    return 2;
  }
  ServerAddress server;
  server.UdpPort = static_cast<uint16_t>(std::atoi(argv[2]));
  Status st = resolveServer(argv[1], server);
  asio::io_context ctx;
  asio::ip::udp::socket sock(ctx);
  if (st.ok()) st = openMeasurementSocket(server, sock);
  if (!st.ok()) {
    std::fprintf(stderr, "blast: %s\n", st.Text.c_str());
    return 1;
  }
  auto pause = static_cast<int64_t>(CalcPause(size, static_cast<uint32_t>(*rate)));
  uint64_t count = pause > 0 ? static_cast<uint64_t>(std::ceil(seconds * 1e9 / pause)) : UINT32_MAX;
  Ticker quiet;
  PacedSend sent;
  sendPaced(sock.native_handle(), session, size, count, pause,
            static_cast<int64_t>((pause > 0 ? 8 : seconds) * 1e9), quiet, sent);
  double span = sent.SendTimes.size() > 1
                    ? static_cast<double>(sent.SendTimes.back() - sent.SendTimes.front()) / 1e9
                    : 0;
  if (argc > 7) {
    std::FILE* f = std::fopen(argv[7], "w");
    if (!f) {
      std::perror(argv[7]);
      return 1;
    }
    std::fprintf(f, "packet_id,send_ns\n");
    for (size_t i = 0; i < sent.SendTimes.size(); ++i) {
      std::fprintf(f, "%zu,%lld\n", i, static_cast<long long>(sent.SendTimes[i]));
    }
    std::fclose(f);
  }
  std::printf("{\"sent\":%llu,\"send_seconds\":%.6f}\n", static_cast<unsigned long long>(sent.Sent),
              span);
  return 0;
}
