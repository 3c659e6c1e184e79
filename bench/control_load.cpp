// Load for a control port, over loopback, bounded in time.
//   control_load rate PORT CLIENTS SECONDS
//     CLIENTS connections at a time, each sending a VERSION request, reading the reply to end
//     of stream and starting over; prints {"requests":N,"per_second":R,"errors":E}.
//   control_load hold PORT N SECONDS
//     opens N idle connections, prints "held N" once all are established, keeps them SECONDS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

sockaddr_in target(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Starts a non-blocking connect and watches it for writability; returns the socket or -1.
int startConnect(int ep, const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  return fd;
}

int rateMode(int port, int clients, double seconds) {
  sockaddr_in to = target(port);
  int ep = epoll_create1(0);
  // Per socket: whether the request has gone out.
  std::vector<char> sent(1 << 20, 0);
  long long requests = 0, errors = 0;
  int open = 0;
  for (int i = 0; i < clients; ++i) {
    if (startConnect(ep, to) >= 0) ++open;
  }
  double start = now(), end = start + seconds;
  epoll_event events[512];
  while (now() < end) {
    int n = epoll_wait(ep, events, 512, 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      bool done = false, failed = (events[i].events & EPOLLERR) != 0;
      if (!failed && !sent[fd]) {
        static const unsigned char request[4] = {90, 0, 0, 0};
        failed = send(fd, request, 4, MSG_NOSIGNAL) != 4;
        sent[fd] = 1;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
      } else if (!failed) {
        unsigned char buf[64];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got == 0) done = true;
        if (got < 0 && errno != EAGAIN) failed = true;
      }
      if (done || failed) {
        if (done) ++requests;
        if (failed) ++errors;
        sent[fd] = 0;
        close(fd);
        if (startConnect(ep, to) < 0) --open, ++errors;
      }
    }
  }
  double elapsed = now() - start;
  std::printf("{\"requests\":%lld,\"per_second\":%.1f,\"errors\":%lld}\n", requests,
              static_cast<double>(requests) / elapsed, errors);
  return 0;
}

int holdMode(int port, int count, double seconds) {
  sockaddr_in to = target(port);
  int ep = epoll_create1(0);
  int pending = 0, held = 0, failed = 0;
  double deadline = now() + 30;
  // Connects in waves, so that the listener's backlog is not overrun.
  int started = 0;
  epoll_event events[512];
  while ((started < count || pending > 0) && now() < deadline) {
    while (started < count && pending < 1000) {
      if (startConnect(ep, to) >= 0) {
        ++pending;
      } else {
        ++failed;
      }
      ++started;
    }
    int n = epoll_wait(ep, events, 512, 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      --pending;
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        ++held;
      } else {
        ++failed;
        close(fd);
      }
    }
  }
  std::printf("held %d failed %d\n", held, failed);
  std::fflush(stdout);
  timespec ts{static_cast<time_t>(seconds), 0};
  nanosleep(&ts, nullptr);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "rate") != 0 && std::strcmp(argv[1], "hold") != 0)) {
    std::fprintf(stderr, "usage: control_load rate PORT CLIENTS SECONDS | hold PORT N SECONDS\n");
    return 2;
  }
  int port = std::atoi(argv[2]);
  int n = std::atoi(argv[3]);
  double seconds = std::atof(argv[4]);
  if (std::strcmp(argv[1], "rate") == 0) return rateMode(port, n, seconds);
  return holdMode(port, n, seconds);
}
