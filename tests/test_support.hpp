// Helpers shared by the unit tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/codec.hpp"
#include "udpserver/line_budget.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/sessions.hpp"

// A log that keeps its lines for the test to read.
class CapturedLog : public Log {
 public:
  // The lines written so far, without their newlines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (size_t start = 0, nl; (nl = text_.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      out.push_back(text_.substr(start, nl - start));
    }
    return out;
  }

 protected:
  void write(const std::string& text) override {
    std::lock_guard lock(mutex_);
    text_ += text;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// A registry of its own with the counters and the log it reports to; the log is standard
// output, so that captureStdout sees its lines.
struct RegistryParts {
  explicit RegistryParts(RegistryLimits limits = {}) : registry(metrics, log, limits) {}
  Log log;
  Metrics metrics;
  SessionRegistry registry;
  LineBudget capLines{MAX_LOG_LINES_PER_SECOND};
};

// Returns the little-endian encoding of the values, one after the other.
inline std::string le(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values) {
    char b[4];
    putU32(b, v);
    out.append(b, 4);
  }
  return out;
}

// Runs f with standard output sent to a pipe and returns what it wrote there (up to the
// pipe's capacity; log lines beyond it are lost, not blocked on).
template <typename F>
std::string captureStdout(F&& f) {
  std::fflush(stdout);
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  int saved = dup(STDOUT_FILENO);
  dup2(p[1], STDOUT_FILENO);
  close(p[1]);
  f();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return out;
}

// The same, split into lines without their newlines.
template <typename F>
std::vector<std::string> captureLines(F&& f) {
  std::string text = captureStdout(f);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}
