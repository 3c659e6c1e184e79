// The control channel: one request per TCP connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The listener task: binds the control address and accepts connections for ever.
asio::awaitable<void> tcpServer();

// One connection's task: reads one request, answers it, half-closes, lingers 1 s, closes.
// peer is the client's address as accept reported it, which stays known even when the
// client resets the connection before it is read.
asio::awaitable<void> handleTCPRequest(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer);
