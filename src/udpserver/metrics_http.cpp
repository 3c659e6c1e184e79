#include "udpserver/metrics_http.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>

#include "udpserver/address.hpp"
#include "udpserver/connection_limits.hpp"
#include "udpserver/fatal.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/listener.hpp"
#include "udpserver/process_stats.hpp"
#include "udpserver/status_page.hpp"

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string response(std::string_view status, std::string_view contentType,
                     std::string_view extraHeaders, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(contentType);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n").append(extraHeaders).append("\r\n").append(body);
  return out;
}

std::string shortResponse(std::string_view status, std::string_view extraHeaders = "") {
  return response(status, "text/plain; charset=utf-8", extraHeaders, std::string(status) + "\n");
}

}  // namespace

std::string metricsResponse(std::string_view head, const std::function<std::string()>& body) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  // method SP target SP version, each part non-empty.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 ||
      line.find(' ', sp2 + 1) != std::string_view::npos ||
      !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return shortResponse("400 Bad Request");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A query is ignored: there is one exposition and one page.
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics" && path != "/") return shortResponse("404 Not Found");
  if (method != "GET") return shortResponse("405 Method Not Allowed", "Allow: GET\r\n");
  if (path == "/") {
    // The same for everyone; revalidated, so that an upgraded server's page replaces the old.
    return response("200 OK", "text/html; charset=utf-8",
                    "Content-Security-Policy: " + std::string(statusPagePolicy()) +
                        "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer"
                        "\r\nCache-Control: no-cache\r\n",
                    statusPage());
  }
  return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", "", body());
}

std::string currentMetricsText(const Metrics& metrics, const SessionRegistry& registry,
                               const ConfiguredBounds& bounds) {
  Result<ProcessStats> process = readProcessStats();
  return metricsText(metrics, registry.registryCounts(), bounds, process ? &*process : nullptr);
}

std::shared_ptr<const std::string> ExpositionCache::text(Clock::time_point now) {
  if (!text_ || now - builtAt_ >= interval_) {
    text_ = std::make_shared<const std::string>(build_());
    builtAt_ = now;
  }
  return text_;
}

namespace {

// What the endpoint's connections share: their counts, in all and per client, prefix and
// party, and the exposition's copy. Used from the control thread only; the connections'
// tasks keep it alive.
struct Endpoint {
  explicit Endpoint(std::function<std::string()> build) : exposition(std::move(build)) {}
  // The same counts as the control listener's waiting connections, with the endpoint's caps:
  // a newcomer holding fewer than the largest holder takes the place of its oldest.
  WaitingConnections open{shareCaps(METRICS_MAX_CONNECTIONS_PER_CLIENT, METRICS_MAX_CONNECTIONS)};
  ExpositionCache exposition;
};

// One scrape: reads the request head, answers, and lets the client close first so that
// the reply is not cut by a reset; the whole exchange within one deadline.
asio::awaitable<void> serveScrape(tcp::socket conn, WaitingConnections::Place place,
                                  std::shared_ptr<Endpoint> endpoint) {
  struct Release {
    Endpoint& e;
    WaitingConnections::Place place;
    ~Release() { e.open.remove(place); }
  } release{*endpoint, place};
  asio::steady_timer deadline(conn.get_executor(), METRICS_CONNECTION_DEADLINE);
  // Giving its place to a newcomer ends the exchange where it stands.
  endpoint->open.setGiveWay(place, [&conn, &deadline] {
    std::error_code ignored;
    conn.cancel(ignored);
    deadline.cancel();
  });
  if (!endpoint->open.holds(place)) co_return;
  std::string head;
  auto read =
      co_await (asio::async_read_until(conn, asio::dynamic_buffer(head, METRICS_MAX_REQUEST_BYTES),
                                       "\r\n\r\n", kNoThrow) ||
                deadline.async_wait(kNoThrow));
  std::error_code ec;
  const bool given = !endpoint->open.holds(place);
  if (!given && read.index() == 0 && !std::get<0>(std::get<0>(read))) {
    std::string reply = metricsResponse(
        head, [&] { return *endpoint->exposition.text(ExpositionCache::Clock::now()); });
    co_await (asio::async_write(conn, asio::buffer(reply), kNoThrow) ||
              deadline.async_wait(kNoThrow));
    conn.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 512> sink;
    while (endpoint->open.holds(place)) {
      auto more = co_await (conn.async_read_some(asio::buffer(sink), kNoThrow) ||
                            deadline.async_wait(kNoThrow));
      if (more.index() != 0 || std::get<0>(std::get<0>(more))) break;
    }
  }
  conn.close(ec);
}

}  // namespace

asio::awaitable<void> metricsServer(std::string hostPort, const Metrics& metrics,
                                    const SessionRegistry& registry, ConfiguredBounds bounds,
                                    Log& log) {
  Result<ListenAddress> local = resolveListenAddress(hostPort, true);
  CheckError(local.error());
  auto executor = co_await asio::this_coro::executor;
  Result<tcp::acceptor> listening =
      openListener(executor, *local, asio::socket_base::max_listen_connections);
  CheckError(listening.error());
  tcp::acceptor& acceptor = *listening;
  auto endpoint = std::make_shared<Endpoint>(
      [&metrics, &registry, bounds] { return currentMetricsText(metrics, registry, bounds); });

  std::error_code ec;
  asio::steady_timer pause(executor);
  for (;;) {
    auto [acceptError, conn] = co_await acceptor.async_accept(kNoThrow);
    if (acceptError) {
      // Out of descriptors or memory, or the peer already gone: the scraper tries again.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    tcp::endpoint peer = conn.remote_endpoint(ec);
    if (ec) {
      conn.close(ec);
      continue;
    }
    WaitingConnections::Admission admission = endpoint->open.admit(peer.address(), peer.port());
    if (!admission.Admitted) {
      conn.close(ec);
      continue;
    }
    asio::co_spawn(executor, serveScrape(std::move(conn), *admission.Admitted, endpoint),
                   [&log](std::exception_ptr e) { logEscapedException(log, e); });
  }
}
