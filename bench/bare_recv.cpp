// The machine's limit for receiving an upload: a bare loop that takes queued datagrams in
// batches (recvmmsg, as the server does) into 1500-byte buffers, with the server's receive
// buffer, and only counts them; optionally keeps each datagram's kernel arrival stamp.
//   bare_recv PORT [STAMPS]   prints "ready" once bound; after the first datagram, stops at
//                    1 s of silence (or after 30 s with none) and prints {"received":N}. With
//                    STAMPS, writes "packet_id,stamp_ns" for each datagram there (the packet
//                    ID from bytes 8-11, the stamp in ns since the Unix epoch).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {
constexpr unsigned BATCH = 64;
constexpr size_t BUFFER = 1500;
constexpr size_t CONTROL = 256;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bare_recv PORT [STAMPS]\n");
    return 2;
  }
  const bool stamps = argc == 3;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 32 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  int on = 1;
  if (stamps) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  static unsigned char bufs[BATCH][BUFFER];
  static unsigned char control[BATCH][CONTROL];
  iovec iovs[BATCH];
  mmsghdr msgs[BATCH];
  std::memset(msgs, 0, sizeof msgs);
  for (unsigned i = 0; i < BATCH; ++i) {
    iovs[i] = {bufs[i], BUFFER};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<std::pair<uint32_t, int64_t>> seen;
  unsigned long long received = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, received ? 1000 : 30000) <= 0) break;
    // Drain what is queued before polling again, as a blocking loop would.
    for (;;) {
      for (unsigned i = 0; i < BATCH; ++i) {
        msgs[i].msg_hdr.msg_control = stamps ? control[i] : nullptr;
        msgs[i].msg_hdr.msg_controllen = stamps ? CONTROL : 0;
      }
      int got = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      received += static_cast<unsigned>(got);
      for (int i = 0; stamps && i < got; ++i) {
        msghdr& h = msgs[i].msg_hdr;
        int64_t t = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            t = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
          }
        }
        uint32_t id;
        std::memcpy(&id, bufs[i] + 8, sizeof id);
        seen.emplace_back(id, t);
      }
    }
  }
  if (stamps) {
    std::FILE* f = std::fopen(argv[2], "w");
    if (!f) {
      std::perror(argv[2]);
      return 1;
    }
    std::fprintf(f, "packet_id,stamp_ns\n");
    for (auto [id, t] : seen) std::fprintf(f, "%u,%lld\n", id, static_cast<long long>(t));
    std::fclose(f);
  }
  std::printf("{\"received\":%llu}\n", received);
  return 0;
}
