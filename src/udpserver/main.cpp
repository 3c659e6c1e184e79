// udpserver: a network measurement server. Options, then the tasks in order.
#include <signal.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "common.hpp"
#include "udpserver/control.hpp"
#include "udpserver/metrics_http.hpp"
#include "udpserver/options.hpp"
#include "udpserver/receiver.hpp"
#include "udpserver/sessions.hpp"

namespace {

// Thousands of control connections need more descriptors than the usual soft limit.
void raiseOpenFilesLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  parseArgs(argc, argv);
  // SIGPIPE has its default action, even when the parent ignored it, so that a log line to
  // a vanished reader ends the process; sockets never raise it (sends use MSG_NOSIGNAL).
  // SIGINT, SIGHUP and SIGTERM, too, end the server whatever the parent left them at.
  for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGTERM}) signal(sig, SIG_DFL);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  signal(SIGALRM, SIG_IGN);
  raiseOpenFilesLimit();

  // The control thread: the sweeper, the listener and every connection's task. Without the
  // first two the server must not run on: an exception that ends either ends the process.
  static asio::io_context control(1);
  asio::co_spawn(control, sessionCleaner(), exitOnEscapedException);
  asio::co_spawn(control, tcpServer(), exitOnEscapedException);
  // Monitoring notices a lost metrics endpoint by itself (the scrape fails); measurement
  // goes on.
  if (!args.MetricsAddress.empty()) {
    asio::co_spawn(control, metricsServer(), logEscapedException);
  }
  std::thread([] {
    for (;;) {
      try {
        control.run();
        return;
      } catch (...) {
        logEscapedException(std::current_exception());
      }
    }
  }).detach();

  udpServer();
}
