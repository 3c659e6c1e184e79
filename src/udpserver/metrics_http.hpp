// The metrics endpoint: GET /metrics over plain HTTP/1.1 for Prometheus, and GET / the
// status page that reads it; one request per connection.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "udpserver/limits.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/sessions.hpp"

// Returns the whole HTTP response to a request whose head (request line and header lines,
// up to the blank line) is given: the exposition from body() for a GET of /metrics, the
// status page with its Content-Security-Policy for a GET of /, else a short 400, 404 or
// 405. body is called only for the GET of /metrics.
std::string metricsResponse(std::string_view head, const std::function<std::string()>& body);

// Returns the exposition of the counters, the registry's counts, the bounds' options and the
// process's resources now.
std::string currentMetricsText(const Metrics& metrics, const SessionRegistry& registry,
                               const ConfiguredBounds& bounds);

// The exposition text, built at most once per interval and shared by the scrapes within it,
// so that scrapers cannot make the control thread spend more than one build per interval.
class ExpositionCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ExpositionCache(std::function<std::string()> build,
                           Clock::duration interval = METRICS_REBUILD_INTERVAL)
      : build_(std::move(build)), interval_(interval) {}

  // Returns the copy built less than an interval before now, else builds a new one.
  std::shared_ptr<const std::string> text(Clock::time_point now);

 private:
  std::function<std::string()> build_;
  Clock::duration interval_;
  std::shared_ptr<const std::string> text_;
  Clock::time_point builtAt_;
};

// The endpoint's task: binds hostPort (a failure is fatal like the other sockets') and
// serves each connection, bounded in time, size and number (in all and per client), with
// the exposition of currentMetricsText from an ExpositionCache. An escaped exception of a
// connection goes to log.
asio::awaitable<void> metricsServer(std::string hostPort, const Metrics& metrics,
                                    const SessionRegistry& registry, ConfiguredBounds bounds,
                                    Log& log);
