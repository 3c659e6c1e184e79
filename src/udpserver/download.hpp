// Download streams: paced DATA datagrams from the server to a client.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>

#include "udpserver/pacer.hpp"
#include "udpserver/stream_caps.hpp"

// Starts a download stream for session sessionId towards `to`, sent on the measurement
// socket socketFd, when the session exists, to's IP address owns it and no stream cap of
// caps is reached; otherwise logs the discard line (within a LineBudget) and sends nothing.
// Called on the receiver's thread only; does not wait.
void startDownload(uint32_t sessionId, const asio::ip::udp::endpoint& to, int socketFd,
                   StreamCaps& caps = streamCaps());

// Returns the pause between a stream's datagrams in whole nanoseconds: CalcPause with the
// fraction dropped (0 for rate 0 or size 0; the maximum for a pause beyond int64).
int64_t pauseNanos(uint32_t packetSize, uint32_t rate);

// Returns a stream of numPackets DATA datagrams of packetSize bytes to addr, sent on the
// socket udpConn: datagram i (from 0) carries index i and leaves no earlier than
// (i + 1) pauses from now. The stream holds copies of everything it needs and never looks
// at the session again. Returns nothing for a size above MAX_DATAGRAM_SIZE or a count of 0.
std::unique_ptr<Stream> newStream(int udpConn, const asio::ip::udp::endpoint& addr,
                                  uint32_t numPackets, uint32_t sessionId, uint32_t packetSize,
                                  uint32_t rate);

// Hands newStream(...) to the process's pacer, with the place under the caps in slot.
// Does not wait.
void udpSend(int udpConn, const asio::ip::udp::endpoint& addr, uint32_t numPackets,
             uint32_t sessionId, uint32_t packetSize, uint32_t rate, StreamSlot slot = {});
