#include "udpserver/block_shares.hpp"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

namespace {

ClientBlocks of(const char* a) { return clientBlocks(asio::ip::make_address(a)); }

TEST(ShareCaps, PrefixesTakeAShareOfTheWhole) {
  const ShareCaps c = shareCaps(32, 1024);
  EXPECT_EQ(c.PerBlock[0], 32u);
  EXPECT_EQ(c.PerBlock[1], 1024 / PREFIX_SHARE_DIVISOR);
  EXPECT_EQ(c.PerBlock[2], 1024 / PARTY_SHARE_DIVISOR);
  // Never below one client's own cap; none where the whole has none.
  EXPECT_EQ(shareCaps(1000, 2000).PerBlock[1], 1000u);
  EXPECT_EQ(shareCaps(5, 0).PerBlock[1], 0u);
  EXPECT_EQ(shareCaps(5, 0).PerBlock[2], 0u);
}

TEST(BlockShares, CapsEachLevelAndCountsBack) {
  BlockShares s(ShareCaps{{2, 3, 4}, 100});
  // Two /64s of one /56: the client cap first, then the prefix's.
  s.add(of("2001:db8:0:1::1"), 2);
  EXPECT_EQ(s.overCap(of("2001:db8:0:1::2"), 1), BlockLevel::Client);
  EXPECT_EQ(s.overCap(of("2001:db8:0:2::1"), 1), std::nullopt);
  s.add(of("2001:db8:0:2::1"), 1);
  EXPECT_EQ(s.overCap(of("2001:db8:0:3::1"), 1), BlockLevel::Prefix);
  // Another /56 of the same /48 meets the party's cap.
  EXPECT_EQ(s.overCap(of("2001:db8:0:101::1"), 1), std::nullopt);
  EXPECT_EQ(s.overCap(of("2001:db8:0:101::1"), 2), BlockLevel::Party);
  // IPv4: the /24 is the prefix (its lower cap binds before the party's).
  s.add(of("10.0.0.1"), 2);
  EXPECT_EQ(s.overCap(of("10.0.0.2"), 2), BlockLevel::Prefix);
  EXPECT_EQ(s.total(), 5u);
  s.remove(of("2001:db8:0:1::9"), 2);
  s.remove(of("2001:db8:0:2::9"), 1);
  s.remove(of("10.0.0.1"), 2);
  EXPECT_EQ(s.total(), 0u);
  for (size_t level = 0; level < BLOCK_LEVELS; ++level) {
    EXPECT_EQ(s.holders(static_cast<BlockLevel>(level)), 0u);
  }
  EXPECT_FALSE(s.full(100));
  EXPECT_TRUE(s.full(101));
}

// The crowd of one-place holders: 4 /24s of 4 clients each hold every place. A crowd member
// that asks again takes from another crowd /24, never from the victim in its own /24, whatever
// their addresses' order; a newcomer gets its place from the crowd.
TEST(BlockShares, GiverIsTheLargestPartyNeverASmallerOne) {
  BlockShares s(ShareCaps{{0, 0, 0}, 17});
  s.add(of("10.0.0.1"), 1);  // the victim, in a /24 that sorts first, holding longest
  for (int net = 1; net <= 4; ++net) {
    for (int host = 1; host <= 4; ++host) {
      std::string a = "10.0." + std::to_string(net) + "." + std::to_string(host);
      s.add(of(a.c_str()), 1);
    }
  }
  ASSERT_TRUE(s.full(1));
  // The ended crowd member of 10.0.4.0/24 asks again: its /24 holds 3 against 4.
  s.remove(of("10.0.4.4"), 1);
  s.add(of("10.0.9.9"), 1);  // someone else filled the place meanwhile
  const auto g = s.giver(of("10.0.4.4"), 1, false);
  ASSERT_TRUE(g.has_value());
  EXPECT_NE(g->Base, asio::ip::make_address("10.0.0.1"));
  // Among the equal /24s the one holding longest (10.0.1.0/24), and its oldest client.
  EXPECT_EQ(g->Base, asio::ip::make_address("10.0.1.1"));
  // A newcomer in a fresh /24 takes from a crowd /24 too.
  EXPECT_EQ(s.giver(of("192.0.2.1"), 1, false)->Base, asio::ip::make_address("10.0.1.1"));
  // A member of the largest /24 settles inside it: its fellow clients hold as much as it
  // does with one place each, and a tie ends nothing.
  EXPECT_EQ(s.giver(of("10.0.1.1"), 1, false), std::nullopt);
  // A client of that /24 holding nothing takes from its largest (oldest) fellow.
  EXPECT_EQ(s.giver(of("10.0.1.200"), 1, false)->Base, asio::ip::make_address("10.0.1.1"));
}

// Weighted holdings (egress): with the new amount counted, a client that would end up holding
// as much as the largest takes nothing, so two cannot take a place from each other in turn.
TEST(BlockShares, CountNewKeepsUnequalAmountsFromCircling) {
  BlockShares s(ShareCaps{{0, 0, 0}, 10});
  s.add(of("10.0.1.1"), 6);
  s.add(of("10.0.2.1"), 4);
  EXPECT_EQ(s.giver(of("10.0.3.1"), 5, true)->Base, asio::ip::make_address("10.0.1.1"));
  EXPECT_EQ(s.giver(of("10.0.3.1"), 6, true), std::nullopt);
  EXPECT_EQ(s.giver(of("10.0.2.1"), 1, true)->Base, asio::ip::make_address("10.0.1.1"));
  EXPECT_EQ(s.giver(of("10.0.2.1"), 2, true), std::nullopt);
  // Without counting it, holding less is enough.
  EXPECT_EQ(s.giver(of("10.0.2.1"), 2, false)->Base, asio::ip::make_address("10.0.1.1"));
}

}  // namespace
