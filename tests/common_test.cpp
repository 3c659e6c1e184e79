#include "common.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <stdexcept>

namespace {

TEST(LittleEndian, RoundTripsAndByteOrder) {
  unsigned char b[4];
  putU32(b, 0x04030201);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(getU32(b), 0x04030201u);
  putU32(b, 4294967295u);
  EXPECT_EQ(getU32(b), 4294967295u);
}

asio::awaitable<void> failingTask() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("listener gone");
}

// A task the server cannot run without ends the process with its "Error: " line and status
// 1 when an exception ends it; any other task's exception is only logged.
TEST(EscapedException, EndsTheProcessOnlyForTasksTheServerCannotLose) {
  auto run = [](void (*handler)(std::exception_ptr)) {
    // The line goes to standard output; the death test reads standard error.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    asio::io_context io;
    asio::co_spawn(io, failingTask(), handler);
    io.run();
  };
  EXPECT_EXIT(run(exitOnEscapedException), testing::ExitedWithCode(1), "^Error:  listener gone\n$");
  EXPECT_EXIT((run(logEscapedException), std::exit(0)), testing::ExitedWithCode(0),
              "^Error:  listener gone\n$");
}

}  // namespace
