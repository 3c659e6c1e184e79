// Small routines shared by every part of the server: log lines, the fatal-error
// rule, little-endian fields, the wall clock and the download pause.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

// Message type codes; one numbering serves the control and measurement channels.
inline constexpr uint32_t UPLOAD = 50;
inline constexpr uint32_t DOWNLOAD = 51;
inline constexpr uint32_t DATA = 52;
inline constexpr uint32_t ECHO = 53;
inline constexpr uint32_t UPLOAD_ACK = 54;
inline constexpr uint32_t DOWNLOAD_ACK = 55;
inline constexpr uint32_t DOWNLOAD_CONTINUE = 56;
inline constexpr uint32_t EXPORT = 60;
inline constexpr uint32_t EXPORT_ACK = 61;
inline constexpr uint32_t VERSION = 90;

inline constexpr uint32_t STATUS_OK = 200;
inline constexpr uint32_t STATUS_FAIL = 400;
inline constexpr uint32_t PROTOCOL_VERSION = 2;

// Decodes the little-endian unsigned 32-bit field at p.
inline uint32_t getU32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Encodes v as a little-endian unsigned 32-bit field at p.
inline void putU32(void* p, uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}

// Returns the wall-clock time in nanoseconds since the Unix epoch.
int64_t nowNanos();

// Returns the pause before each download datagram, in nanoseconds (0 for rate 0).
// The order of the operations decides the last nanosecond and must not change.
double CalcPause(uint32_t packetSize, uint32_t rate);

namespace logdetail {
inline void appendOperand(std::string& out, std::string_view s) { out.append(s); }
inline void appendOperand(std::string& out, const std::error_code& ec) { out.append(ec.message()); }
template <typename T>
requires std::is_integral_v<T>
void appendOperand(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// Writes one whole line to standard output in one write(2).
void writeLine(const std::string& line);
}  // namespace logdetail

// Writes one log line: the operands joined by one space, ended by a newline, in one
// write(2) so that lines of concurrent tasks never mix. Texts are written as they stand,
// integers in decimal, errors as their text. A standard output whose reader is gone
// ends the process by SIGPIPE.
template <typename... Ts>
void logLine(const Ts&... operands) {
  std::string line;
  line.reserve(128);
  bool first = true;
  ((first ? void(first = false) : line.push_back(' '), logdetail::appendOperand(line, operands)),
   ...);
  line.push_back('\n');
  logdetail::writeLine(line);
}

// Returns at once for an empty error; otherwise writes "Error: " with the error's text and
// ends the process with status 1, waiting for no task and cleaning up nothing. Status 1, not
// 0, so that a supervisor sees the failure.
void CheckError(const std::error_code& err);
// The same for an error given as text (empty means none).
void CheckError(std::string_view errText);

// Logs an exception that escaped a task as an "Error: " line; the completion handler of
// every spawned coroutine, so that none is swallowed.
void logEscapedException(std::exception_ptr e);
// The completion handler of a task the server cannot run without (the listener, the
// sweeper): an exception that ends it ends the process through CheckError, so that a
// supervisor restarts it instead of it running on without that task.
void exitOnEscapedException(std::exception_ptr e);
