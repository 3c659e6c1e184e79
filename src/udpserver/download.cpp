#include "udpserver/download.hpp"

#include <limits>
#include <memory>

#include "protocol/clock.hpp"
#include "protocol/pause.hpp"
#include "udpserver/address.hpp"
#include "udpserver/limits.hpp"

namespace {

// What the cap's log line says after its value.
const char* capText(CapReached which) {
  switch (which) {
    case CapReached::Session:
      return "streams per session";
    case CapReached::Address:
      return "streams per address";
    default:
      return "streams in all";
  }
}

}  // namespace

DownloadStarter::DownloadStarter(SessionRegistry& registry, StreamCaps& caps, Pacer& pacer,
                                 Metrics& metrics, Log& log)
    : registry_(registry),
      caps_(caps),
      pacer_(pacer),
      metrics_(metrics),
      log_(log),
      discardLines_(MAX_LOG_LINES_PER_SECOND),
      startLines_(MAX_LOG_LINES_PER_SECOND) {}

void DownloadStarter::start(uint32_t sessionId, const asio::ip::udp::endpoint& to, int socketFd,
                            int64_t nowNs) {
  auto [session, found] = registry_.lookupSession(sessionId);
  asio::ip::address owner = unmapped(to.address());
  if (!found || owner != session.Owner) {
    metrics_.StreamsDiscarded.add();
    if (admitLine(log_, discardLines_, nowNs)) {
      log_.line("Discard DOWNLOAD_CONTINUE from", addressText(to), "with", 0, "packets of size", 0,
                "on closed session ID", sessionId);
    }
    return;
  }
  StreamSlot slot;
  if (CapReached cap = caps_.take(sessionId, owner, slot); cap != CapReached::None) {
    metrics_.StreamsRefusedCap.add();
    if (admitLine(log_, discardLines_, nowNs)) {
      log_.line("Discard DOWNLOAD_CONTINUE from", addressText(to), "with", session.NumPackets,
                "packets of size", session.PacketSize, "on session ID", sessionId,
                "over the cap of", caps_.limit(cap), capText(cap));
    }
    return;
  }
  metrics_.StreamsStarted.add();
  if (admitLine(log_, startLines_, nowNs)) {
    log_.line("DOWNLOAD_CONTINUE from", addressText(to), "with", session.NumPackets,
              "packets of size", session.PacketSize, "with session ID", sessionId);
  }
  udpSend(pacer_, socketFd, to, session.NumPackets, sessionId, session.PacketSize, session.Rate,
          std::move(slot));
}

int64_t pauseNanos(uint32_t packetSize, uint32_t rate) {
  double pause = CalcPause(packetSize, rate);
  // 2^63 is exact as a double; converting anything from there on would be undefined.
  if (pause >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(pause);
}

std::unique_ptr<Stream> newStream(int udpConn, const asio::ip::udp::endpoint& addr,
                                  uint32_t numPackets, uint32_t sessionId, uint32_t packetSize,
                                  uint32_t rate) {
  // Any 32-bit size can be requested; no datagram can be larger than this.
  if (numPackets == 0 || packetSize > MAX_DATAGRAM_SIZE) return nullptr;
  auto s = std::make_unique<Stream>();
  s->Socket = udpConn;
  s->To = addr;
  s->SessionId = sessionId;
  s->Size = packetSize;
  s->Count = numPackets;
  s->Pause = pauseNanos(packetSize, rate);
  s->Due = steadyNanos() + s->Pause;
  return s;
}

void udpSend(Pacer& pacer, int udpConn, const asio::ip::udp::endpoint& addr, uint32_t numPackets,
             uint32_t sessionId, uint32_t packetSize, uint32_t rate, StreamSlot slot) {
  auto s = newStream(udpConn, addr, numPackets, sessionId, packetSize, rate);
  if (!s) return;
  s->Slot = std::move(slot);
  pacer.add(std::move(s));
}
