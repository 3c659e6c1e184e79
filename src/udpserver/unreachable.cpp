#include "udpserver/unreachable.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

void enableErrorReports(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
}

void drainErrorQueue(int fd) {
  unsigned char data[64];
  unsigned char control[512];
  // Bounded: the queue cannot be longer than the socket's receive buffer allows.
  for (int i = 0; i < 4096; ++i) {
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
  }
}
