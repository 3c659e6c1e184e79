#include "udpserver/server.hpp"

#include <asio/co_spawn.hpp>
#include <exception>

#include "udpserver/address.hpp"
#include "udpserver/control.hpp"
#include "udpserver/fatal.hpp"
#include "udpserver/metrics_http.hpp"
#include "udpserver/receiver.hpp"

Server::Server(Args args, Log& log)
    : args_(std::move(args)),
      log_(log),
      registry_(metrics_, log_),
      caps_(streamBudget(args_.BandwidthLimit, args_.EgressLimit), &metrics_),
      pacer_(metrics_, log_),
      downloads_(registry_, caps_, pacer_, metrics_, log_, args_.BandwidthLimit) {}

Server::~Server() {
  control_.stop();
  if (controlThread_.joinable()) controlThread_.join();
}

Error Server::run() {
  // The control thread: the sweeper, the listener and every connection's task. Without the
  // first two the server must not run on: an exception that ends either ends the process.
  asio::co_spawn(control_, sessionCleaner(registry_), exitOnEscapedException);
  ControlContext context{registry_, metrics_, log_, args_.BandwidthLimit, sessionCapLines_};
  asio::co_spawn(control_, tcpServer(joinHostPort(args_.ServerIp, args_.TCPPort), context),
                 exitOnEscapedException);
  // Monitoring notices a lost metrics endpoint by itself (the scrape fails); measurement
  // goes on.
  if (!args_.MetricsAddress.empty()) {
    asio::co_spawn(control_,
                   metricsServer(args_.MetricsAddress, metrics_, registry_,
                                 {args_.BandwidthLimit, args_.EgressLimit}, log_),
                   [this](std::exception_ptr e) { logEscapedException(log_, e); });
  }
  controlThread_ = std::thread([this] {
    for (;;) {
      try {
        control_.run();
        return;
      } catch (...) {
        logEscapedException(log_, std::current_exception());
      }
    }
  });

  Result<ListenAddress> local =
      resolveListenAddress(joinHostPort(args_.ServerIp, args_.UDPPort), false);
  if (!local) return Error{local.error()};
  Result<asio::ip::udp::socket> sock = openMeasurementSocket(measurementContext_, *local);
  if (!sock) return Error{sock.error()};
  measurement_.emplace(std::move(*sock));
  const int fd = measurement_->native_handle();
  SocketOutput output(fd, downloads_, pacer_);
  DatagramHandler handler(measurement_->local_endpoint().port(), output, registry_, metrics_, log_);
  return receiveLoop(fd, handler, pacer_, metrics_);
}
