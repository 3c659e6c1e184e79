// The measurement socket: short datagrams, echo, DATA recording, unknown types.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

TEST(Receiver, ShortDatagramsAreLoggedAndSkipped) {
  RunningServer s;
  UdpClient c;
  for (size_t n : {0, 7, 1}) {
    c.sendTo("127.0.0.1", s.udpPort, std::string(n, '\x35'));
    EXPECT_EQ(s.server.nextLine(), "Skipping short packket of " + std::to_string(n) + " bytes");
  }
}

TEST(Receiver, EchoComesBackUnchangedAndCutTo1500Bytes) {
  RunningServer s;
  UdpClient c;
  std::string small = le32s({53, 7}) + "hello";
  c.sendTo("127.0.0.1", s.udpPort, small);
  EXPECT_EQ(c.receive(), small);
  std::string big = le32s({53, 1});
  for (int i = 0; big.size() < 2000; ++i) big.push_back(static_cast<char>(i));
  c.sendTo("127.0.0.1", s.udpPort, big);
  EXPECT_EQ(c.receive(), big.substr(0, 1500));
  EXPECT_FALSE(c.receive(200ms).has_value()) << "the echo came back as more than one datagram";
  EXPECT_TRUE(s.server.linesWithin(200ms).empty());
}

TEST(Receiver, EchoOverIPv6) {
  RunningServer s;
  UdpClient c("::1");
  std::string msg = le32s({53, 0, 0});
  c.sendTo("::1", s.udpPort, msg);
  EXPECT_EQ(c.receive(), msg);
}

TEST(Receiver, UnknownTypesAndEightByteHeadersAreSilent) {
  RunningServer s;
  UdpClient c;
  c.sendTo("127.0.0.1", s.udpPort, le32s({99, 0}));
  c.sendTo("127.0.0.1", s.udpPort, le32s({52, 12345, 1}));  // DATA for no session
  c.sendTo("127.0.0.1", s.udpPort, le32s({0, 0}));
  EXPECT_FALSE(c.receive(300ms).has_value());
  EXPECT_TRUE(s.server.linesWithin(300ms).empty());
}

}  // namespace
}  // namespace e2e
