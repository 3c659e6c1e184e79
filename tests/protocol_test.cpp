/*
 * Pins the byte layout of protocol messages: the little-endian 32-bit helpers first, then the
 * request and header builders read back through them.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include "protocol/wire.hpp"

namespace {

TEST(LittleEndian, RoundTripsAndByteOrder) {
  unsigned char b[4];
  putU32(b, 0x04030201);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(getU32(b), 0x04030201u);
  // All bits set shows that no byte is sign-extended on the way back.
  putU32(b, 4294967295u);
  EXPECT_EQ(getU32(b), 4294967295u);
}

// The builders put the codes where the server reads them.
TEST(Wire, RequestsAndHeaders) {
  auto upload = sessionRequest(MessageType::Upload, 1, 2, 3);
  EXPECT_EQ(getU32(upload.data()), 50u);
  // The type fills bytes 0 to 3, so the third argument starts at 12.
  EXPECT_EQ(getU32(upload.data() + 12), 3u);
  EXPECT_EQ(getU32(exportRequest(7).data()), 60u);
  EXPECT_EQ(getU32(exportRequest(7).data() + 4), 7u);
  EXPECT_EQ(getU32(versionRequest().data()), 90u);
  unsigned char header[DATAGRAM_HEADER_SIZE];
  putDatagramHeader(header, MessageType::DownloadContinue, 9);
  EXPECT_EQ(getU32(header), 56u);
  EXPECT_EQ(getU32(header + 4), 9u);
}

}  // namespace
