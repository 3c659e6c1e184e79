// The machine's limit for receiving an upload: a bare loop that receives datagrams one at a
// time, as the server does, with the same receive buffer, and only counts them.
//   bare_recv PORT   prints "ready" once bound; after the first datagram, stops at 1 s of
//                    silence (or after 30 s with none) and prints {"received":N}.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_recv PORT\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 32 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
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
  unsigned char buf[1500];
  unsigned long long received = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, received ? 1000 : 30000) <= 0) break;
    // Drain what is queued before polling again, as a blocking loop would.
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++received;
  }
  std::printf("{\"received\":%llu}\n", received);
  return 0;
}
