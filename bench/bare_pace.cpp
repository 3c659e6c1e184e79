// The machine's limit for sending a download: a bare pacer that answers DOWNLOAD requests and
// DOWNLOAD_CONTINUE as the server does, so that udpclient measures it the same way, and sends
// each stream from a thread of its own: an absolute sleep to the next due time, then every
// datagram due by then (up to the server's MAX_BATCH) in one sendmmsg, each a full buffer of
// its own. No caps, no schedule of streams, no GSO; with --bounded the same 4 ms bound on
// catch-up after a stall as the server's, otherwise none.
//   bare_pace TCPPORT UDPPORT [--bounded]   prints "ready" once both ports are bound; runs
//                                           until killed.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol/protocol.hpp"

namespace {

constexpr uint32_t BATCH = 32;
constexpr int64_t MAX_BACKLOG_NS = 4'000'000;
bool bounded = false;

struct Request {
  uint32_t Count, Size, Rate;
};

std::mutex mutex;
std::unordered_map<uint32_t, Request> sessions;
uint32_t nextId = 0;

int64_t monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int bound(int type, uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

void control(int listener) {
  listen(listener, 64);
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    unsigned char req[16];
    size_t got = 0;
    while (got < sizeof req) {
      ssize_t n = read(c, req + got, sizeof req - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof req && getU32(req) == code(MessageType::Download)) {
      uint32_t id;
      {
        std::lock_guard lock(mutex);
        id = nextId++;
        sessions[id] = {getU32(req + 4), getU32(req + 8), getU32(req + 12)};
      }
      unsigned char reply[12];
      putU32(reply, code(MessageType::DownloadAck));
      putU32(reply + 4, STATUS_OK);
      putU32(reply + 8, id);
      (void)!write(c, reply, sizeof reply);
    }
    close(c);
  }
}

void stream(int fd, sockaddr_in to, uint32_t id, Request r) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  auto pause = static_cast<int64_t>(CalcPause(r.Size, r.Rate));
  std::vector<std::vector<unsigned char>> bufs(BATCH, std::vector<unsigned char>(r.Size + 12));
  iovec iovs[BATCH];
  mmsghdr msgs[BATCH]{};
  for (uint32_t k = 0; k < BATCH; ++k) {
    putU32(bufs[k].data(), code(MessageType::Data));
    putU32(bufs[k].data() + 4, id);
    iovs[k] = {bufs[k].data(), r.Size};
    msgs[k].msg_hdr.msg_iov = &iovs[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
    msgs[k].msg_hdr.msg_name = &to;
    msgs[k].msg_hdr.msg_namelen = sizeof to;
  }
  int64_t due = monotonic() + pause;
  for (uint32_t next = 0; next < r.Count;) {
    int64_t now = monotonic();
    if (due > now) {
      timespec ts{due / 1000000000, due % 1000000000};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      continue;
    }
    if (bounded) due = std::max(due, now - MAX_BACKLOG_NS);
    uint64_t byTime = pause == 0 ? BATCH : uint64_t(now - due) / uint64_t(pause) + 1;
    auto n = static_cast<uint32_t>(std::min<uint64_t>({BATCH, r.Count - next, byTime}));
    for (uint32_t k = 0; k < n; ++k) putU32(bufs[k].data() + 8, next + k);
    int sent = sendmmsg(fd, msgs, n, 0);
    if (sent <= 0) sent = 1;  // lost, as the server counts it
    next += static_cast<uint32_t>(sent);
    due += int64_t{sent} * pause;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bounded = argc == 4 && std::strcmp(argv[3], "--bounded") == 0;
  if (argc != 3 && !bounded) {
    std::fprintf(stderr, "usage: bare_pace TCPPORT UDPPORT [--bounded]\n");
    return 2;
  }
  int listener = bound(SOCK_STREAM, static_cast<uint16_t>(std::atoi(argv[1])));
  int fd = bound(SOCK_DGRAM, static_cast<uint16_t>(std::atoi(argv[2])));
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  std::thread(control, listener).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    unsigned char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 8 || getU32(buf) != code(MessageType::DownloadContinue)) continue;
    Request r;
    {
      std::lock_guard lock(mutex);
      auto s = sessions.find(getU32(buf + 4));
      if (s == sessions.end()) continue;
      r = s->second;
    }
    if (r.Size < 12 || r.Size > 65507) continue;
    std::thread(stream, fd, from, getU32(buf + 4), r).detach();
  }
}
