// The protocol's facts that both programs share: message type codes, statuses, the sizes
// and limits of datagrams, the default ports and the texts of refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Message type codes; one numbering serves the control and measurement channels. Camel-case
// enumerators, because <termios.h> defines ECHO as a macro and <errno.h> reserves the names
// that begin with E and a capital (EXPORT, EXIT_...).
enum class MessageType : uint32_t {
  Upload = 50,
  Download = 51,
  Data = 52,
  Echo = 53,
  UploadAck = 54,
  DownloadAck = 55,
  DownloadContinue = 56,
  Export = 60,
  ExportAck = 61,
  Version = 90,
};

// The code's value as it goes on the wire.
constexpr uint32_t code(MessageType t) { return static_cast<uint32_t>(t); }

inline constexpr uint32_t STATUS_OK = 200;
inline constexpr uint32_t STATUS_FAIL = 400;
inline constexpr uint32_t PROTOCOL_VERSION = 2;

// Every datagram the server acts on begins with the type code and the session ID.
inline constexpr size_t DATAGRAM_HEADER_SIZE = 8;
// A DATA datagram adds the packet ID.
inline constexpr size_t DATA_HEADER_SIZE = 12;
// Replies that open a session: type code, status, session ID.
inline constexpr size_t SESSION_REPLY_SIZE = 12;
// Reply header of an export: type code, status.
inline constexpr size_t EXPORT_REPLY_HEADER_SIZE = 8;

// Bytes of a received datagram that the server keeps; the rest of a longer one is lost.
inline constexpr size_t RECEIVE_BUFFER_SIZE = 1500;
// Bytes one UDP datagram can carry over IPv4; a stream of larger datagrams sends nothing.
inline constexpr uint32_t MAX_DATAGRAM_SIZE = 65507;

inline constexpr uint16_t DEFAULT_TCP_PORT = 6800;
inline constexpr uint16_t DEFAULT_UDP_PORT = 6801;

// The text after a refused session's reply.
inline constexpr std::string_view TOO_BUSY = "Server too busy";
// The text after the reply to an export of an unknown session.
inline constexpr std::string_view NOT_FOUND = "Session ID not found";
