// Socket options that Asio has no type for, set on the native handle.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

// Sets the integer option (level, name) of socket fd to value; returns the failure, if any.
inline std::error_code setIntOption(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}
