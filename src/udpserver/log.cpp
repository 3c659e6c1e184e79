#include "udpserver/log.hpp"

#include <cerrno>

void Log::write(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  // One write carries the line; the loop only finishes a rare partial write. EPIPE is
  // never seen here: SIGPIPE keeps its default action and ends the process first.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
