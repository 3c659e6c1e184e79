// The metrics endpoint: GET /metrics over plain HTTP/1.1 for Prometheus, one request per
// connection.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

// Returns the whole HTTP response to a request whose head (request line and header lines,
// up to the blank line) is given: the exposition from body() for a GET of /metrics, else a
// short 400, 404 or 405. body is called only for the GET.
std::string metricsResponse(std::string_view head, const std::function<std::string()>& body);

// Returns the exposition of the process's counters, registry and resources now.
std::string currentMetricsText();

// The endpoint's task: binds args.MetricsAddress (a failure is fatal like the other
// sockets') and serves each connection, bounded in time, size and number.
asio::awaitable<void> metricsServer();
