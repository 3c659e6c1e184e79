#include "udpserver/fatal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <functional>
#include <stdexcept>

#include "udpserver/log.hpp"

namespace {

asio::awaitable<void> failingTask() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("listener gone");
}

// A task the server cannot run without ends the process with its "Error: " line and status
// 1 when an exception ends it; any other task's exception is only logged.
TEST(EscapedException, EndsTheProcessOnlyForTasksTheServerCannotLose) {
  auto run = [](std::function<void(std::exception_ptr)> handler) {
    // The line goes to standard output; the death test reads standard error.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    asio::io_context io;
    asio::co_spawn(io, failingTask(), handler);
    io.run();
  };
  EXPECT_EXIT(run(exitOnEscapedException), testing::ExitedWithCode(1), "^Error:  listener gone\n$");
  Log log;
  auto logOnly = [&log](std::exception_ptr e) { logEscapedException(log, e); };
  EXPECT_EXIT((run(logOnly), std::exit(0)), testing::ExitedWithCode(0),
              "^Error:  listener gone\n$");
}

}  // namespace
