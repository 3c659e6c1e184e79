#include "udpserver/requests.hpp"

#include <initializer_list>
#include <utility>

#include "protocol/clock.hpp"
#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "udpserver/address.hpp"
#include "udpserver/download.hpp"

using asio::ip::tcp;

namespace {

// Returns the little-endian encoding of the values, one after the other.
std::string fields(std::initializer_list<uint32_t> values) {
  std::string out(4 * values.size(), '\0');
  size_t off = 0;
  for (uint32_t v : values) {
    putU32(out.data() + off, v);
    off += 4;
  }
  return out;
}

ControlReply answerOpen(MessageType type, uint32_t count, uint32_t size, uint32_t rate,
                        const tcp::endpoint& peer, const ControlContext& c) {
  const bool upload = type == MessageType::Upload;
  uint32_t ack = code(upload ? MessageType::UploadAck : MessageType::DownloadAck);
  // A download that asks for no pause (rate 0, size 0) is admitted: its stream is paced at
  // the limit when it starts.
  if (!admitRate(rate, c.bandwidthLimit)) {
    if (upload) {
      c.metrics.SessionsRefusedUpload.add();
      c.log.line("UPLOAD refused");
    } else {
      c.metrics.SessionsRefusedDownload.add();
      c.log.line("DOWNLOAD refused. BandwidthLimit", c.bandwidthLimit, "DesiredRate", rate);
    }
    return {fields({ack, STATUS_FAIL, 0}), std::string(TOO_BUSY), std::nullopt};
  }
  Result<uint32_t> opened =
      c.registry.createSession(type, count, size, rate, peer.address(), nowNanos());
  if (!opened) {
    // The refusal a client already knows (as for a rate over the limit); the line names the
    // cap, within a budget since a client can send such requests at any rate.
    if (admitLine(c.log, c.capLines, steadyNanos())) {
      c.log.line(upload ? "UPLOAD from" : "DOWNLOAD from", addressText(peer),
                 "refused:", opened.error());
    }
    return {fields({ack, STATUS_FAIL, 0}), std::string(TOO_BUSY), std::nullopt};
  }
  const uint32_t id = *opened;
  (upload ? c.metrics.SessionsOpenedUpload : c.metrics.SessionsOpenedDownload).add();
  if (upload) {
    c.log.line("UPLOAD from", addressText(peer), "with", count, "packets of size", size,
               "with session ID", id);
  } else {
    c.log.line("DOWNLOAD from", addressText(peer), "with", count, "packets of size", size,
               "at rate ", rate, "with session ID", id);
  }
  return {fields({ack, STATUS_OK, id}), {}, std::nullopt};
}

ControlReply answerExport(uint32_t id, const tcp::endpoint& peer, const ControlContext& c) {
  c.log.line("EXPORT request for Session ID", id);
  PacketSnapshot packets;
  const uint32_t ack = code(MessageType::ExportAck);
  // Only the address that opened the session may read it; to anyone else it does not exist.
  if (!c.registry.copyPackets(id, peer.address(), packets)) {
    return {fields({ack, STATUS_FAIL}), std::string(NOT_FOUND), std::nullopt};
  }
  return {fields({ack, STATUS_OK}), {}, std::move(packets)};
}

}  // namespace

size_t requestBodyLength(uint32_t type) {
  switch (static_cast<MessageType>(type)) {
    case MessageType::Upload:
    case MessageType::Download:
      return 12;
    case MessageType::Export:
      return 4;
    default:
      return 0;
  }
}

ControlReply answerRequest(uint32_t type, std::string_view body, const tcp::endpoint& peer,
                           const ControlContext& context) {
  auto field = [&](size_t k) -> uint32_t {
    return body.size() >= 4 * (k + 1) ? getU32(body.data() + 4 * k) : 0;
  };
  switch (MessageType t = static_cast<MessageType>(type)) {
    case MessageType::Upload:
    case MessageType::Download:
      return answerOpen(t, field(0), field(1), field(2), peer, context);
    case MessageType::Export:
      return answerExport(field(0), peer, context);
    case MessageType::Version:
      return {fields({PROTOCOL_VERSION}), {}, std::nullopt};
    default:
      return {};
  }
}
