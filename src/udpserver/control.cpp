#include "udpserver/control.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <new>

#include "common.hpp"
#include "udpserver/address.hpp"
#include "udpserver/options.hpp"

using asio::ip::tcp;

namespace {

constexpr std::string_view TOO_BUSY = "Server too busy";
constexpr std::string_view NOT_FOUND = "Session ID not found";

// Keep-alive probes are what ends the untimed wait for a request from a vanished peer.
constexpr int KEEPALIVE_SECONDS = 15;
constexpr auto LINGER = std::chrono::seconds(1);
// Pause before accepting again after an accept failed for want of resources.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;

// The keys of a record, with the punctuation around them.
constexpr std::string_view ID_KEY = "{\"PacketId\":";
constexpr std::string_view SIZE_KEY = ",\"Size\":";
constexpr std::string_view TIME_KEY = ",\"RecvTime\":";
constexpr std::string_view RECORD_END = "}";

// Returns the little-endian encoding of the values, one after the other.
std::string fields(std::initializer_list<uint32_t> values) {
  std::string out(4 * values.size(), '\0');
  size_t off = 0;
  for (uint32_t v : values) {
    putU32(out.data() + off, v);
    off += 4;
  }
  return out;
}

ControlReply answerOpen(uint32_t type, uint32_t count, uint32_t size, uint32_t rate,
                        const tcp::endpoint& peer) {
  uint32_t ack = type == UPLOAD ? UPLOAD_ACK : DOWNLOAD_ACK;
  if (!admitRate(rate)) {
    if (type == UPLOAD) {
      logLine("UPLOAD refused");
    } else {
      logLine("DOWNLOAD refused. BandwidthLimit", args.BandwidthLimit, "DesiredRate", rate);
    }
    return {fields({ack, STATUS_FAIL, 0}), std::string(TOO_BUSY), std::nullopt};
  }
  uint32_t id = createSession(type, count, size, rate, peer.address());
  if (type == UPLOAD) {
    logLine("UPLOAD from", addressText(peer), "with", count, "packets of size", size,
            "with session ID", id);
  } else {
    logLine("DOWNLOAD from", addressText(peer), "with", count, "packets of size", size, "at rate ",
            rate, "with session ID", id);
  }
  return {fields({ack, STATUS_OK, id}), {}, std::nullopt};
}

ControlReply answerExport(uint32_t id, const tcp::endpoint& peer) {
  logLine("EXPORT request for Session ID", id);
  PacketSnapshot packets;
  // Only the address that opened the session may read it; to anyone else it does not exist.
  if (!copyPackets(id, peer.address(), packets)) {
    return {fields({EXPORT_ACK, STATUS_FAIL}), std::string(NOT_FOUND), std::nullopt};
  }
  return {fields({EXPORT_ACK, STATUS_OK}), {}, std::move(packets)};
}

std::string readFailureText(const std::error_code& ec, size_t got) {
  if (ec == asio::error::eof) return got == 0 ? "EOF" : "unexpected EOF";
  return ec.message();
}

// Failures that leave the listener sound: no descriptor or memory for the new connection
// right now, or a network error pending on it. Accepting again later may succeed.
bool transientAcceptFailure(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The system's largest listen backlog.
int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  return SOMAXCONN;
}

// Starts the connection's task. A task that cannot be started (no memory for it) costs
// only its connection, which is closed.
void startConnection(const asio::any_io_executor& executor, tcp::socket conn,
                     const tcp::endpoint& peer) {
  try {
    asio::co_spawn(executor, handleTCPRequest(std::move(conn), peer), logEscapedException);
  } catch (...) {
    logEscapedException(std::current_exception());
    std::error_code ignored;
    conn.close(ignored);
  }
}

}  // namespace

size_t requestBodyLength(uint32_t type) {
  switch (type) {
    case UPLOAD:
    case DOWNLOAD:
      return 12;
    case EXPORT:
      return 4;
    default:
      return 0;
  }
}

ControlReply answerRequest(uint32_t type, std::string_view body, const tcp::endpoint& peer) {
  auto field = [&](size_t k) -> uint32_t {
    return body.size() >= 4 * (k + 1) ? getU32(body.data() + 4 * k) : 0;
  };
  switch (type) {
    case UPLOAD:
    case DOWNLOAD:
      return answerOpen(type, field(0), field(1), field(2), peer);
    case EXPORT:
      return answerExport(field(0), peer);
    case VERSION:
      return {fields({PROTOCOL_VERSION}), {}, std::nullopt};
    default:
      return {};
  }
}

void appendExportRecords(const PacketSnapshot& packets, size_t first, size_t last,
                         std::string& out) {
  last = std::min(last, packets.size());
  if (first == 0) out.push_back('[');
  size_t index = first;
  auto number = [&](int64_t v) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  packets.forRange(first, last, [&](const Packet& p) {
    if (index++ > 0) out.push_back(',');
    out.append(ID_KEY);
    number(p.PacketId);
    out.append(SIZE_KEY);
    number(p.Size);
    out.append(TIME_KEY);
    number(p.RecvTime);
    out.append(RECORD_END);
  });
  if (last == packets.size()) out.push_back(']');
}

std::string exportDocument(const PacketSnapshot& packets) {
  std::string doc;
  appendExportRecords(packets, 0, packets.size(), doc);
  return doc;
}

asio::awaitable<void> tcpServer() {
  ListenAddress local;
  CheckError(resolveListenAddress(joinHostPort(args.ServerIp, args.TCPPort), true, local));
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint(local.Address, local.Port);
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  CheckError(ec);
  if (local.DualStack) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    CheckError(ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  CheckError(ec);
  acceptor.bind(endpoint, ec);
  CheckError(ec);
  acceptor.listen(listenBacklog(), ec);
  CheckError(ec);

  asio::steady_timer pause(executor);
  for (;;) {
    tcp::endpoint peer;
    tcp::socket conn(executor);
    try {
      conn = co_await acceptor.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
    } catch (const std::bad_alloc&) {
      // No memory to wait for the next connection: as when accept(2) itself finds none.
      ec = std::error_code(ENOMEM, asio::error::get_system_category());
    }
    // A connection aborted by its client before it was taken is passed over (Asio already
    // retries those without completing).
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      if (!transientAcceptFailure(ec)) CheckError(ec);
      logLine("Error: ", ec);
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Failures here mean the peer is already gone; its task finds that out by itself.
    std::error_code ignored;
    conn.set_option(tcp::no_delay(true), ignored);
    conn.set_option(asio::socket_base::keep_alive(true), ignored);
    conn.set_option(KeepIdle(KEEPALIVE_SECONDS), ignored);
    conn.set_option(KeepInterval(KEEPALIVE_SECONDS), ignored);
    startConnection(executor, std::move(conn), peer);
  }
}

asio::awaitable<void> handleTCPRequest(tcp::socket conn, tcp::endpoint peer) {
  std::error_code ec;
  std::array<char, 4> typeBytes;
  size_t got = co_await asio::async_read(conn, asio::buffer(typeBytes),
                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    logLine("Error: ", readFailureText(ec, got));
    conn.close(ec);
    co_return;
  }
  uint32_t type = getU32(typeBytes.data());

  // A short body is no failure: the fields that did not arrive count as 0.
  std::array<char, 12> body;
  size_t length = 0;
  if (size_t want = requestBodyLength(type); want > 0) {
    length = co_await asio::async_read(conn, asio::buffer(body.data(), want),
                                       asio::redirect_error(asio::use_awaitable, ec));
  }

  ec.clear();
  {
    ControlReply reply = answerRequest(type, std::string_view(body.data(), length), peer);
    if (reply.Records) {
      // The header leaves with the first piece, so a small document is still one write.
      std::string piece = std::move(reply.Header);
      const PacketSnapshot& records = *reply.Records;
      for (size_t first = 0; !ec;) {
        size_t last = std::min(first + EXPORT_PIECE_RECORDS, records.size());
        appendExportRecords(records, first, last, piece);
        // A peer that went away makes this fail, which ends the document.
        co_await asio::async_write(conn, asio::buffer(piece),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (last == records.size()) break;
        piece.clear();
        first = last;
      }
    } else if (!reply.Header.empty()) {
      std::array<asio::const_buffer, 2> parts{asio::buffer(reply.Header), asio::buffer(reply.Body)};
      // A peer that went away makes this fail, which changes nothing that follows.
      co_await asio::async_write(conn, parts, asio::redirect_error(asio::use_awaitable, ec));
    }
  }  // The records are let go here, not held through the linger.

  conn.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer linger(conn.get_executor(), LINGER);
  co_await linger.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  conn.close(ec);
}
