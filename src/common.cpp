#include "common.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

int64_t nowNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double CalcPause(uint32_t packetSize, uint32_t rate) {
  if (rate == 0) return 0;
  double bytesPerSecond = rate * 0.125;
  double packetsPerSecond = bytesPerSecond / packetSize;
  return 1000000000 / packetsPerSecond;
}

namespace logdetail {
void writeLine(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  // One write carries the line; the loop only finishes a rare partial write. EPIPE is
  // never seen here: SIGPIPE keeps its default action and ends the process first.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace logdetail

void CheckError(const std::error_code& err) {
  if (!err) return;
  CheckError(err.message());
}

void CheckError(std::string_view errText) {
  if (errText.empty()) return;
  // Two tasks may fail at the same moment: the first writes its line and ends the process.
  static std::atomic_flag ending;
  if (ending.test_and_set()) {
    for (;;) pause();
  }
  logLine("Error: ", errText);
  _exit(1);
}

namespace {
std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

void logEscapedException(std::exception_ptr e) {
  if (!e) return;
  logLine("Error: ", exceptionText(e));
}

void exitOnEscapedException(std::exception_ptr e) {
  if (!e) return;
  std::string text = exceptionText(e);
  // An exception with an empty text still ends the process.
  CheckError(text.empty() ? std::string_view("unknown exception") : std::string_view(text));
}
