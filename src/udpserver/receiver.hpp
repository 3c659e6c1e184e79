// The measurement receiver: the process's main loop on the UDP measurement socket.
#pragma once

#include <sys/socket.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/messages.hpp"
#include "udpserver/address.hpp"
#include "udpserver/block_shares.hpp"
#include "udpserver/download.hpp"
#include "udpserver/keyed_hash.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/line_budget.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/pacer.hpp"
#include "udpserver/result.hpp"
#include "udpserver/sessions.hpp"
// Datagrams taken by one receive call at most.
inline constexpr size_t RECEIVE_BATCH = 64;

// One received datagram.
struct Datagram {
  // At least 12 bytes, with zeros from byte Size on, so that fields of a short datagram
  // decode as if padded with zeros.
  const unsigned char* Data = nullptr;
  size_t Size = 0;
  const asio::ip::udp::endpoint* From = nullptr;
  // When it arrived: the kernel's receive stamp, or the clock read after the receive when
  // it carries none. Wall clock, nanoseconds since the Unix epoch.
  int64_t RecvTime = 0;
};

// Batched receives on one UDP socket. The buffers, source addresses and control messages
// (arrival stamps, the kernel's drop count) are members, reused by every call.
class DatagramReader {
 public:
  // Asks the kernel to stamp each datagram of fd on arrival and to report its drop count.
  explicit DatagramReader(int fd);
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;

  // Receives what is queued, up to RECEIVE_BATCH datagrams, waiting for the first only.
  // Returns the number received, or -1 with errno set.
  int receive();
  // Datagram i of the last receive.
  const Datagram& operator[](size_t i) const { return datagrams_[i]; }
  // The kernel's count of datagrams it dropped on this socket because the receive queue
  // was full, as last delivered; nothing until it has dropped one.
  std::optional<uint32_t> kernelDrops() const { return drops_; }

 private:
  // Room for an arrival stamp, a drop count and whatever else the socket adds.
  static constexpr size_t CONTROL_SIZE = 256;
  int fd_;
  std::vector<unsigned char> bufs_;
  std::vector<unsigned char> control_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  std::vector<asio::ip::udp::endpoint> sources_;
  std::vector<Datagram> datagrams_;
  std::optional<uint32_t> drops_;
};

// Where the handler's decisions go: the measurement socket in the server, a recorder in
// tests.
class DatagramOutput {
 public:
  virtual ~DatagramOutput() = default;
  // Sends the bytes to `to`; returns 0, or the errno of the failed send.
  virtual int send(const unsigned char* data, size_t n, const asio::ip::udp::endpoint& to) = 0;
  // Hands a DOWNLOAD_CONTINUE on to the download stream start.
  virtual void startDownload(uint32_t sessionId, const asio::ip::udp::endpoint& from) = 0;
};

// The measurement socket as an output: streams start through starter, and the reports of
// unreachable destinations that a send brings end the pacer's streams to them.
class SocketOutput : public DatagramOutput {
 public:
  SocketOutput(int fd, DownloadStarter& starter, Pacer& pacer)
      : fd_(fd), starter_(starter), pacer_(pacer) {}
  int send(const unsigned char* data, size_t n, const asio::ip::udp::endpoint& to) override;
  void startDownload(uint32_t sessionId, const asio::ip::udp::endpoint& from) override;

 private:
  int fd_;
  DownloadStarter& starter_;
  Pacer& pacer_;
};

// Counts the echoes sent to each client (clientKey: any of its ports), to each prefix and
// party it belongs to (clientBlocks), and to all, in the current second of the steady clock,
// in fixed tables of counters indexed by a keyed hash of the block: the key is drawn at
// random when the budget is made, so that a source chosen offline cannot share a victim's
// counter on purpose.
//
// The bound in all is shared fairly: once it is reached, a party (an IPv4 /24, an IPv6 /48)
// that has had fewer echoes this second than its share (the bound in all over the parties
// echoed to this second) is still answered, the others not. So a few busy sources cannot
// take a quiet client's echoes, and the echoes of one second stay under twice the bound.
class EchoBudget {
 public:
  explicit EchoBudget(HashKey key = randomHashKey());

  // Returns true iff one more echo to `to` fits in the budget at steady time nowNs.
  bool allow(const asio::ip::address& to, int64_t nowNs);
  // The counter of the given level that echoes to `to` count in.
  size_t slotOf(const asio::ip::address& to, BlockLevel level = BlockLevel::Client) const;

 private:
  size_t slotOf(const AddressBlock& b) const;

  HashKey key_;
  ShareCaps caps_;
  bool started_ = false;
  int64_t windowStart_ = 0;
  uint32_t all_ = 0;
  // Parties echoed to in this second.
  uint32_t parties_ = 0;
  std::array<std::vector<uint32_t>, BLOCK_LEVELS> sent_;
};

// Returns true iff an echo may be sent to this source port: never to the privileged ports
// (echo, chargen, DNS, NTP and other services that answer) nor to the server's own port.
bool echoablePort(uint16_t sourcePort, uint16_t ownPort);

// Acts on the datagrams of the measurement socket, batch by batch: records DATA, returns
// ECHO, starts streams, logs short datagrams within a budget, and bumps the counters.
class DatagramHandler {
 public:
  // ownPort is the measurement socket's own port. DATA records go to registry.
  DatagramHandler(uint16_t ownPort, DatagramOutput& out, SessionRegistry& registry,
                  Metrics& metrics, Log& log);

  // Acts on count datagrams in order of arrival, at steady-clock time nowNs. The DATA
  // records of the batch are appended under one holding of the session lock, and always
  // before an echo that came after them leaves: a client may take the echo of an ECHO sent
  // after its DATA as the sign that the DATA is recorded (and export it).
  void handle(const Datagram* batch, size_t count, int64_t nowNs);

 private:
  void echo(const Datagram& d, int64_t nowNs);
  // Appends the DATA records gathered so far.
  void fileAppends();
  void logShort(size_t n, int64_t nowNs);

  uint16_t ownPort_;
  DatagramOutput& out_;
  SessionRegistry& registry_;
  Metrics& metrics_;
  Log& log_;
  LineBudget shortLines_;
  EchoBudget echoes_;
  std::vector<PendingAppend> appends_;
};

// Returns the measurement socket bound to local: IPv4 peers accepted on a dual-stack
// address, broadcast allowed, large buffers, error reports on.
Result<asio::ip::udp::socket> openMeasurementSocket(asio::io_context& context,
                                                    const ListenAddress& local);

// Receives on the measurement socket and hands each batch to handler, for ever; returns
// only the error of a receive that failed. Reports of unreachable destinations end the
// pacer's streams to them.
Error receiveLoop(int fd, DatagramHandler& handler, Pacer& pacer, Metrics& metrics);
