/*
 * Talks to the server over TCP with Asio, checks its binary replies, reads the exported records
 * and opens the UDP socket for the measurement. resolveServer has to succeed first, because it
 * fills the Candidates that connecting and openMeasurementSocket rely on. openSession,
 * exportRecords and queryVersion each build a request, pass it to controlRequest and decode the
 * reply. The shared state is the caller's ServerAddress, whose candidates shrink to one at the
 * first successful connect. Asynchronous steps go through waitFor, which turns them into blocking
 * calls with a time limit.
 */
#include "udpclient/protocol.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <optional>

#include "protocol/protocol.hpp"
#include "protocol/wire.hpp"
#include "udpclient/units.hpp"

namespace {

using asio::ip::tcp;

// formatNanos is given nanoseconds, hence the factor: 3000 ms become 3e9.
std::string secondsText(std::chrono::milliseconds t) { return formatNanos(t.count() * 1e6); }

// Runs ctx until the operation that reports into `done` has finished or the time-out has
// passed. On a time-out, closing the socket aborts the operation, and the handler is run
// before returning, so that nothing refers to the caller's frame afterwards.
template <typename Closable>
std::error_code waitFor(asio::io_context& ctx, Closable& target, std::chrono::milliseconds timeout,
                        const std::optional<std::error_code>& done) {
  // A context that ran out of work in an earlier call stays stopped, and run_for would return at
  // once without this.
  ctx.restart();
  ctx.run_for(timeout);
  if (done) return *done;
  std::error_code ignored;
  // A socket can be closed; a resolver has no close, so its lookup is cancelled.
  if constexpr (requires { target.close(ignored); }) {
    target.close(ignored);
  } else {
    target.cancel();
  }
  ctx.restart();
  ctx.run();
  // The aborted operation has set `done` by now, but callers get timed_out instead, which they
  // compare against to word their message.
  return asio::error::timed_out;
}

std::string statusText(std::string_view reply, size_t headerSize) {
  // substr throws when the position is past the end, so the header size is capped at the reply's
  // length.
  std::string text(reply.substr(std::min(reply.size(), headerSize)));
  return text.empty() ? "no reason given" : text;
}

// Connects to the first candidate that accepts; narrows the candidates to it.
Status connectServer(ServerAddress& server, asio::io_context& ctx, tcp::socket& sock) {
  // Stays the result when there are no candidates to try.
  std::error_code last = asio::error::host_not_found;
  std::string where = server.Host + ":" + std::to_string(server.TcpPort);
  for (const auto& address : server.Candidates) {
    tcp::endpoint endpoint(address, server.TcpPort);
    where = endpointText(address, server.TcpPort);
    std::error_code ignored;
    // Drops what a failed attempt left behind. async_connect opens a closed socket for the
    // endpoint's own protocol, so IPv4 and IPv6 candidates can follow each other.
    sock.close(ignored);
    std::optional<std::error_code> done;
    sock.async_connect(endpoint, [&](std::error_code ec) { done = ec; });
    last = waitFor(ctx, sock, server.Timeout, done);
    if (!last) {
      // `address` refers into the vector being replaced. The braces copy it first, and the return
      // ends the loop before the old elements are touched again.
      server.Candidates = {address};
      return {};
    }
  }
  // Only the last candidate's failure is reported; `where` and `last` are overwritten on each
  // attempt.
  if (last == asio::error::timed_out) {
    return {Fault::Network,
            "cannot connect to " + where + ": no answer within " + secondsText(server.Timeout)};
  }
  return {Fault::Network, "cannot connect to " + where + ": " + last.message()};
}

// Reads a signed decimal integer at text[pos], moving pos past it.
bool readInteger(std::string_view text, size_t& pos, int64_t& value) {
  auto r = std::from_chars(text.data() + pos, text.data() + text.size(), value);
  // Covers missing digits and values beyond 64 bits. from_chars skips no leading space, so callers
  // do that first.
  if (r.ec != std::errc()) return false;
  pos = static_cast<size_t>(r.ptr - text.data());
  return true;
}

void skipSpace(std::string_view text, size_t& pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\r' || text[pos] == '\t')) {
    ++pos;
  }
}

bool expect(std::string_view text, size_t& pos, char c) {
  // Spaces stay skipped even when the character does not match.
  skipSpace(text, pos);
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Reads one record object; its three members may come in any order but each exactly once.
bool readRecord(std::string_view text, size_t& pos, Arrival& out) {
  if (!expect(text, pos, '{')) return false;
  int64_t values[3] = {0, 0, 0};
  bool seen[3] = {false, false, false};
  // The quotes belong to the keys, so a longer name that merely starts like one of these does not
  // match.
  static constexpr std::string_view keys[3] = {"\"PacketId\"", "\"Size\"", "\"RecvTime\""};
  for (int member = 0; member < 3; ++member) {
    if (member > 0 && !expect(text, pos, ',')) return false;
    skipSpace(text, pos);
    int k = 0;
    while (k < 3 && text.substr(pos, keys[k].size()) != keys[k]) ++k;
    // Three passes without an unknown or repeated key mean that all three members were present.
    if (k == 3 || seen[k]) return false;
    seen[k] = true;
    pos += keys[k].size();
    if (!expect(text, pos, ':')) return false;
    skipSpace(text, pos);
    if (!readInteger(text, pos, values[k])) return false;
  }
  if (!expect(text, pos, '}')) return false;
  // Checked before the cast, which would otherwise wrap: 4294967296 would become packet 0.
  if (values[0] < 0 || values[0] > int64_t{UINT32_MAX}) return false;
  out = {static_cast<uint32_t>(values[0]), values[1], values[2]};
  return true;
}

// A varying start for the search of a free high port.
uint16_t monotonicPort() {
  // The cast keeps the low 16 bits of the clock's tick count, which is enough for a starting
  // point.
  return static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::string endpointText(const asio::ip::address& address, uint16_t port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

Status resolveServer(const std::string& host, ServerAddress& server) {
  server.Host = host;
  server.Candidates.clear();
  std::string name = host;
  // make_address does not take the brackets, while server.Host keeps the text as the user gave it.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::error_code ec;
  auto literal = asio::ip::make_address(name, ec);
  // An address literal needs no lookup and becomes the only candidate.
  if (!ec) {
    server.Candidates.push_back(literal);
    return {};
  }
  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  std::optional<std::error_code> done;
  tcp::resolver::results_type results;
  // The handler writes to locals of this function, which is sound because waitFor returns only
  // after the handler has run.
  resolver.async_resolve(name, std::to_string(server.TcpPort),
                         [&](std::error_code e, tcp::resolver::results_type r) {
                           done = e;
                           results = std::move(r);
                         });
  ec = waitFor(ctx, resolver, server.Timeout, done);
  if (ec) return {Fault::Network, "cannot resolve " + host + ": " + ec.message()};
  // The resolver's order is kept, and it is the order in which connections are tried.
  for (const auto& entry : results) server.Candidates.push_back(entry.endpoint().address());
  if (server.Candidates.empty()) return {Fault::Network, "cannot resolve " + host};
  return {};
}

Status controlRequest(ServerAddress& server, std::span<const unsigned char> request,
                      std::string& reply) {
  asio::io_context ctx;
  tcp::socket sock(ctx);
  Status st = connectServer(server, ctx, sock);
  if (!st.ok()) return st;
  // After a successful connect the list holds just the connected address, so front() names the
  // real peer.
  std::string where = endpointText(server.Candidates.front(), server.TcpPort);
  std::optional<std::error_code> done;
  asio::async_write(sock, asio::buffer(request.data(), request.size()),
                    [&](std::error_code ec, size_t) { done = ec; });
  std::error_code ec = waitFor(ctx, sock, server.Timeout, done);
  if (ec) return {Fault::Network, "cannot send to " + where + ": " + ec.message()};
  reply.clear();
  constexpr size_t CHUNK = 256 * 1024;
  for (;;) {
    size_t old = reply.size();
    // Growing the string may move its storage, so the read's buffer is taken from data() afresh in
    // each round.
    reply.resize(old + CHUNK);
    size_t got = 0;
    done.reset();
    sock.async_read_some(asio::buffer(reply.data() + old, CHUNK), [&](std::error_code e, size_t n) {
      done = e;
      got = n;
    });
    // The time-out starts anew for each read, so a long reply may take longer in total as long as
    // data keeps coming.
    ec = waitFor(ctx, sock, server.Timeout, done);
    // Cuts the string back to the bytes that arrived; a read that ended with nothing leaves `got`
    // at 0.
    reply.resize(old + got);
    // The reply's length is not known beforehand: end of stream marks it complete, and this is the
    // loop's only successful exit.
    if (ec == asio::error::eof) return {};
    if (ec == asio::error::timed_out) {
      return {Fault::Network,
              "no complete reply from " + where + " within " + secondsText(server.Timeout)};
    }
    if (ec) return {Fault::Network, "cannot read from " + where + ": " + ec.message()};
  }
}

Status openSession(ServerAddress& server, MessageType type, uint32_t count, uint32_t size,
                   uint32_t rate, uint32_t& sessionId) {
  std::string reply;
  Status st = controlRequest(server, sessionRequest(type, count, size, rate), reply);
  if (!st.ok()) return st;
  uint32_t ack =
      code(type == MessageType::Upload ? MessageType::UploadAck : MessageType::DownloadAck);
  // The length is tested first, since the reads of the type at offset 0, the status at 4 and the
  // session id at 8 rely on it.
  if (reply.size() < SESSION_REPLY_SIZE || getU32(reply.data()) != ack) {
    return {Fault::Network,
            "unexpected reply to the session request (" + std::to_string(reply.size()) + " bytes)"};
  }
  uint32_t status = getU32(reply.data() + 4);
  // On refusal, whatever follows the fixed header is the server's reason in plain text.
  if (status == STATUS_FAIL) {
    return {Fault::Busy, "server refused the session: " + statusText(reply, SESSION_REPLY_SIZE)};
  }
  if (status != STATUS_OK) {
    return {Fault::Network, "unexpected status " + std::to_string(status) + " for the session"};
  }
  sessionId = getU32(reply.data() + 8);
  return {};
}

Status exportRecords(ServerAddress& server, uint32_t sessionId, std::vector<Arrival>& records) {
  std::string reply;
  Status st = controlRequest(server, exportRequest(sessionId), reply);
  if (!st.ok()) return st;
  // Length before content here too. A refusal is told apart by the status, not by a different type
  // code.
  if (reply.size() < EXPORT_REPLY_HEADER_SIZE ||
      getU32(reply.data()) != code(MessageType::ExportAck)) {
    return {Fault::Network,
            "unexpected reply to the export request (" + std::to_string(reply.size()) + " bytes)"};
  }
  uint32_t status = getU32(reply.data() + 4);
  if (status == STATUS_FAIL) {
    return {Fault::SessionGone, "session " + std::to_string(sessionId) +
                                    " is gone: " + statusText(reply, EXPORT_REPLY_HEADER_SIZE)};
  }
  if (status != STATUS_OK) {
    return {Fault::Network, "unexpected status " + std::to_string(status) + " for the export"};
  }
  std::string_view document(reply);
  // The view skips the binary header without copying what may be a long document.
  if (!parseExport(document.substr(EXPORT_REPLY_HEADER_SIZE), records)) {
    return {Fault::Network, "the export document is not a list of records"};
  }
  return {};
}

Status queryVersion(ServerAddress& server, uint32_t& version) {
  std::string reply;
  Status st = controlRequest(server, versionRequest(), reply);
  if (!st.ok()) return st;
  // This reply is a bare 32-bit number without type code or status, so its exact length is the
  // only thing to check.
  if (reply.size() != 4) {
    return {Fault::Network,
            "unexpected reply to the version request (" + std::to_string(reply.size()) + " bytes)"};
  }
  version = getU32(reply.data());
  return {};
}

bool parseExport(std::string_view text, std::vector<Arrival>& records) {
  // Earlier contents are dropped at once. When parsing fails later, the records read up to that
  // point remain in the vector, so the result counts only on true.
  records.clear();
  size_t pos = 0;
  if (!expect(text, pos, '[')) return false;
  skipSpace(text, pos);
  // An empty array is handled apart, because the loop below demands at least one record.
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
  } else {
    for (;;) {
      Arrival a;
      if (!readRecord(text, pos, a)) return false;
      records.push_back(a);
      skipSpace(text, pos);
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        // After a comma another record must follow, so a trailing comma as in "[{...},]" is
        // refused.
        continue;
      }
      if (!expect(text, pos, ']')) return false;
      break;
    }
  }
  skipSpace(text, pos);
  // Anything but white space after the closing bracket makes the document invalid.
  return pos == text.size();
}

Status openMeasurementSocket(const ServerAddress& server, asio::ip::udp::socket& sock) {
  // Needs at least one candidate. After a control request it is the address that answered, which
  // keeps the datagrams on the session's address family.
  asio::ip::udp::endpoint endpoint(server.Candidates.front(), server.UdpPort);
  std::error_code ec;
  sock.open(endpoint.protocol(), ec);
  // Connecting an unbound UDP socket sends nothing; it makes the system pick the local port that
  // the loop then looks at.
  if (!ec) sock.connect(endpoint, ec);
  // The server ignores datagrams from ports below 1024 (they could be aimed at a service);
  // a system whose ephemeral range reaches down there gets a port chosen here instead.
  for (uint16_t attempt = 0; !ec && sock.local_endpoint(ec).port() < 1024 && attempt < 64;
       ++attempt) {
    std::error_code ignored;
    // A bound socket cannot change its port, so a new one is opened for each attempt.
    sock.close(ignored);
    sock.open(endpoint.protocol(), ec);
    // The remainder keeps the port within 49152 to 65535: a sum of 20000 leaves 3616 and gives
    // 52768. The factor 257 spreads successive attempts apart.
    uint16_t port = static_cast<uint16_t>(49152 + (monotonicPort() + attempt * 257) % 16384);
    if (!ec) sock.bind({endpoint.protocol(), port}, ec);
    if (ec == asio::error::address_in_use) {
      // A port in use is no reason to give up, but the loop ends on any set code, so this one is
      // cleared before the next attempt.
      ec.clear();
      continue;
    }
    if (!ec) sock.connect(endpoint, ec);
  }
  if (ec) {
    return {Fault::Network, "cannot open a socket to " +
                                endpointText(endpoint.address(), server.UdpPort) + ": " +
                                ec.message()};
  }
  return {};
}
