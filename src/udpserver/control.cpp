#include "udpserver/control.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include "protocol/clock.hpp"
#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "udpserver/deferred.hpp"
#include "udpserver/fatal.hpp"
#include "udpserver/line_budget.hpp"
#include "udpserver/process_stats.hpp"
#include "udpserver/socket_option.hpp"

using asio::ip::tcp;

struct ControlState {
  ControlState(const ControlLimits& limits, const ControlContext& context)
      : Limits(limits),
        Context(context),
        Waiting(shareCaps(limits.MaxWaitingPerClient,
                          limits.MaxWaiting != 0 ? limits.MaxWaiting
                                                 : waitingConnectionsInAll(descriptorLimit()))),
        Replies(shareCaps(limits.MaxRepliesPerClient, limits.MaxReplies),
                shareCaps(limits.MaxReplyBytesPerClient, limits.MaxReplyBytes), context.metrics),
        ReadFailureLines(limits.LogLinesPerSecond),
        CapLines(limits.LogLinesPerSecond),
        ShareLines(limits.LogLinesPerSecond),
        AcceptFailureLines(limits.LogLinesPerSecond) {}
  ControlLimits Limits;
  ControlContext Context;
  WaitingConnections Waiting;
  ReplyBudget Replies;
  // Lines that clients cause: requests that fail or time out, connections over a cap or
  // closed to give their place to a newcomer; and accept failures, which a flood of
  // connections can cause.
  LineBudget ReadFailureLines;
  LineBudget CapLines;
  LineBudget ShareLines;
  LineBudget AcceptFailureLines;
  // Connections ended since free memory was last given back to the system.
  uint64_t EndedSinceRelease = 0;
};

namespace {

// Keep-alive probes, 15 s apart after 15 s idle, find a peer that has vanished; with the
// user time-out they end its connection even where no deadline is running.
constexpr int KEEPALIVE_SECONDS = 15;
constexpr auto LINGER = std::chrono::seconds(1);
// A stalled reply is looked at this many times per stall deadline (or progress window, the
// shorter), so it is abandoned at most a quarter of it late.
constexpr int STALL_CHECKS = 4;
// Connections (some 4 KiB of memory each while open) that must have ended, and at least
// twice as many as are open, before free memory is given back to the system: a few times a
// second at most during a flood of connections, and once after it.
constexpr uint64_t RELEASE_AFTER_CONNECTIONS = 256;
// The reactor's socket records made ahead at a time (see reserveSocketRecords): some 50 KiB.
constexpr size_t SOCKET_RECORD_CHUNK = 256;
// Pause before accepting again after an accept failed for want of resources.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

// The "Error: " text for a connection that did not deliver its request in time.
constexpr std::string_view REQUEST_DEADLINE_TEXT = "request not received within the deadline";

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

// Writes the line unless its kind has used up this second's budget.
template <typename... Ts>
void logBounded(Log& log, LineBudget& budget, const Ts&... operands) {
  if (admitLine(log, budget, steadyNanos())) log.line(operands...);
}

// Starts the connection's task. A task that cannot be started (no memory for it) costs
// only its connection, which is closed; its hold is let go with it.
void startConnection(const asio::any_io_executor& executor, tcp::socket conn,
                     const tcp::endpoint& peer, std::shared_ptr<ControlState> state,
                     WaitingConnections::Place place) {
  Log& log = state->Context.log;
  try {
    asio::co_spawn(executor,
                   handleTCPRequest(std::move(conn), peer, ConnectionHold(std::move(state), place)),
                   [&log](std::exception_ptr e) { logEscapedException(log, e); });
  } catch (...) {
    logEscapedException(log, std::current_exception());
    std::error_code ignored;
    conn.close(ignored);
  }
}

// The reactor makes a record for each socket it watches and keeps it for reuse once the
// socket closes. Made one by one as connections come, each sits among its connection's
// memory and keeps that page resident after the connection has gone: a page per connection
// after a flood. So they are made ahead, a chunk side by side, by opening sockets and closing
// them again, and the connections reuse them. `made` counts those made so far; `needed` is
// how many may be in use at once.
void reserveSocketRecords(const asio::any_io_executor& executor, size_t& made, size_t needed) {
  if (needed <= made) return;
  std::vector<tcp::socket> sockets;
  sockets.reserve(SOCKET_RECORD_CHUNK);
  std::error_code ec;
  while (sockets.size() < SOCKET_RECORD_CHUNK) {
    tcp::socket s(executor);
    // Without a descriptor to spare, the records are made as connections come.
    if (s.open(tcp::v4(), ec); ec) break;
    sockets.push_back(std::move(s));
  }
  made += sockets.size();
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

// Admits an accepted connection to a place among the waiting connections and starts its
// task, or closes it with a line.
void admitConnection(const asio::any_io_executor& executor, tcp::socket conn,
                     const tcp::endpoint& peer, const std::shared_ptr<ControlState>& state) {
  Metrics& metrics = state->Context.metrics;
  Log& log = state->Context.log;
  const ControlLimits& limits = state->Limits;
  std::error_code ec;
  WaitingConnections& waiting = state->Waiting;
  WaitingConnections::Admission admission = waiting.admit(peer.address(), peer.port());
  if (!admission.Admitted) {
    metrics.ControlClosedCap.add();
    if (admission.OverCap == BlockLevel::Client) {
      logBounded(log, state->CapLines, "Closed connection from", addressText(peer), "with",
                 limits.MaxWaitingPerClient, "connections from its address waiting for a request");
    } else if (admission.OverCap) {
      logBounded(log, state->CapLines, "Closed connection from", addressText(peer), "with",
                 waiting.caps().PerBlock[static_cast<size_t>(*admission.OverCap)],
                 "connections from its network waiting for a request");
    } else {
      logBounded(log, state->CapLines, "Closed connection from", addressText(peer) + ": all",
                 waiting.caps().InAll,
                 "places for waiting connections are taken, none by a network holding more");
    }
    conn.close(ec);
    return;
  }
  if (admission.GaveWay) {
    metrics.ControlClosedShare.add();
    logBounded(log, state->ShareLines, "Closed connection from",
               addressText(admission.GaveWay->first, admission.GaveWay->second) +
                   " waiting for a request: all",
               waiting.caps().InAll,
               "places are taken and its network holds the most; its place goes to",
               addressText(peer));
  }
  setConnectionOptions(conn);
  startConnection(executor, std::move(conn), peer, state, *admission.Admitted);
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
      co_await asio::experimental::make_parallel_group(asio::async_read(conn, buf, DEFERRED),
                                                       deadline.async_wait(DEFERRED))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !timerError) co_return ReadResult{bytes, readError, true};
  co_return ReadResult{bytes, readError, false};
}

// Closes the connection with a reset, which drops what the kernel still holds for it.
void resetConnection(tcp::socket& conn) {
  std::error_code ignored;
  conn.set_option(asio::socket_base::linger(true, 0), ignored);
  conn.close(ignored);
}

// Returns what cancels the connection's read, write or wait in progress.
std::function<void()> canceller(tcp::socket& conn, asio::steady_timer& timer) {
  return [&conn, &timer] {
    std::error_code ignored;
    conn.cancel(ignored);
    timer.cancel();
  };
}

// How writing a reply ended; GaveWay: its place went to a newcomer.
enum class WriteOutcome { Written, Failed, Stalled, Expired, GaveWay };

// Returns the bytes the socket holds that its peer has not yet acknowledged, or -1.
int unacknowledgedBytes(tcp::socket& conn) {
  int n = 0;
  return ioctl(conn.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
}

// Writes all of data unless the peer fails, or makes no progress for `stall` (Stalled): it
// neither acknowledges a byte nor lets one more in; or it falls behind the progress rule
// (Stalled too), looked at every `check`. Progress is judged by what the peer
// acknowledges, not by room in the send buffer, since a large buffer frees room only in
// large steps and a slow reader that keeps reading is no stalled one. written counts the
// bytes the socket took. A reply still being written at endBy has outlived its lifetime
// (Expired).
asio::awaitable<WriteOutcome> writeAll(tcp::socket& conn, asio::const_buffer data,
                                       asio::steady_timer& timer,
                                       std::chrono::steady_clock::duration stall,
                                       ReplyProgress& progress,
                                       std::chrono::steady_clock::duration check,
                                       std::chrono::steady_clock::time_point endBy,
                                       size_t& written, const std::function<bool()>& gaveWay) {
  auto lastProgress = std::chrono::steady_clock::now();
  int unacknowledged = unacknowledgedBytes(conn);
  while (data.size() > 0) {
    // Giving way cancels the write in progress, but a write that had already completed
    // keeps its result: the reply must not go on with the place it gave up.
    if (gaveWay()) co_return WriteOutcome::GaveWay;
    timer.expires_after(check);
    auto [order, writeError, bytes, timerError] =
        co_await asio::experimental::make_parallel_group(conn.async_write_some(data, DEFERRED),
                                                         timer.async_wait(DEFERRED))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto now = std::chrono::steady_clock::now();
    int nowUnacknowledged = unacknowledgedBytes(conn);
    if (bytes > 0 || nowUnacknowledged < unacknowledged) lastProgress = now;
    unacknowledged = nowUnacknowledged;
    written += bytes;
    data += bytes;
    if (now >= endBy && data.size() > 0) co_return WriteOutcome::Expired;
    if (order[0] == 1 && !timerError) {
      if (now - lastProgress >= stall) co_return WriteOutcome::Stalled;
      // What the peer has acknowledged of this reply so far.
      uint64_t delivered = written - std::min<size_t>(written, std::max(nowUnacknowledged, 0));
      if (!progress.keepsUp(now, delivered)) co_return WriteOutcome::Stalled;
      continue;
    }
    if (writeError) co_return WriteOutcome::Failed;
  }
  co_return WriteOutcome::Written;
}

}  // namespace

ConnectionHold::ConnectionHold(std::shared_ptr<ControlState> state, WaitingConnections::Place place)
    : state_(std::move(state)), place_(place) {
  state_->Context.metrics.ControlOpen.add();
}

ConnectionHold::ConnectionHold(ConnectionHold&& other) noexcept
    : state_(std::move(other.state_)), place_(other.place_), waiting_(other.waiting_) {
  other.waiting_ = false;
}

ConnectionHold::~ConnectionHold() {
  if (!state_) return;
  requestDelivered();
  Metrics& metrics = state_->Context.metrics;
  metrics.ControlOpen.sub();
  uint64_t open = static_cast<uint64_t>(std::max<int64_t>(metrics.ControlOpen.get(), 0));
  if (++state_->EndedSinceRelease >= std::max(RELEASE_AFTER_CONNECTIONS, 2 * open)) {
    state_->EndedSinceRelease = 0;
    releaseFreeMemory();
  }
}

void ConnectionHold::requestDelivered() {
  if (!waiting_) return;
  waiting_ = false;
  state_->Waiting.remove(place_);
}

bool ConnectionHold::gaveWay() const { return waiting_ && !state_->Waiting.holds(place_); }

void ConnectionHold::onGiveWay(std::function<void()> close) {
  if (waiting_) state_->Waiting.setGiveWay(place_, std::move(close));
}

asio::awaitable<void> tcpServer(std::string hostPort, ControlContext context,
                                ControlLimits limits) {
  Result<ListenAddress> local = resolveListenAddress(hostPort, true);
  CheckError(local.error());
  auto executor = co_await asio::this_coro::executor;
  Result<tcp::acceptor> acceptor = openListener(executor, *local, listenBacklog());
  CheckError(acceptor.error());
  Error failure = co_await acceptConnections(std::move(*acceptor), limits, context);
  CheckError(failure.Text);
}

asio::awaitable<Error> acceptConnections(tcp::acceptor acceptor, ControlLimits limits,
                                         ControlContext context) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ControlState>(limits, context);
  Metrics& metrics = context.metrics;
  Log& log = context.log;
  asio::steady_timer pause(executor);
  size_t socketRecords = 0;
  for (;;) {
    // Room for the connections open, the next one and the scrape connections.
    reserveSocketRecords(executor, socketRecords,
                         static_cast<size_t>(std::max<int64_t>(metrics.ControlOpen.get(), 0)) + 1 +
                             METRICS_MAX_CONNECTIONS);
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
      if (!transientAcceptFailure(ec)) co_return Error{ec.message()};
      metrics.ControlAcceptFailures.add();
      logBounded(log, state->AcceptFailureLines, "Error: ", ec);
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    metrics.ControlAccepted.add();
    admitConnection(executor, std::move(conn), peer, state);
  }
}

// GCC 12 takes Asio's coroutine frame, allocated by aligned_alloc and freed by free behind
// Asio's operator delete, for a mismatched pair once it inlines the allocation into this
// function: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> handleTCPRequest(tcp::socket conn, tcp::endpoint peer, ConnectionHold hold) {
  ControlState& state = hold.state();
  Metrics& metrics = state.Context.metrics;
  Log& log = state.Context.log;
  // One deadline for the whole request, type code and fields.
  asio::steady_timer timer(conn.get_executor(), state.Limits.RequestDeadline);
  std::error_code ec;
  // A connection that gives its place to a newcomer is reset (its line and count were
  // written when it gave way): what it waits for is cancelled, and it ends below.
  hold.onGiveWay(canceller(conn, timer));
  std::array<char, 4> typeBytes;
  ReadResult typeRead;
  if (!hold.gaveWay()) typeRead = co_await readBefore(conn, asio::buffer(typeBytes), timer);
  if (hold.gaveWay() || typeRead.TimedOut || typeRead.Error) {
    if (hold.gaveWay()) {
      resetConnection(conn);
    } else if (typeRead.TimedOut) {
      metrics.ControlClosedDeadline.add();
      logBounded(log, state.ReadFailureLines, "Error: ", REQUEST_DEADLINE_TEXT);
    } else {
      metrics.ControlReadFailures.add();
      logBounded(log, state.ReadFailureLines,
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
    if (hold.gaveWay() || bodyRead.TimedOut) {
      if (hold.gaveWay()) {
        resetConnection(conn);
        co_return;
      }
      metrics.ControlClosedDeadline.add();
      logBounded(log, state.ReadFailureLines, "Error: ", REQUEST_DEADLINE_TEXT);
      conn.close(ec);
      co_return;
    }
    length = bodyRead.Bytes;
  }

  const ControlLimits& limits = state.Limits;
  WriteOutcome outcome = WriteOutcome::Written;
  {
    // An export of a session the client owns waits for a place under the reply budget,
    // still a waiting connection under the request deadline; other replies are a few bytes
    // written at once, and take none.
    std::optional<ReplyBudget::Claim> claim;
    if (static_cast<MessageType>(type) == MessageType::Export) {
      // As answerRequest reads it: an ID cut short counts as 0.
      const uint32_t id = length == 4 ? getU32(body.data()) : 0;
      if (std::optional<uint64_t> pinned = state.Context.registry.recordBytes(id, peer.address())) {
        claim.emplace(state.Replies, peer.address(),
                      ReplyBudget::Cost{exportPieceBytes(SIZE_MAX), id, *pinned},
                      [&timer] { timer.cancel(); });
        claim->onGiveWay(canceller(conn, timer));
        if (!claim->granted()) {
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (hold.gaveWay() || !claim->granted()) {
            // Granted, it may have given its place up again before this task came round.
            if (hold.gaveWay() || claim->gaveWay()) {
              if (claim->gaveWay()) metrics.ControlClosedShare.add();
              resetConnection(conn);
              co_return;
            }
            metrics.ControlClosedDeadline.add();
            logBounded(log, state.ReadFailureLines, "Error: ", REQUEST_DEADLINE_TEXT);
            conn.close(ec);
            co_return;
          }
        }
      }
    }
    hold.requestDelivered();

    ControlReply reply =
        answerRequest(type, std::string_view(body.data(), length), peer, state.Context);
    size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    ReplyProgress progress(limits.ReplyProgressWindow, limits.MinReplyProgressBytes, start);
    auto endBy = std::chrono::steady_clock::time_point::max();
    const auto check =
        std::min(limits.ReplyStallDeadline, limits.ReplyProgressWindow) / STALL_CHECKS;
    const std::function<bool()> claimGaveWay = [&claim] { return claim && claim->gaveWay(); };
    if (reply.Records) {
      metrics.Exports.add();
      const PacketSnapshot& records = *reply.Records;
      // The piece is reserved whole, so that what the reply holds is known while it runs.
      const size_t pieceBytes = reply.Header.size() + exportPieceBytes(records.size());
      if (claim) claim->resize(pieceBytes, records.pinnedBytes());
      // Its lifetime follows from the longest document these records make.
      const uint64_t pieces = (records.size() + EXPORT_PIECE_RECORDS - 1) / EXPORT_PIECE_RECORDS;
      endBy =
          start + replyLifetime(reply.Header.size() + std::max<uint64_t>(pieces, 1) *
                                                          exportPieceBytes(EXPORT_PIECE_RECORDS),
                                limits.MinReplyRate, limits.MinReplyLifetime);
      // The header leaves with the first piece, so a small document is still one write.
      size_t headerBytes = reply.Header.size();
      std::string piece = std::move(reply.Header);
      piece.reserve(pieceBytes);
      for (size_t first = 0; outcome == WriteOutcome::Written;) {
        size_t last = std::min(first + EXPORT_PIECE_RECORDS, records.size());
        appendExportRecords(records, first, last, piece);
        // A peer that went away makes this fail, which ends the document.
        outcome = co_await writeAll(conn, asio::buffer(piece), timer, limits.ReplyStallDeadline,
                                    progress, check, endBy, written, claimGaveWay);
        if (last == records.size()) break;
        piece.clear();
        first = last;
      }
      metrics.ExportBytes.add(written > headerBytes ? written - headerBytes : 0);
      if (claim && claim->gaveWay()) outcome = WriteOutcome::GaveWay;
    } else if (!reply.Header.empty()) {
      std::string whole = std::move(reply.Header) + reply.Body;
      // A peer that went away makes this fail, which changes nothing that follows.
      outcome = co_await writeAll(conn, asio::buffer(whole), timer, limits.ReplyStallDeadline,
                                  progress, check, endBy, written, claimGaveWay);
    }
  }  // The records and the reply's place are let go here, not held through the linger.

  if (outcome == WriteOutcome::Stalled || outcome == WriteOutcome::Expired ||
      outcome == WriteOutcome::GaveWay) {
    // A reader that takes nothing, or too little for the reply's lifetime, is not waited
    // for: a reset drops what the kernel still holds for it, too.
    (outcome == WriteOutcome::Stalled   ? metrics.ControlClosedDeadline
     : outcome == WriteOutcome::Expired ? metrics.ControlClosedLifetime
                                        : metrics.ControlClosedShare)
        .add();
    resetConnection(conn);
    co_return;
  }
  conn.shutdown(tcp::socket::shutdown_send, ec);
  // The linger needs no reactor: off it, the reactor's record of the socket is reused by the
  // next connection at once, and a flood of answered connections leaves no record per
  // connection behind (the reactor keeps as many as were ever registered at once, among the
  // pages of the connections' freed memory, which they would keep resident).
  struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
  } lingering{conn.release(ec)};
  if (ec) co_return;
  timer.expires_after(LINGER);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
