// Download streams: paced DATA datagrams from the server to a client.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>

#include "udpserver/line_budget.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/pacer.hpp"
#include "udpserver/sessions.hpp"
#include "udpserver/stream_caps.hpp"

// Starts the download streams that DOWNLOAD_CONTINUE datagrams ask for: looks the session
// up in the registry, paces it under the bandwidth limit, takes a place under the caps and
// hands the stream to the pacer. Used on the receiver's thread only.
class DownloadStarter {
 public:
  // bandwidthLimit is the server's (bit/s, 0 for none): it paces the streams that ask for
  // no pause.
  DownloadStarter(SessionRegistry& registry, StreamCaps& caps, Pacer& pacer, Metrics& metrics,
                  Log& log, uint64_t bandwidthLimit = 0);

  // Starts a download stream for session sessionId towards `to`, sent on the measurement
  // socket socketFd, when the session exists, to's IP address owns it, its pause and
  // schedule are within their bounds and no stream cap, egress sum or sum of datagrams is
  // reached; otherwise logs the discard line (within a LineBudget) and sends nothing. When
  // its place or its share of a sum in all is taken from another client's streams, logs each
  // one's end.
  // nowNs is the steady clock, for the line budgets. Does not wait.
  void start(uint32_t sessionId, const asio::ip::udp::endpoint& to, int socketFd, int64_t nowNs);

 private:
  SessionRegistry& registry_;
  StreamCaps& caps_;
  Pacer& pacer_;
  Metrics& metrics_;
  Log& log_;
  const uint64_t bandwidthLimit_;
  // Every start and every discard writes a line, so a flood of DOWNLOAD_CONTINUE could flood
  // the log; each kind gets its own budget.
  LineBudget discardLines_;
  LineBudget startLines_;
  LineBudget evictLines_;
  // The streams the last start ended, kept so that a start allocates nothing for them.
  Eviction evicted_;
};

// Returns the pause between a stream's datagrams in whole nanoseconds: CalcPause with the
// fraction dropped (0 for rate 0 or size 0; the maximum for a pause beyond int64).
int64_t pauseNanos(uint32_t packetSize, uint32_t rate);

// Returns the pause of a stream of a session asking for rate under the bandwidth limit
// (bit/s, 0 for none). A stream that would go unpaced under a limit (rate 0, size 0) is
// paced as if it asked for the limit, and no faster than its datagrams' headers alone at
// the limit, so that its egress stays within CLIENT_EGRESS_LIMIT_FACTOR times the limit.
int64_t streamPause(uint32_t packetSize, uint32_t rate, uint64_t bandwidthLimit);

// The bound on a stream's timing that it passes, if any: its pause (MAX_STREAM_PAUSE_NS)
// or its whole schedule, count x pause (MAX_STREAM_SCHEDULE_NS).
enum class TimingBound { None, Pause, Schedule };
TimingBound timingBoundPassed(uint32_t numPackets, int64_t pause);

// Returns a stream of numPackets DATA datagrams of packetSize bytes to addr, sent on the
// socket udpConn: datagram i (from 0) carries index i and leaves no earlier than
// (i + 1) pauses from now. The stream holds copies of everything it needs and never looks
// at the session again. Returns nothing for a size above MAX_DATAGRAM_SIZE or a count of 0.
std::unique_ptr<Stream> newStream(int udpConn, const asio::ip::udp::endpoint& addr,
                                  uint32_t numPackets, uint32_t sessionId, uint32_t packetSize,
                                  uint32_t rate);
// The same with the pause in nanoseconds given.
std::unique_ptr<Stream> newPausedStream(int udpConn, const asio::ip::udp::endpoint& addr,
                                        uint32_t numPackets, uint32_t sessionId,
                                        uint32_t packetSize, int64_t pause);

// Hands newStream(...) to the pacer, with the place under the caps in slot. Does not wait.
void udpSend(Pacer& pacer, int udpConn, const asio::ip::udp::endpoint& addr, uint32_t numPackets,
             uint32_t sessionId, uint32_t packetSize, uint32_t rate, StreamSlot slot = {});
