#include "udpserver/unreachable.hpp"

// errqueue.h uses timespec without including its header.
#include <time.h>
// Keep apart from the above.
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>

#include "protocol/clock.hpp"
#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "udpserver/pacer.hpp"

void enableErrorReports(int fd) {
  int on = 1;
  // On an IPv4 socket the IPv6 option fails, which is as it should be; on a dual-stack socket
  // both are needed: IPv4-mapped destinations report through the IPv4 one.
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
}

bool isErrorReport(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EMSGSIZE:
    case EACCES:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

Unreachable unreachableKind(uint8_t origin, uint8_t type, uint8_t code) {
  if (origin == SO_EE_ORIGIN_ICMP && type == ICMP_DEST_UNREACH) {
    if (code == ICMP_PORT_UNREACH) return Unreachable::Port;
    if (code == ICMP_HOST_UNREACH || code == ICMP_NET_UNREACH) return Unreachable::HostOrNetwork;
  }
  if (origin == SO_EE_ORIGIN_ICMP6 && type == ICMP6_DST_UNREACH) {
    if (code == ICMP6_DST_UNREACH_NOPORT) return Unreachable::Port;
    if (code == ICMP6_DST_UNREACH_ADDR || code == ICMP6_DST_UNREACH_NOROUTE) {
      return Unreachable::HostOrNetwork;
    }
  }
  return Unreachable::None;
}

std::optional<QuotedDatagram> quotedStreamDatagram(const unsigned char* data, size_t n) {
  if (n < STREAM_HEADER_SIZE || getU32(data) != code(MessageType::Data)) return std::nullopt;
  return QuotedDatagram{getU32(data + 4), getU32(data + 8)};
}

void drainErrorQueue(int fd, Pacer& p) {
  for (;;) {
    // The kernel hands back the payload of the datagram that caused the report, as far as
    // the ICMP message quoted it; its stream header is all that is needed.
    unsigned char data[STREAM_HEADER_SIZE];
    iovec iov{data, sizeof data};
    asio::ip::udp::endpoint to;
    alignas(cmsghdr) unsigned char control[512];
    msghdr msg{};
    msg.msg_name = to.data();
    msg.msg_namelen = static_cast<socklen_t>(to.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: the queue is empty.
      return;
    }
    if (msg.msg_namelen == 0) continue;
    to.resize(msg.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      bool report = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                    (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
      if (!report) continue;
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      // The local stack's own errors (a datagram too large to send) are no client's report.
      if (e.ee_origin != SO_EE_ORIGIN_ICMP && e.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
      Unreachable kind = unreachableKind(e.ee_origin, e.ee_type, e.ee_code);
      std::optional<QuotedDatagram> quoted = quotedStreamDatagram(data, static_cast<size_t>(n));
      if (kind == Unreachable::None || !quoted) {
        p.ignoreReport();
        continue;
      }
      p.reportUnreachable(to, *quoted, kind, steadyNanos());
    }
  }
}
