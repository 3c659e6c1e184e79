#include "udpserver/server.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <string>

#include "test_support.hpp"

namespace {

// A server whose measurement socket cannot bind returns the error instead of ending the
// process, and its destruction stops the control thread it had started.
TEST(Server, RunReturnsTheMeasurementSocketsErrorAndStopsCleanly) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Args args;
  args.ServerIp = "127.0.0.1";
  args.TCPPort = 0;
  args.UDPPort = taken.local_endpoint().port();
  CapturedLog log;
  Error failure;
  {
    Server server(args, log);
    failure = server.run();
  }
  // The text names the socket, so that an operator knows which port is in use.
  EXPECT_EQ(failure.Text, "UDP 127.0.0.1:" + std::to_string(args.UDPPort) + ": " +
                              std::error_code(EADDRINUSE, std::system_category()).message());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
