// The client side of the control protocol: one request per TCP connection, the reply read
// up to the server's half-close, every step bounded by a time-out.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"
#include "udpclient/stats.hpp"

// Why a request failed; each kind leads to its own exit status.
enum class Fault {
  None,
  Network,      // unreachable, timed out, or a reply that is not what the protocol says
  Busy,         // the server refused the session ("Server too busy")
  SessionGone,  // the session is not (or no longer) known to the server
};

struct Status {
  Fault Kind = Fault::None;
  std::string Text;  // one line for the user, without the program name
  bool ok() const { return Kind == Fault::None; }
};

// Where the server is. Resolution yields candidate addresses; the first control request
// keeps the one that answered, so that every later request and datagram comes from and goes
// to the same address family (a session belongs to the address that opened it).
struct ServerAddress {
  std::string Host;
  std::vector<asio::ip::address> Candidates;
  uint16_t TcpPort = DEFAULT_TCP_PORT;
  uint16_t UdpPort = DEFAULT_UDP_PORT;
  std::chrono::milliseconds Timeout{3000};
};

// Resolves host (a name, an address, or an IPv6 address in brackets) within the time-out.
Status resolveServer(const std::string& host, ServerAddress& server);

// Sends one request on a new connection and reads the reply up to end of stream. Each of
// connect, write and every read must finish within the server's time-out.
Status controlRequest(ServerAddress& server, std::span<const unsigned char> request,
                      std::string& reply);

// Opens an UPLOAD or DOWNLOAD session; Fault::Busy when the server refuses it.
Status openSession(ServerAddress& server, MessageType type, uint32_t count, uint32_t size,
                   uint32_t rate, uint32_t& sessionId);

// Fetches a session's records in arrival order; Fault::SessionGone when it is unknown.
Status exportRecords(ServerAddress& server, uint32_t sessionId, std::vector<Arrival>& records);

// Asks for the protocol version.
Status queryVersion(ServerAddress& server, uint32_t& version);

// Parses the export document, a JSON array of objects with the integer members "PacketId",
// "Size" and "RecvTime". Returns false for anything else.
bool parseExport(std::string_view document, std::vector<Arrival>& records);

// Opens a UDP socket connected to the server's measurement port.
Status openMeasurementSocket(const ServerAddress& server, asio::ip::udp::socket& sock);

// "host:port" for messages, with brackets around an IPv6 address.
std::string endpointText(const asio::ip::address& address, uint16_t port);
