// The metrics endpoint: GET /metrics over plain HTTP/1.1 for Prometheus, one request per
// connection.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/sessions.hpp"

// Returns the whole HTTP response to a request whose head (request line and header lines,
// up to the blank line) is given: the exposition from body() for a GET of /metrics, else a
// short 400, 404 or 405. body is called only for the GET.
std::string metricsResponse(std::string_view head, const std::function<std::string()>& body);

// Returns the exposition of the counters, the registry's counts and the process's
// resources now.
std::string currentMetricsText(const Metrics& metrics, const SessionRegistry& registry);

// The endpoint's task: binds hostPort (a failure is fatal like the other sockets') and
// serves each connection, bounded in time, size and number, with the exposition of
// currentMetricsText. An escaped exception of a connection goes to log.
asio::awaitable<void> metricsServer(std::string hostPort, const Metrics& metrics,
                                    const SessionRegistry& registry, Log& log);
