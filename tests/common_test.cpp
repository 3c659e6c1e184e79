#include "common.hpp"

#include <gtest/gtest.h>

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

}  // namespace
