#include "udpserver/control.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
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
#include "udpserver/download.hpp"
#include "udpserver/line_budget.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/options.hpp"
#include "udpserver/socket_option.hpp"

using asio::ip::tcp;

struct ControlState {
  explicit ControlState(const ControlLimits& limits)
      : Limits(limits),
        Waiting(limits.MaxWaitingPerAddress),
        ReadFailureLines(limits.LogLinesPerSecond),
        CapLines(limits.LogLinesPerSecond),
        AcceptFailureLines(limits.LogLinesPerSecond) {}
  ControlLimits Limits;
  WaitingConnections Waiting;
  // Lines that clients cause: requests that fail or time out, connections over the cap;
  // and accept failures, which a flood of connections can cause.
  LineBudget ReadFailureLines;
  LineBudget CapLines;
  LineBudget AcceptFailureLines;
};

namespace {

constexpr std::string_view TOO_BUSY = "Server too busy";
constexpr std::string_view NOT_FOUND = "Session ID not found";

// Keep-alive probes, 15 s apart after 15 s idle, find a peer that has vanished; with the
// user time-out they end its connection even where no deadline is running.
constexpr int KEEPALIVE_SECONDS = 15;
constexpr auto LINGER = std::chrono::seconds(1);
// A stalled reply is looked at this many times per stall deadline, so it is abandoned at
// most a quarter of the deadline late.
constexpr int STALL_CHECKS = 4;
// Pause before accepting again after an accept failed for want of resources.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

// The "Error: " text for a connection that did not deliver its request in time.
constexpr std::string_view REQUEST_DEADLINE_TEXT = "request not received within the deadline";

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
  // Under a limit, a download whose datagrams would leave with no pause between them (rate
  // 0, size 0) would go out as fast as the host can send: refused like a rate above it.
  bool unpaced = type == DOWNLOAD && args.BandwidthLimit != 0 && pauseNanos(size, rate) == 0;
  if (!admitRate(rate) || unpaced) {
    if (type == UPLOAD) {
      metrics().SessionsRefusedUpload.add();
      logLine("UPLOAD refused");
    } else {
      metrics().SessionsRefusedDownload.add();
      logLine("DOWNLOAD refused. BandwidthLimit", args.BandwidthLimit, "DesiredRate", rate);
    }
    return {fields({ack, STATUS_FAIL, 0}), std::string(TOO_BUSY), std::nullopt};
  }
  uint32_t id = createSession(type, count, size, rate, peer.address());
  (type == UPLOAD ? metrics().SessionsOpenedUpload : metrics().SessionsOpenedDownload).add();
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

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes the line unless its kind has used up this second's budget.
template <typename... Ts>
void logBounded(LineBudget& budget, const Ts&... operands) {
  if (!budget.allow(steadyNanos())) return;
  if (uint64_t n = budget.takeSuppressed()) logLine("Suppressed", n, "more lines of this kind");
  logLine(operands...);
}

// Starts the connection's task. A task that cannot be started (no memory for it) costs
// only its connection, which is closed; its hold is let go with it.
void startConnection(const asio::any_io_executor& executor, tcp::socket conn,
                     const tcp::endpoint& peer, std::shared_ptr<ControlState> state) {
  try {
    asio::co_spawn(
        executor,
        handleTCPRequest(std::move(conn), peer, ConnectionHold(std::move(state), peer.address())),
        logEscapedException);
  } catch (...) {
    logEscapedException(std::current_exception());
    std::error_code ignored;
    conn.close(ignored);
  }
}

// Sets what every accepted connection has. Failures mean the peer is already gone; its task
// finds that out by itself.
void setConnectionOptions(tcp::socket& conn) {
  std::error_code ignored;
  conn.set_option(tcp::no_delay(true), ignored);
  conn.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = conn.native_handle();
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_SECONDS);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_SECONDS);
  setIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(CONTROL_USER_TIMEOUT.count()));
}

struct ReadResult {
  size_t Bytes = 0;
  std::error_code Error;
  bool TimedOut = false;
};

// Reads until buf is full, the stream ends or fails, or the deadline's timer expires,
// whichever comes first; the read is cancelled at the deadline.
asio::awaitable<ReadResult> readBefore(tcp::socket& conn, asio::mutable_buffer buf,
                                       asio::steady_timer& deadline) {
  auto [order, readError, bytes, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::async_read(conn, buf, asio::experimental::deferred),
          deadline.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !timerError) co_return ReadResult{bytes, readError, true};
  co_return ReadResult{bytes, readError, false};
}

enum class WriteOutcome { Written, Failed, Stalled };

// Returns the bytes the socket holds that its peer has not yet acknowledged, or -1.
int unacknowledgedBytes(tcp::socket& conn) {
  int n = 0;
  return ioctl(conn.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
}

// Writes all of data unless the peer fails, or makes no progress for `stall` (Stalled): it
// neither acknowledges a byte nor lets one more in. Progress is judged by what the peer
// acknowledges, not by room in the send buffer, since a large buffer frees room only in
// large steps and a slow reader that keeps reading is no stalled one. written counts the
// bytes the socket took.
asio::awaitable<WriteOutcome> writeAll(tcp::socket& conn, asio::const_buffer data,
                                       asio::steady_timer& timer,
                                       std::chrono::steady_clock::duration stall, size_t& written) {
  auto lastProgress = std::chrono::steady_clock::now();
  int unacknowledged = unacknowledgedBytes(conn);
  while (data.size() > 0) {
    timer.expires_after(stall / STALL_CHECKS);
    auto [order, writeError, bytes, timerError] =
        co_await asio::experimental::make_parallel_group(
            conn.async_write_some(data, asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto now = std::chrono::steady_clock::now();
    int nowUnacknowledged = unacknowledgedBytes(conn);
    if (bytes > 0 || nowUnacknowledged < unacknowledged) lastProgress = now;
    unacknowledged = nowUnacknowledged;
    written += bytes;
    data += bytes;
    if (order[0] == 1 && !timerError) {
      if (now - lastProgress >= stall) co_return WriteOutcome::Stalled;
      continue;
    }
    if (writeError) co_return WriteOutcome::Failed;
  }
  co_return WriteOutcome::Written;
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

bool WaitingConnections::tryAdd(const asio::ip::address& a) {
  size_t& n = counts_[key(a)];
  if (n >= cap_) {
    if (n == 0) counts_.erase(key(a));
    return false;
  }
  ++n;
  return true;
}

void WaitingConnections::remove(const asio::ip::address& a) {
  auto it = counts_.find(key(a));
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

size_t WaitingConnections::count(const asio::ip::address& a) const {
  auto it = counts_.find(key(a));
  return it == counts_.end() ? 0 : it->second;
}

asio::ip::address WaitingConnections::key(const asio::ip::address& a) {
  asio::ip::address plain = unmapped(a);
  if (plain.is_v4()) return plain;
  asio::ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

ConnectionHold::ConnectionHold(std::shared_ptr<ControlState> state, const asio::ip::address& from)
    : state_(std::move(state)), from_(from) {
  metrics().ControlOpen.add();
}

ConnectionHold::ConnectionHold(ConnectionHold&& other) noexcept
    : state_(std::move(other.state_)), from_(other.from_), waiting_(other.waiting_) {
  other.waiting_ = false;
}

ConnectionHold::~ConnectionHold() {
  if (!state_) return;
  requestDelivered();
  metrics().ControlOpen.sub();
}

void ConnectionHold::requestDelivered() {
  if (!waiting_) return;
  waiting_ = false;
  state_->Waiting.remove(from_);
}

tcp::acceptor openListener(const asio::any_io_executor& executor, const ListenAddress& local,
                           int backlog) {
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
  // Which listener could not bind: an operator with a port in use needs to know which one.
  if (ec) CheckError("TCP " + addressText(endpoint) + ": " + ec.message());
  acceptor.listen(backlog, ec);
  CheckError(ec);
  return acceptor;
}

asio::awaitable<void> tcpServer(ControlLimits limits) {
  ListenAddress local;
  CheckError(resolveListenAddress(joinHostPort(args.ServerIp, args.TCPPort), true, local));
  auto executor = co_await asio::this_coro::executor;
  co_await acceptConnections(openListener(executor, local, listenBacklog()), limits);
}

asio::awaitable<void> acceptConnections(tcp::acceptor acceptor, ControlLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ControlState>(limits);
  asio::steady_timer pause(executor);
  for (;;) {
    tcp::endpoint peer;
    tcp::socket conn(executor);
    std::error_code ec;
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
      metrics().ControlAcceptFailures.add();
      logBounded(state->AcceptFailureLines, "Error: ", ec);
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    metrics().ControlAccepted.add();
    if (!state->Waiting.tryAdd(peer.address())) {
      metrics().ControlClosedCap.add();
      logBounded(state->CapLines, "Closed connection from", addressText(peer), "with",
                 limits.MaxWaitingPerAddress, "connections from its address waiting for a request");
      conn.close(ec);
      continue;
    }
    setConnectionOptions(conn);
    startConnection(executor, std::move(conn), peer, state);
  }
}

asio::awaitable<void> handleTCPRequest(tcp::socket conn, tcp::endpoint peer, ConnectionHold hold) {
  ControlState& state = hold.state();
  // One deadline for the whole request, type code and fields.
  asio::steady_timer timer(conn.get_executor(), state.Limits.RequestDeadline);
  std::array<char, 4> typeBytes;
  ReadResult typeRead = co_await readBefore(conn, asio::buffer(typeBytes), timer);
  std::error_code ec;
  if (typeRead.TimedOut || typeRead.Error) {
    if (typeRead.TimedOut) {
      metrics().ControlClosedDeadline.add();
      logBounded(state.ReadFailureLines, "Error: ", REQUEST_DEADLINE_TEXT);
    } else {
      metrics().ControlReadFailures.add();
      logBounded(state.ReadFailureLines,
                 "Error: ", readFailureText(typeRead.Error, typeRead.Bytes));
    }
    conn.close(ec);
    co_return;
  }
  uint32_t type = getU32(typeBytes.data());

  // A short body is no failure: the fields that did not arrive count as 0. Fields that do
  // not arrive in time are: the client holds the connection without ending its request.
  std::array<char, 12> body;
  size_t length = 0;
  if (size_t want = requestBodyLength(type); want > 0) {
    ReadResult bodyRead = co_await readBefore(conn, asio::buffer(body.data(), want), timer);
    if (bodyRead.TimedOut) {
      metrics().ControlClosedDeadline.add();
      logBounded(state.ReadFailureLines, "Error: ", REQUEST_DEADLINE_TEXT);
      conn.close(ec);
      co_return;
    }
    length = bodyRead.Bytes;
  }
  hold.requestDelivered();

  const auto stall = state.Limits.ReplyStallDeadline;
  WriteOutcome outcome = WriteOutcome::Written;
  {
    ControlReply reply = answerRequest(type, std::string_view(body.data(), length), peer);
    size_t written = 0;
    if (reply.Records) {
      metrics().Exports.add();
      // The header leaves with the first piece, so a small document is still one write.
      size_t headerBytes = reply.Header.size();
      std::string piece = std::move(reply.Header);
      const PacketSnapshot& records = *reply.Records;
      for (size_t first = 0; outcome == WriteOutcome::Written;) {
        size_t last = std::min(first + EXPORT_PIECE_RECORDS, records.size());
        appendExportRecords(records, first, last, piece);
        // A peer that went away makes this fail, which ends the document.
        outcome = co_await writeAll(conn, asio::buffer(piece), timer, stall, written);
        if (last == records.size()) break;
        piece.clear();
        first = last;
      }
      metrics().ExportBytes.add(written > headerBytes ? written - headerBytes : 0);
    } else if (!reply.Header.empty()) {
      std::string whole = std::move(reply.Header) + reply.Body;
      // A peer that went away makes this fail, which changes nothing that follows.
      outcome = co_await writeAll(conn, asio::buffer(whole), timer, stall, written);
    }
  }  // The records are let go here, not held through the linger.

  if (outcome == WriteOutcome::Stalled) {
    // A reader that takes nothing is not waited for: a reset drops what the kernel still
    // holds for it, too.
    metrics().ControlClosedDeadline.add();
    conn.set_option(asio::socket_base::linger(true, 0), ec);
    conn.close(ec);
    co_return;
  }
  conn.shutdown(tcp::socket::shutdown_send, ec);
  timer.expires_after(LINGER);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  conn.close(ec);
}
