/*
 * Turns a client's request to continue a download into a paced stream, or into a counter and a
 * discard line. start tests the session and its owner, then the timing, then the caps; only the
 * caps book anything, so an earlier refusal has nothing to give back. One pause, worked out from
 * size and rate, feeds the timing test, the egress, the datagram rate and the stream itself, so
 * what is admitted matches what is sent. The slot from the caps moves into the stream, which moves
 * into the pacer. udpSend goes from a rate straight to the pacer without these tests.
 */
#include "udpserver/download.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "protocol/clock.hpp"
#include "protocol/pause.hpp"
#include "udpserver/address.hpp"
#include "udpserver/limits.hpp"

namespace {

// What a discard line says after "over the": the bound and its value. A prefix (IPv4 /24,
// IPv6 /56) is a "network", an IPv6 /48 a "/48".
std::string boundText(CapReached which, uint64_t value) {
  std::string v = std::to_string(value);
  switch (which) {
    case CapReached::Session:
      return "cap of " + v + " streams per session";
    case CapReached::Client:
      return "cap of " + v + " streams per client";
    case CapReached::Prefix:
      return "cap of " + v + " streams per network";
    case CapReached::Party:
      return "cap of " + v + " streams per /48";
    case CapReached::ClientEgress:
      return "sum of " + v + " bit/s per client";
    case CapReached::PrefixEgress:
      return "sum of " + v + " bit/s per network";
    case CapReached::PartyEgress:
      return "sum of " + v + " bit/s per /48";
    case CapReached::ServerEgress:
      return "sum of " + v + " bit/s in all";
    case CapReached::ClientDatagrams:
      return "sum of " + v + " datagrams/s per client";
    case CapReached::PrefixDatagrams:
      return "sum of " + v + " datagrams/s per network";
    case CapReached::PartyDatagrams:
      return "sum of " + v + " datagrams/s per /48";
    case CapReached::ServerDatagrams:
      return "sum of " + v + " datagrams/s in all";
    // A bound without a case above gets this text, so a new CapReached value needs a case here and
    // in refusals.
    default:
      return "cap of " + v + " streams in all";
  }
}

// Whole seconds by integer division: 10 and 3600 with the present limits. Everything but Pause
// gets the schedule's text, so None must not be passed in.
std::string boundText(TimingBound which) {
  if (which == TimingBound::Pause) {
    return "bound of " + std::to_string(MAX_STREAM_PAUSE_NS / 1'000'000'000) + " s between packets";
  }
  return "bound of " + std::to_string(MAX_STREAM_SCHEDULE_NS / 1'000'000'000) + " s per stream";
}

// What a line of a stream ended for another client's says after "packets:": the full bound
// it gave way to, and that its client holds the largest share (BlockShares::giver: its /48,
// network and client each the largest of their level, or its own among equals).
std::string evictionText(CapReached which, uint64_t value) {
  std::string v = std::to_string(value);
  if (which == CapReached::ServerEgress) {
    return "the streams' egress is at the sum of " + v +
           " bit/s in all and its client holds the largest share;";
  }
  if (which == CapReached::ServerDatagrams) {
    return "the streams' datagrams are at the sum of " + v +
           " datagrams/s in all and its client holds the largest share;";
  }
  return "all " + v + " streams are running and its client holds the largest share;";
}

// Coarser than the discard line: a prefix and a /48 share a counter, and the caps on streams per
// session and per client fall to the default.
Counter& refusals(Metrics& m, CapReached which) {
  switch (which) {
    case CapReached::ClientEgress:
      return m.StreamsRefusedClientEgress;
    case CapReached::ServerEgress:
      return m.StreamsRefusedServerEgress;
    case CapReached::Prefix:
    case CapReached::Party:
      return m.StreamsRefusedPrefixCap;
    case CapReached::PrefixEgress:
    case CapReached::PartyEgress:
      return m.StreamsRefusedPrefixEgress;
    case CapReached::ClientDatagrams:
      return m.StreamsRefusedClientDatagrams;
    case CapReached::PrefixDatagrams:
    case CapReached::PartyDatagrams:
      return m.StreamsRefusedPrefixDatagrams;
    case CapReached::ServerDatagrams:
      return m.StreamsRefusedServerDatagrams;
    default:
      return m.StreamsRefusedCap;
  }
}

}  // namespace

// Keeps references, so the registry, caps, pacer, metrics and log must outlive the starter.
DownloadStarter::DownloadStarter(SessionRegistry& registry, StreamCaps& caps, Pacer& pacer,
                                 Metrics& metrics, Log& log, uint64_t bandwidthLimit)
    : registry_(registry),
      caps_(caps),
      pacer_(pacer),
      metrics_(metrics),
      log_(log),
      bandwidthLimit_(bandwidthLimit),
      discardLines_(MAX_LOG_LINES_PER_SECOND),
      startLines_(MAX_LOG_LINES_PER_SECOND),
      evictLines_(MAX_LOG_LINES_PER_SECOND) {}

void DownloadStarter::start(uint32_t sessionId, const asio::ip::udp::endpoint& to, int socketFd,
                            int64_t nowNs) {
  auto [session, found] = registry_.lookupSession(sessionId);
  asio::ip::address owner = unmapped(to.address());
  // The port is not compared: the owner may ask from any port, and the stream goes to the one the
  // request came from. An unknown session and a wrong owner write the same line, with zeros for
  // count and size.
  if (!found || owner != session.Owner) {
    metrics_.StreamsDiscarded.add();
    if (admitLine(log_, discardLines_, nowNs)) {
      log_.line("Discard DOWNLOAD_CONTINUE from", addressText(to), "with", 0, "packets of size", 0,
                "on closed session ID", sessionId);
    }
    return;
  }
  const uint32_t count = session.NumPackets, size = session.PacketSize;
  // Counts nothing itself. Callers add to their refusal counter first, so a refusal is counted
  // even when the budget holds its line back.
  auto discard = [&](const std::string& bound) {
    if (admitLine(log_, discardLines_, nowNs)) {
      log_.line("Discard DOWNLOAD_CONTINUE from", addressText(to), "with", count, "packets of size",
                size, "on session ID", sessionId, "over the", bound);
    }
  };
  const int64_t pause = streamPause(size, session.Rate, bandwidthLimit_);
  // A stream that sends nothing (count 0, a size no datagram can have) takes no place and
  // meets no bound: it is logged as started, as ever, and ends at once.
  if (count == 0 || size > MAX_DATAGRAM_SIZE) {
    metrics_.StreamsStarted.add();
    if (admitLine(log_, startLines_, nowNs)) {
      log_.line("DOWNLOAD_CONTINUE from", addressText(to), "with", count, "packets of size", size,
                "with session ID", sessionId);
    }
    return;
  }
  // Comes before the caps, so a stream refused for its timing never takes a place or ends another
  // client's stream.
  if (TimingBound t = timingBoundPassed(count, pause); t != TimingBound::None) {
    (t == TimingBound::Pause ? metrics_.StreamsRefusedPause : metrics_.StreamsRefusedSchedule)
        .add();
    discard(boundText(t));
    return;
  }
  StreamRequest request{sessionId, to, count, size,
                        streamEgress(size, pause, caps_.unpacedEgress()),
                        streamDatagrams(pause, caps_.unpacedDatagrams())};
  StreamSlot slot;
  // evicted_ is reused from call to call and not cleared here, so take must leave it with this
  // call's ended streams only.
  if (CapReached cap = caps_.take(request, slot, &evicted_); cap != CapReached::None) {
    refusals(metrics_, cap).add();
    discard(boundText(cap, caps_.limit(cap)));
    return;
  }
  if (!evicted_.Streams.empty()) {
    pacer_.dropEnded();
    const std::string why = evictionText(evicted_.Bound, caps_.limit(evicted_.Bound));
    for (const StreamRequest& e : evicted_.Streams) {
      metrics_.StreamsEndedEvicted.add();
      if (admitLine(log_, evictLines_, nowNs)) {
        log_.line("End stream to", addressText(e.To), "with session ID", e.SessionId, "of", e.Count,
                  "packets:", why, "its place goes to", addressText(to));
      }
    }
  }
  metrics_.StreamsStarted.add();
  if (admitLine(log_, startLines_, nowNs)) {
    log_.line("DOWNLOAD_CONTINUE from", addressText(to), "with", count, "packets of size", size,
              "with session ID", sessionId);
  }
  // Cannot be null here: the count and size that newPausedStream turns down have already returned
  // above. Keep the two tests alike.
  auto s = newPausedStream(socketFd, to, count, sessionId, size, pause);
  // The slot goes in before add, which takes the stream away from this function.
  s->Slot = std::move(slot);
  pacer_.add(std::move(s));
}

int64_t pauseNanos(uint32_t packetSize, uint32_t rate) {
  double pause = CalcPause(packetSize, rate);
  // 2^63 is exact as a double; converting anything from there on would be undefined.
  if (pause >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(pause);
}

int64_t streamPause(uint32_t packetSize, uint32_t rate, uint64_t bandwidthLimit) {
  int64_t pause = pauseNanos(packetSize, rate);
  // A pause that the session's own rate gives is kept; the limit comes in only where that pause is
  // 0.
  if (pause != 0 || bandwidthLimit == 0) return pause;
  // Rates have 32 bits, so a larger limit is clamped to 4,294,967,295. A bare cast would wrap:
  // 5,000,000,000 would become 705,032,704.
  uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(bandwidthLimit, UINT32_MAX));
  // The headers alone at the limit, rounded up: at least 1 ns, so never unpaced.
  uint64_t headerBits = uint64_t{DATAGRAM_HEADER_BYTES} * 8 * 1'000'000'000;
  // 224 ns at 1 Gbit/s; at 3 Gbit/s 74.7 becomes 75. The largest value, at 1 bit/s, is
  // 224,000,000,000, well within int64.
  int64_t headers =
      static_cast<int64_t>(headerBits / bandwidthLimit + (headerBits % bandwidthLimit != 0));
  // For size 0 pauseNanos gives 0, and the headers' pause decides.
  return std::max(pauseNanos(packetSize, limit), headers);
}

TimingBound timingBoundPassed(uint32_t numPackets, int64_t pause) {
  if (pause > MAX_STREAM_PAUSE_NS) return TimingBound::Pause;
  // Divides because count x pause can pass int64 even with the pause within its bound; pause > 0
  // keeps the divisor from being 0. With a pause of 1 ms, 3,600,000 datagrams pass and one more is
  // refused.
  if (pause > 0 && numPackets > MAX_STREAM_SCHEDULE_NS / pause) return TimingBound::Schedule;
  return TimingBound::None;
}

std::unique_ptr<Stream> newStream(int udpConn, const asio::ip::udp::endpoint& addr,
                                  uint32_t numPackets, uint32_t sessionId, uint32_t packetSize,
                                  uint32_t rate) {
  return newPausedStream(udpConn, addr, numPackets, sessionId, packetSize,
                         pauseNanos(packetSize, rate));
}

std::unique_ptr<Stream> newPausedStream(int udpConn, const asio::ip::udp::endpoint& addr,
                                        uint32_t numPackets, uint32_t sessionId,
                                        uint32_t packetSize, int64_t pause) {
  // Any 32-bit size can be requested; no datagram can be larger than this.
  if (numPackets == 0 || packetSize > MAX_DATAGRAM_SIZE) return nullptr;
  auto s = std::make_unique<Stream>();
  s->Socket = udpConn;
  s->To = addr;
  s->SessionId = sessionId;
  s->Size = packetSize;
  s->Count = numPackets;
  s->Pause = pause;
  s->MaxBehind = s->Slack = streamBehindBound(numPackets, pause);
  // The clock is read here, so the first datagram is due one pause after the stream is made, not
  // after the request's nowNs.
  s->Due = steadyNanos() + s->Pause;
  return s;
}

void udpSend(Pacer& pacer, int udpConn, const asio::ip::udp::endpoint& addr, uint32_t numPackets,
             uint32_t sessionId, uint32_t packetSize, uint32_t rate, StreamSlot slot) {
  auto s = newStream(udpConn, addr, numPackets, sessionId, packetSize, rate);
  // With nothing to send, the slot, taken by value, is destroyed on return and never reaches the
  // pacer.
  if (!s) return;
  s->Slot = std::move(slot);
  pacer.add(std::move(s));
}
