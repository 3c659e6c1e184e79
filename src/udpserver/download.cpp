// Placeholder: replaced by the paced streams.
#include "udpserver/download.hpp"

#include "common.hpp"
#include "udpserver/address.hpp"

void startDownload(uint32_t sessionId, const asio::ip::udp::endpoint& to, int) {
  logLine("Discard DOWNLOAD_CONTINUE from", addressText(to), "with", 0, "packets of size", 0,
          "on closed session ID", sessionId);
}
