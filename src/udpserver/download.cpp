#include "udpserver/download.hpp"

#include <limits>
#include <memory>

#include "common.hpp"
#include "udpserver/address.hpp"
#include "udpserver/pacer.hpp"
#include "udpserver/sessions.hpp"

void startDownload(uint32_t sessionId, const asio::ip::udp::endpoint& to, int socketFd) {
  auto [session, found] = lookupSession(sessionId);
  if (!found || unmapped(to.address()) != session.Owner) {
    logLine("Discard DOWNLOAD_CONTINUE from", addressText(to), "with", 0, "packets of size", 0,
            "on closed session ID", sessionId);
    return;
  }
  logLine("DOWNLOAD_CONTINUE from", addressText(to), "with", session.NumPackets, "packets of size",
          session.PacketSize, "with session ID", sessionId);
  udpSend(socketFd, to, session.NumPackets, sessionId, session.PacketSize, session.Rate);
}

int64_t pauseNanos(uint32_t packetSize, uint32_t rate) {
  double pause = CalcPause(packetSize, rate);
  // 2^63 is exact as a double; converting anything from there on would be undefined.
  if (pause >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(pause);
}

void udpSend(int udpConn, const asio::ip::udp::endpoint& addr, uint32_t numPackets,
             uint32_t sessionId, uint32_t packetSize, uint32_t rate) {
  // The size is checked before anything is allocated: any 32-bit value can be requested.
  if (numPackets == 0 || packetSize > MAX_DATAGRAM_SIZE) return;
  auto s = std::make_unique<Stream>();
  s->Socket = udpConn;
  s->To = addr;
  s->Size = packetSize;
  s->Count = numPackets;
  // Zero-filled; a size below 12 carries the leading bytes of the header that fit.
  s->Buffer = std::make_unique<unsigned char[]>(packetSize);
  putClipped(s->Buffer.get(), packetSize, 0, DATA);
  putClipped(s->Buffer.get(), packetSize, 4, sessionId);
  s->Pause = pauseNanos(packetSize, rate);
  s->Due = steadyNanos() + s->Pause;
  addStream(std::move(s));
}
