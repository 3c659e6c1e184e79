// Download streams: paced DATA datagrams from the server to a client.
#pragma once

#include <cstdint>

#include <asio/ip/udp.hpp>

// Starts a download stream for session sessionId towards `to`, sent on the measurement
// socket socketFd, when the session exists and to's IP address owns it; otherwise logs the
// discard line and sends nothing. Called on the receiver's thread; does not wait.
void startDownload(uint32_t sessionId, const asio::ip::udp::endpoint& to, int socketFd);
