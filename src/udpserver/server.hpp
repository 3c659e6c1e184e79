// The server object: owns every piece of state the tasks share and runs the tasks.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <optional>
#include <thread>

#include "udpserver/download.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/line_budget.hpp"
#include "udpserver/log.hpp"
#include "udpserver/metrics.hpp"
#include "udpserver/options.hpp"
#include "udpserver/pacer.hpp"
#include "udpserver/result.hpp"
#include "udpserver/sessions.hpp"
#include "udpserver/stream_caps.hpp"

// One server: its options, the session registry, the counters, the stream caps, the pacer,
// the download starter with its line budgets, the control thread's io_context and the
// measurement socket. Tasks get references to the parts they use. Destroying it stops the
// control thread and the pacer and joins both.
class Server {
 public:
  Server(Args args, Log& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the control thread (the sweeper, the control listener and, when asked for, the
  // metrics endpoint), then binds the measurement socket and runs the receive loop on the
  // calling thread. Returns only the error that ended the loop or kept it from starting.
  Error run();

 private:
  const Args args_;
  Log& log_;
  Metrics metrics_;
  SessionRegistry registry_;
  // Before the pacer, whose streams hold places under the caps until they end.
  StreamCaps caps_;
  Pacer pacer_;
  DownloadStarter downloads_;
  // Lines of session requests refused over a cap; written on the control thread.
  LineBudget sessionCapLines_{MAX_LOG_LINES_PER_SECOND};
  asio::io_context control_{1};
  std::thread controlThread_;
  asio::io_context measurementContext_;
  // Bound by run(); the control listener's socket belongs to its task on control_.
  std::optional<asio::ip::udp::socket> measurement_;
};
