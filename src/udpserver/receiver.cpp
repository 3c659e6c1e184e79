#include "udpserver/receiver.hpp"

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>

#include "common.hpp"
#include "udpserver/address.hpp"
#include "udpserver/download.hpp"
#include "udpserver/options.hpp"
#include "udpserver/sessions.hpp"
#include "udpserver/unreachable.hpp"

namespace {

// The system's default receive buffer holds under a millisecond of a 1 Gbit/s upload, so
// any delay of the loop would drop datagrams that crossed the path intact.
constexpr int RECEIVE_SOCKET_BUFFER = 32 << 20;
// Datagrams taken by one receive call at most.
constexpr size_t RECEIVE_BATCH = 64;
// Room for the download streams that share the socket.
constexpr int SEND_SOCKET_BUFFER = 8 << 20;

// Asks for a socket buffer of the given size, beyond the system's maximum where the
// process may; a buffer that stays smaller is no failure.
void enlargeBuffer(int fd, int forceOption, int option, int size) {
  if (setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof size) == 0) return;
  setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

}  // namespace

void handleDatagram(asio::ip::udp::socket& sock, const unsigned char* buf, size_t n,
                    const asio::ip::udp::endpoint& from) {
  if (n < 8) {
    logLine("Skipping short packket of", n, "bytes");
    return;
  }
  uint32_t type = getU32(buf);
  uint32_t sessionId = getU32(buf + 4);
  switch (type) {
    case DOWNLOAD_CONTINUE:
      startDownload(sessionId, from, sock.native_handle());
      break;
    case DATA: {
      // Stamped before the lock is taken, so waiting for it does not shift the time.
      int64_t now = nowNanos();
      Packet p{getU32(buf + 8), static_cast<int64_t>(n), now};
      appendPacket(sessionId, from.address(), p);
      break;
    }
    case ECHO: {
      std::error_code ec;
      sock.send_to(asio::buffer(buf, n), from, 0, ec);
      // Another destination's pending report fails a send without sending it; once more.
      if (ec && isErrorReport(ec.value())) {
        drainErrorQueue(sock.native_handle());
        sock.send_to(asio::buffer(buf, n), from, 0, ec);
      }
      break;
    }
    default:
      break;
  }
}

void udpServer() {
  ListenAddress local;
  CheckError(resolveListenAddress(joinHostPort(args.ServerIp, args.UDPPort), false, local));
  asio::io_context ctx;
  asio::ip::udp::endpoint endpoint(local.Address, local.Port);
  asio::ip::udp::socket sock(ctx);
  std::error_code ec;
  sock.open(endpoint.protocol(), ec);
  CheckError(ec);
  if (local.DualStack) {
    sock.set_option(asio::ip::v6_only(false), ec);
    CheckError(ec);
  }
  sock.set_option(asio::socket_base::broadcast(true), ec);
  CheckError(ec);
  enlargeBuffer(sock.native_handle(), SO_RCVBUFFORCE, SO_RCVBUF, RECEIVE_SOCKET_BUFFER);
  enlargeBuffer(sock.native_handle(), SO_SNDBUFFORCE, SO_SNDBUF, SEND_SOCKET_BUFFER);
  sock.bind(endpoint, ec);
  CheckError(ec);
  enableErrorReports(sock.native_handle());

  // One system call takes every datagram already queued (up to RECEIVE_BATCH), and waits
  // only for the first: when the loop keeps up it receives one at a time as before; when
  // it falls behind it catches up with a fraction of the calls. Each datagram is still
  // stamped when the loop comes to it.
  static unsigned char bufs[RECEIVE_BATCH][RECEIVE_BUFFER_SIZE];
  static iovec iovs[RECEIVE_BATCH];
  static mmsghdr msgs[RECEIVE_BATCH];
  static asio::ip::udp::endpoint sources[RECEIVE_BATCH];
  for (size_t i = 0; i < RECEIVE_BATCH; ++i) {
    iovs[i] = {bufs[i], RECEIVE_BUFFER_SIZE};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = sources[i].data();
  }
  const int fd = sock.native_handle();
  for (;;) {
    for (size_t i = 0; i < RECEIVE_BATCH; ++i) {
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sources[i].capacity());
    }
    int got = recvmmsg(fd, msgs, RECEIVE_BATCH, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      // A stopped and continued process may see its receive interrupted; that is no failure.
      if (errno == EINTR) continue;
      // A destination's ICMP report (a client gone) is information: it ends its streams.
      if (isErrorReport(errno)) {
        drainErrorQueue(fd);
        continue;
      }
      CheckError(std::error_code(errno, std::system_category()));
    }
    for (int i = 0; i < got; ++i) {
      unsigned char* buf = bufs[i];
      // A longer datagram was cut to the buffer; its length counts as the buffer's.
      size_t n = msgs[i].msg_len;
      // Only the fields of the header can reach past the datagram; clearing them is as good
      // as clearing the whole buffer before each receive.
      if (n < 12) std::memset(buf + n, 0, 12 - n);
      sources[i].resize(msgs[i].msg_hdr.msg_namelen);
      handleDatagram(sock, buf, n, sources[i]);
    }
  }
}
