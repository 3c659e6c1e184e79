#include "udpserver/stream_caps.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace {

TEST(StreamCaps, EachCapRefusesTheStreamBeyondItAndFreesItsPlaceWhenAStreamEnds) {
  // 2 per session, 3 per address, 4 in all.
  StreamCaps caps(2, 3, 4);
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto b = asio::ip::make_address("192.0.2.2");
  struct Step {
    uint32_t session;
    asio::ip::address owner;
    CapReached want;
  };
  const Step steps[] = {
      {1, a, CapReached::None},   {1, a, CapReached::None},    {1, a, CapReached::Session},
      {2, a, CapReached::None},   {2, a, CapReached::Address}, {3, b, CapReached::None},
      {4, b, CapReached::Server}, {1, a, CapReached::Server},
  };
  std::vector<StreamSlot> held;
  for (size_t i = 0; i < std::size(steps); ++i) {
    StreamSlot slot;
    EXPECT_EQ(caps.take(steps[i].session, steps[i].owner, slot), steps[i].want) << "step " << i;
    if (steps[i].want == CapReached::None) held.push_back(std::move(slot));
  }
  EXPECT_EQ(caps.running(), 4u);
  // A refused take leaves nothing behind; an ended stream gives its place back.
  held.erase(held.begin());
  EXPECT_EQ(caps.running(), 3u);
  StreamSlot again;
  EXPECT_EQ(caps.take(1, a, again), CapReached::None);
  held.clear();
  EXPECT_EQ(caps.running(), 1u);
  again = StreamSlot();
  EXPECT_EQ(caps.running(), 0u);
  EXPECT_EQ(caps.limit(CapReached::Session), 2u);
  EXPECT_EQ(caps.limit(CapReached::Address), 3u);
  EXPECT_EQ(caps.limit(CapReached::Server), 4u);
}

}  // namespace
