#include "udpserver/receiver.hpp"

#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "protocol/clock.hpp"
#include "protocol/codec.hpp"
#include "udpserver/unreachable.hpp"

namespace {

// The system's default receive buffer holds under a millisecond of a 1 Gbit/s upload, so
// any delay of the loop would drop datagrams that crossed the path intact.
constexpr int RECEIVE_SOCKET_BUFFER = 32 << 20;
// Room for the download streams that share the socket.
constexpr int SEND_SOCKET_BUFFER = 8 << 20;

// Asks for a socket buffer of the given size, beyond the system's maximum where the
// process may; a buffer that stays smaller is no failure.
void enlargeBuffer(int fd, int forceOption, int option, int size) {
  if (setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof size) == 0) return;
  setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

}  // namespace

DatagramReader::DatagramReader(int fd)
    : fd_(fd),
      bufs_(RECEIVE_BATCH * RECEIVE_BUFFER_SIZE),
      control_(RECEIVE_BATCH * CONTROL_SIZE),
      iovs_(RECEIVE_BATCH),
      msgs_(RECEIVE_BATCH),
      sources_(RECEIVE_BATCH),
      datagrams_(RECEIVE_BATCH) {
  // Without these the loop still works: datagrams are stamped when received and drops
  // stay unknown.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  for (size_t i = 0; i < RECEIVE_BATCH; ++i) {
    iovs_[i] = {&bufs_[i * RECEIVE_BUFFER_SIZE], RECEIVE_BUFFER_SIZE};
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = sources_[i].data();
    datagrams_[i].Data = &bufs_[i * RECEIVE_BUFFER_SIZE];
    datagrams_[i].From = &sources_[i];
  }
}

int DatagramReader::receive() {
  for (size_t i = 0; i < RECEIVE_BATCH; ++i) {
    msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sources_[i].capacity());
    msgs_[i].msg_hdr.msg_control = &control_[i * CONTROL_SIZE];
    msgs_[i].msg_hdr.msg_controllen = CONTROL_SIZE;
  }
  // One system call takes every datagram already queued (up to RECEIVE_BATCH), and waits
  // only for the first: when the loop keeps up it receives one at a time; when it falls
  // behind it catches up with a fraction of the calls.
  int got = recvmmsg(fd_, msgs_.data(), RECEIVE_BATCH, MSG_WAITFORONE, nullptr);
  if (got <= 0) return got;
  // Read at most once per batch, and only for a datagram without a stamp.
  int64_t fallback = 0;
  for (int i = 0; i < got; ++i) {
    msghdr& h = msgs_[i].msg_hdr;
    Datagram& d = datagrams_[i];
    // A longer datagram was cut to the buffer; its length counts as the buffer's.
    d.Size = msgs_[i].msg_len;
    // Only the fields of the header can reach past the datagram; clearing them is as good
    // as clearing the whole buffer before each receive.
    if (d.Size < 12) std::memset(const_cast<unsigned char*>(d.Data) + d.Size, 0, 12 - d.Size);
    sources_[i].resize(h.msg_namelen);
    d.RecvTime = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d.RecvTime = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
      } else if (c->cmsg_type == SO_RXQ_OVFL) {
        uint32_t drops;
        std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
        drops_ = drops;
      }
    }
    if (d.RecvTime == 0) {
      if (fallback == 0) fallback = nowNanos();
      d.RecvTime = fallback;
    }
  }
  return got;
}

int SocketOutput::send(const unsigned char* data, size_t n, const asio::ip::udp::endpoint& to) {
  if (sendto(fd_, data, n, MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size())) >= 0) {
    return 0;
  }
  int err = errno;
  // The failed send took the pending report; its message waits in the error queue, where
  // it may end a stream to a client that is gone.
  if (isErrorReport(err)) drainErrorQueue(fd_, pacer_);
  return err;
}

void SocketOutput::startDownload(uint32_t sessionId, const asio::ip::udp::endpoint& from) {
  starter_.start(sessionId, from, fd_, steadyNanos());
}

EchoBudget::EchoBudget(HashKey key)
    : key_(key), caps_(shareCaps(MAX_ECHOES_PER_CLIENT_PER_SECOND, MAX_ECHOES_PER_SECOND)) {
  for (std::vector<uint32_t>& table : sent_) table.assign(ECHO_BUDGET_SLOTS, 0);
}

size_t EchoBudget::slotOf(const AddressBlock& b) const {
  // The prefix length goes into the hash, so that an IPv4 /24 and its first address (or a
  // /56 and a /48 of one base) fall on unrelated counters.
  unsigned char text[17];
  size_t n;
  if (b.Base.is_v4()) {
    asio::ip::address_v4::bytes_type bytes = b.Base.to_v4().to_bytes();
    n = std::copy(bytes.begin(), bytes.end(), text) - text;
  } else {
    asio::ip::address_v6::bytes_type bytes = b.Base.to_v6().to_bytes();
    n = std::copy(bytes.begin(), bytes.end(), text) - text;
  }
  text[n++] = b.Length;
  return static_cast<size_t>(sipHash24(key_, text, n) % ECHO_BUDGET_SLOTS);
}

size_t EchoBudget::slotOf(const asio::ip::address& to, BlockLevel level) const {
  return slotOf(clientBlocks(to)[static_cast<size_t>(level)]);
}

bool EchoBudget::allow(const asio::ip::address& to, int64_t nowNs) {
  if (!started_ || nowNs < windowStart_ || nowNs - windowStart_ >= 1'000'000'000) {
    started_ = true;
    windowStart_ = nowNs;
    all_ = 0;
    parties_ = 0;
    for (std::vector<uint32_t>& table : sent_) std::fill(table.begin(), table.end(), 0);
  }
  const ClientBlocks blocks = clientBlocks(to);
  std::array<uint32_t*, BLOCK_LEVELS> sent;
  for (size_t level = 0; level < BLOCK_LEVELS; ++level) {
    sent[level] = &sent_[level][slotOf(blocks[level])];
    if (*sent[level] >= caps_.PerBlock[level]) return false;
  }
  uint32_t& party = *sent[static_cast<size_t>(BlockLevel::Party)];
  if (all_ >= caps_.InAll) {
    // Past the bound in all only a party below its share is answered.
    const uint64_t share = caps_.InAll / (parties_ + (party == 0));
    if (party >= share) return false;
  }
  if (party == 0) ++parties_;
  for (uint32_t* n : sent) ++*n;
  ++all_;
  return true;
}

bool echoablePort(uint16_t sourcePort, uint16_t ownPort) {
  return sourcePort >= 1024 && sourcePort != ownPort;
}

DatagramHandler::DatagramHandler(uint16_t ownPort, DatagramOutput& out, SessionRegistry& registry,
                                 Metrics& metrics, Log& log)
    : ownPort_(ownPort),
      out_(out),
      registry_(registry),
      metrics_(metrics),
      log_(log),
      shortLines_(MAX_LOG_LINES_PER_SECOND) {
  appends_.reserve(RECEIVE_BATCH);
}

void DatagramHandler::handle(const Datagram* batch, size_t count, int64_t nowNs) {
  Metrics& m = metrics_;
  appends_.clear();
  for (const Datagram* d = batch; d != batch + count; ++d) {
    if (d->Size < 8) {
      m.DatagramsShort.add();
      logShort(d->Size, nowNs);
      continue;
    }
    uint32_t type = getU32(d->Data);
    uint32_t sessionId = getU32(d->Data + 4);
    switch (static_cast<MessageType>(type)) {
      case MessageType::Data:
        m.DatagramsData.add();
        appends_.push_back(
            PendingAppend{sessionId, d->From->address(),
                          Packet{getU32(d->Data + 8), static_cast<int64_t>(d->Size), d->RecvTime}});
        break;
      case MessageType::Echo:
        m.DatagramsEcho.add();
        fileAppends();
        echo(*d, nowNs);
        break;
      case MessageType::DownloadContinue:
        m.DatagramsDownloadContinue.add();
        out_.startDownload(sessionId, *d->From);
        break;
      default:
        m.DatagramsOther.add();
        break;
    }
  }
  fileAppends();
}

void DatagramHandler::fileAppends() {
  if (appends_.empty()) return;
  AppendResult r = registry_.appendPackets(appends_.data(), appends_.size());
  appends_.clear();
  Metrics& m = metrics_;
  if (r.NoSession) m.DataNoSession.add(r.NoSession);
  if (r.NotOwner) m.DataNotOwner.add(r.NotOwner);
  // Counted only: a line per datagram would let a flood write the log.
  if (r.OverBudget) m.DataOverBudget.add(r.OverBudget);
}

void DatagramHandler::echo(const Datagram& d, int64_t nowNs) {
  if (!echoablePort(d.From->port(), ownPort_) || !echoes_.allow(d.From->address(), nowNs)) {
    metrics_.EchoesDropped.add();
    return;
  }
  int err = out_.send(d.Data, d.Size, *d.From);
  // A report about an earlier datagram fails the send it is handed to, which then sent
  // nothing; the report is taken with it, so once more sends the echo.
  if (err != 0 && isErrorReport(err)) err = out_.send(d.Data, d.Size, *d.From);
  (err == 0 ? metrics_.EchoesSent : metrics_.EchoesDropped).add();
}

void DatagramHandler::logShort(size_t n, int64_t nowNs) {
  if (!admitLine(log_, shortLines_, nowNs)) return;
  // "packket" is the log text as operators know it: misspelt on purpose, keep it.
  log_.line("Skipping short packket of", n, "bytes");
}

Result<asio::ip::udp::socket> openMeasurementSocket(asio::io_context& context,
                                                    const ListenAddress& local) {
  asio::ip::udp::endpoint endpoint(local.Address, local.Port);
  asio::ip::udp::socket sock(context);
  std::error_code ec;
  if (sock.open(endpoint.protocol(), ec); ec) return Error{ec.message()};
  if (local.DualStack) {
    if (sock.set_option(asio::ip::v6_only(false), ec); ec) return Error{ec.message()};
  }
  if (sock.set_option(asio::socket_base::broadcast(true), ec); ec) return Error{ec.message()};
  const int fd = sock.native_handle();
  enlargeBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, RECEIVE_SOCKET_BUFFER);
  enlargeBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, SEND_SOCKET_BUFFER);
  // Which socket could not bind: an operator with a port in use needs to know which one.
  if (sock.bind(endpoint, ec); ec)
    return Error{"UDP " + addressText(endpoint) + ": " + ec.message()};
  enableErrorReports(fd);
  return sock;
}

Error receiveLoop(int fd, DatagramHandler& handler, Pacer& pacer, Metrics& metrics) {
  DatagramReader reader(fd);
  for (;;) {
    int got = reader.receive();
    if (got < 0) {
      // A stopped and continued process may see its receive interrupted; that is no failure.
      if (errno == EINTR) continue;
      // A destination's ICMP report (a client gone) is information: it ends its streams.
      if (isErrorReport(errno)) {
        drainErrorQueue(fd, pacer);
        continue;
      }
      return Error{std::error_code(errno, std::system_category()).message()};
    }
    if (std::optional<uint32_t> drops = reader.kernelDrops()) metrics.KernelDrops.set(*drops);
    handler.handle(&reader[0], static_cast<size_t>(got), steadyNanos());
  }
}
