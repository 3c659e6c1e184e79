// The answers to control requests: opening sessions under the admission rule, exports and
// the version, as reply bytes and log lines; no socket involved.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "udpserver/line_budget.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/sessions.hpp"

// What answering a request uses; the server object owns each part.
struct ControlContext {
  SessionRegistry& registry;
  Metrics& metrics;
  Log& log;
  // The admission rule's limit in bit/s; 0 for none.
  uint64_t bandwidthLimit;
  // The budget of the lines of requests refused over a cap on sessions.
  LineBudget& capLines;
};

// What the server sends back for one request: Header, then Body, then, for an export that
// found its session, the export document of Records. An empty Header means no reply at all.
struct ControlReply {
  std::string Header;
  std::string Body;
  std::optional<PacketSnapshot> Records;
};

// Returns the number of request bytes that follow the type code: 12 for UPLOAD and
// DOWNLOAD, 4 for EXPORT, 0 for anything else.
size_t requestBodyLength(uint32_t type);

// Handles one request whose type code has been read: body holds the bytes that arrived
// after it (possibly fewer than requestBodyLength; a field not there in full counts as 0,
// bytes beyond the fields are ignored), peer is the client. Writes the log lines, opens or
// exports sessions and returns the reply. Safe for any input.
ControlReply answerRequest(uint32_t type, std::string_view body,
                           const asio::ip::tcp::endpoint& peer, const ControlContext& context);
