// Log lines and the sink they go to.
#pragma once

#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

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
}  // namespace logdetail

// Where the server's log lines go: standard output in the server, whatever a test holds
// otherwise. Safe to use from every thread at once.
class Log {
 public:
  // Writes each line to fd in one write(2).
  explicit Log(int fd = STDOUT_FILENO) : fd_(fd) {}
  virtual ~Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Writes one log line: the operands joined by one space, ended by a newline, in one
  // write(2) so that lines of concurrent tasks never mix. Texts are written as they stand,
  // integers in decimal, errors as their text. A standard output whose reader is gone
  // ends the process by SIGPIPE.
  template <typename... Ts>
  void line(const Ts&... operands) {
    std::string text;
    text.reserve(128);
    bool first = true;
    ((first ? void(first = false) : text.push_back(' '), logdetail::appendOperand(text, operands)),
     ...);
    text.push_back('\n');
    write(text);
  }

 protected:
  // Takes one whole line, newline included.
  virtual void write(const std::string& text);

 private:
  int fd_;
};

// The rule for lines that outside events cause: writes "Suppressed N more lines of this
// kind" first when the budget held lines back. Returns false, writing nothing, when the
// budget allows no line at nowNs.
template <typename Budget>
bool admitLine(Log& log, Budget& budget, int64_t nowNs) {
  if (!budget.allow(nowNs)) return false;
  if (uint64_t n = budget.takeSuppressed()) log.line("Suppressed", n, "more lines of this kind");
  return true;
}
