// The control channel: one request per TCP connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "udpserver/address.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/sessions.hpp"

// What the server sends back for one request: Header, then Body, then, for an export that
// found its session, the export document of Records. An empty Header means no reply at all.
struct ControlReply {
  std::string Header;
  std::string Body;
  std::optional<PacketSnapshot> Records;
};

// An export document goes out in pieces of this many records (some 250 KB), so that a
// large one neither stalls the other connections while it is encoded nor is held whole in
// memory while a slow client reads it.
inline constexpr size_t EXPORT_PIECE_RECORDS = 4096;

// Returns the number of request bytes that follow the type code: 12 for UPLOAD and
// DOWNLOAD, 4 for EXPORT, 0 for anything else.
size_t requestBodyLength(uint32_t type);

// Handles one request whose type code has been read: body holds the bytes that arrived
// after it (possibly fewer than requestBodyLength; a field not there in full counts as 0,
// bytes beyond the fields are ignored), peer is the client. Writes the log lines, opens or
// exports sessions and returns the reply. Safe for any input.
ControlReply answerRequest(uint32_t type, std::string_view body,
                           const asio::ip::tcp::endpoint& peer);

// Appends to out the part of the export document that holds records first to last - 1:
// the opening bracket before record 0, the closing one after the last record. Records are
// {"PacketId":…,"Size":…,"RecvTime":…} objects in order of arrival, compact, comma-separated.
void appendExportRecords(const PacketSnapshot& packets, size_t first, size_t last,
                         std::string& out);

// Returns the whole export document, "[]" when there are no records.
std::string exportDocument(const PacketSnapshot& packets);

// The bounds on control connections. The defaults are those of limits.hpp; tests pass
// shorter ones.
struct ControlLimits {
  std::chrono::steady_clock::duration RequestDeadline = CONTROL_REQUEST_DEADLINE;
  std::chrono::steady_clock::duration ReplyStallDeadline = CONTROL_REPLY_STALL_DEADLINE;
  size_t MaxWaitingPerAddress = MAX_WAITING_CONNECTIONS_PER_ADDRESS;
  uint32_t LogLinesPerSecond = MAX_LOG_LINES_PER_SECOND;
};

// The number of connections from each address that wait for their request. IPv4-mapped
// addresses count as IPv4, and all IPv6 addresses of one /64 as one, since one host may
// hold a whole /64. Used from the control thread only.
class WaitingConnections {
 public:
  explicit WaitingConnections(size_t perAddressCap) : cap_(perAddressCap) {}

  // Counts one more connection from a and returns true, unless a's count is at the cap.
  bool tryAdd(const asio::ip::address& a);
  // Counts one fewer connection from a, which tryAdd counted.
  void remove(const asio::ip::address& a);
  // Returns the count of a's address (or /64).
  size_t count(const asio::ip::address& a) const;
  // Returns the number of addresses with a connection waiting; a count of 0 is not kept.
  size_t addresses() const { return counts_.size(); }

 private:
  static asio::ip::address key(const asio::ip::address& a);
  size_t cap_;
  std::unordered_map<asio::ip::address, size_t> counts_;
};

// What the connections of one listener share: their bounds, the waiting counts and the
// budgets of the log lines their clients can cause. Defined in control.cpp.
struct ControlState;

// One accepted connection's place in the control state: counted open for its life, and
// among those waiting for their request from its address until requestDelivered.
class ConnectionHold {
 public:
  // For a connection from `from` that state's waiting counts have just admitted.
  ConnectionHold(std::shared_ptr<ControlState> state, const asio::ip::address& from);
  ConnectionHold(ConnectionHold&& other) noexcept;
  ConnectionHold& operator=(ConnectionHold&&) = delete;
  ~ConnectionHold();

  // The request has been read (or will never be): the connection waits no more.
  void requestDelivered();
  ControlState& state() const { return *state_; }

 private:
  std::shared_ptr<ControlState> state_;
  asio::ip::address from_;
  bool waiting_ = true;
};

// Returns a TCP socket listening on local with the given backlog: IPv4 peers accepted on a
// dual-stack address, address reuse on. A failure of any step is fatal (CheckError).
asio::ip::tcp::acceptor openListener(const asio::any_io_executor& executor,
                                     const ListenAddress& local, int backlog);

// The listener task: binds the control address and accepts connections for ever.
asio::awaitable<void> tcpServer(ControlLimits limits = {});

// Accepts connections on the listening acceptor for ever, each answered by its own task
// under the limits. Returns only by ending the process on a failure the listener cannot
// recover from.
asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor acceptor, ControlLimits limits);

// One connection's task: reads one request, answers it, half-closes, lingers 1 s, closes.
// peer is the client's address as accept reported it, which stays known even when the
// client resets the connection before it is read. A request not delivered whole within the
// request deadline, or a reply not taken for the stall deadline, closes it early.
asio::awaitable<void> handleTCPRequest(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer,
                                       ConnectionHold hold);
