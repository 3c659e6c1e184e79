#include "udpserver/sessions.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/clock.hpp"
#include "test_support.hpp"

namespace {

RegistryCounts registryCountsOf(const SessionRegistry& r) { return r.registryCounts(); }

const asio::ip::address kOwner = asio::ip::make_address("192.0.2.1");
const asio::ip::address kOther = asio::ip::make_address("192.0.2.2");

// Each test starts from an empty registry of its own with the counter at 0.
class RegistryTest : public ::testing::Test {
 protected:
  // A session created now, as the control channel creates them.
  uint32_t createSession(MessageType direction, uint32_t numPackets, uint32_t packetSize,
                         uint32_t rate, const asio::ip::address& owner) {
    return *registry.createSession(direction, numPackets, packetSize, rate, owner, nowNanos());
  }
  std::pair<Session, bool> lookupSession(uint32_t id) { return registry.lookupSession(id); }
  bool appendPacket(uint32_t id, const asio::ip::address& from, const Packet& p) {
    return registry.appendPacket(id, from, p);
  }
  bool copyPackets(uint32_t id, const asio::ip::address& from, PacketSnapshot& out) {
    return registry.copyPackets(id, from, out);
  }
  size_t purgeExpired(int64_t now) { return registry.purgeExpired(now); }
  RegistryCounts registryCounts() { return registry.registryCounts(); }
  uint64_t sessionCount() { return registry.registryCounts().Sessions; }

  CapturedLog log;
  Metrics metrics;
  SessionRegistry registry{metrics, log};

  static std::vector<int64_t> ids(const PacketSnapshot& s) {
    std::vector<int64_t> out;
    s.forEach([&](const Packet& p) { out.push_back(p.PacketId); });
    return out;
  }
};

TEST_F(RegistryTest, IdsRunInOrderFromZeroWhateverTheDirection) {
  EXPECT_EQ(createSession(MessageType::Upload, 1, 2, 3, kOwner), 0u);
  EXPECT_EQ(createSession(MessageType::Download, 0, 0, 0, kOwner), 1u);
  EXPECT_EQ(createSession(MessageType::Upload, 0, 0, 0, kOwner), 2u);
  auto [s, found] = lookupSession(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(s.Direction, MessageType::Download);
  EXPECT_NE(s.Packets, nullptr);
  EXPECT_EQ(s.Packets->size(), 0u);
}

TEST_F(RegistryTest, CounterWrapsAndReplacesTheOlderEntry) {
  EXPECT_EQ(createSession(MessageType::Upload, 7, 7, 7, kOwner), 0u);
  registry.setNextId(4294967295u);
  EXPECT_EQ(createSession(MessageType::Upload, 1, 1, 1, kOwner), 4294967295u);
  EXPECT_EQ(createSession(MessageType::Download, 9, 9, 9, kOther), 0u);
  auto [s, found] = lookupSession(0);
  ASSERT_TRUE(found);
  EXPECT_EQ(s.NumPackets, 9u);
  EXPECT_EQ(s.Owner, kOther);
  EXPECT_EQ(sessionCount(), 2u);
}

TEST_F(RegistryTest, MissingSessionLooksUpAsAllZero) {
  auto [s, found] = lookupSession(42);
  EXPECT_FALSE(found);
  EXPECT_EQ(s.Created, 0);
  EXPECT_EQ(s.NumPackets, 0u);
  EXPECT_EQ(s.PacketSize, 0u);
  EXPECT_EQ(s.Rate, 0u);
}

TEST_F(RegistryTest, AppendKeepsArrivalOrderAcrossChunks) {
  uint32_t id = createSession(MessageType::Upload, 0, 0, 0, kOwner);
  // Enough records to fill several chunks of growing size and a few of the largest.
  const int n = 40000;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(appendPacket(id, kOwner, Packet{n - i, 100, i}));
  }
  PacketSnapshot snap;
  ASSERT_TRUE(copyPackets(id, kOwner, snap));
  ASSERT_EQ(snap.size(), static_cast<size_t>(n));
  int i = 0;
  snap.forEach([&](const Packet& p) {
    EXPECT_EQ(p.PacketId, n - i);
    EXPECT_EQ(p.RecvTime, i);
    ++i;
  });
  EXPECT_EQ(i, n);
}

TEST_F(RegistryTest, SnapshotIsUnchangedByLaterAppends) {
  uint32_t id = createSession(MessageType::Upload, 0, 0, 0, kOwner);
  for (int i = 0; i < 64; ++i) appendPacket(id, kOwner, Packet{i, 8, i});
  PacketSnapshot before;
  ASSERT_TRUE(copyPackets(id, kOwner, before));
  for (int i = 64; i < 200; ++i) appendPacket(id, kOwner, Packet{i, 8, i});
  EXPECT_EQ(before.size(), 64u);
  EXPECT_EQ(ids(before).back(), 63);
  PacketSnapshot after;
  ASSERT_TRUE(copyPackets(id, kOwner, after));
  EXPECT_EQ(after.size(), 200u);
}

TEST_F(RegistryTest, OnlyTheOwnerAppendsAndCopies) {
  uint32_t id =
      createSession(MessageType::Upload, 0, 0, 0, asio::ip::make_address("::ffff:192.0.2.1"));
  EXPECT_FALSE(appendPacket(id, kOther, Packet{1, 8, 1}));
  EXPECT_TRUE(appendPacket(id, kOwner, Packet{2, 8, 2}));
  EXPECT_TRUE(appendPacket(id, asio::ip::make_address("::ffff:192.0.2.1"), Packet{3, 8, 3}));
  EXPECT_FALSE(appendPacket(id + 1, kOwner, Packet{4, 8, 4}));
  PacketSnapshot snap;
  EXPECT_FALSE(copyPackets(id, kOther, snap));
  ASSERT_TRUE(copyPackets(id, kOwner, snap));
  EXPECT_EQ(ids(snap), (std::vector<int64_t>{2, 3}));
}

// The counts follow appends, replacements after a wrap of the counter, and purges.
TEST_F(RegistryTest, CountsSessionsAndTheRecordsTheyHold) {
  using Pair = std::pair<uint64_t, uint64_t>;
  auto counts = [&] {
    RegistryCounts c = registryCounts();
    return Pair(c.Sessions, c.Records);
  };
  EXPECT_EQ(counts(), Pair(0, 0));
  uint32_t a = createSession(MessageType::Upload, 0, 0, 0, kOwner);
  uint32_t b = createSession(MessageType::Upload, 0, 0, 0, kOwner);
  createSession(MessageType::Download, 0, 0, 0, kOwner);
  for (int i = 0; i < 100; ++i) appendPacket(a, kOwner, Packet{i, 8, i});
  appendPacket(b, kOwner, Packet{0, 8, 0});
  appendPacket(b, kOther, Packet{1, 8, 1});
  EXPECT_EQ(counts(), Pair(3, 101));

  // A wrapped counter replaces session a and its records.
  registry.setNextId(a);
  createSession(MessageType::Upload, 0, 0, 0, kOwner);
  EXPECT_EQ(counts(), Pair(3, 1));

  purgeExpired(nowNanos() + 2 * SESSION_LIFETIME_NS);
  EXPECT_EQ(counts(), Pair(0, 0));
}

TEST_F(RegistryTest, AdmissionRule) {
  struct Case {
    uint64_t limit;
    uint32_t rate;
    bool admitted;
  } cases[] = {{1000000, 1000000, true},
               {1000000, 1000001, false},
               {1000000, 0, true},
               {0, 4294967295u, true},
               {4294967295u, 4294967295u, true},
               {1000000000, 1000000001, false},
               {5000000000ull, 4294967295u, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(admitRate(c.rate, c.limit), c.admitted) << "limit " << c.limit << " rate " << c.rate;
  }
}

TEST_F(RegistryTest, PurgeRemovesOnlySessionsOlderThanTenSeconds) {
  const int64_t createdA = nowNanos();
  uint32_t a = *registry.createSession(MessageType::Upload, 0, 0, 0, kOwner, createdA);
  uint32_t b = *registry.createSession(MessageType::Upload, 0, 0, 0, kOwner, createdA + 1);
  // Exactly ten seconds old stays; a nanosecond more goes.
  EXPECT_EQ(purgeExpired(createdA + SESSION_LIFETIME_NS), 0u);
  EXPECT_EQ(purgeExpired(createdA + SESSION_LIFETIME_NS + 1), 1u);
  EXPECT_FALSE(lookupSession(a).second);
  EXPECT_TRUE(lookupSession(b).second);
  // A clock set back keeps sessions; set forward it purges them.
  EXPECT_EQ(purgeExpired(createdA - 3600 * SESSION_LIFETIME_NS), 0u);
  EXPECT_EQ(purgeExpired(createdA + 2 * SESSION_LIFETIME_NS), 1u);
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Purged Session ID 0", "Purged Session ID 1"}));
  EXPECT_EQ(metrics.SessionsPurged.get(), 2u);
}

}  // namespace

namespace {

// A registry with small caps and record budget.
class BudgetTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kPerClient = 3;
  static constexpr uint32_t kInAll = 5;
  // Room for the first chunks of two sessions (64 and 128 records) and no more.
  static constexpr uint64_t kRecordBytes = (64 + 128 + 64) * sizeof(Packet);

  Result<uint32_t> open(const char* owner, int64_t created = 0) {
    return registry.createSession(MessageType::Upload, 0, 0, 0, asio::ip::make_address(owner),
                                  created);
  }
  uint32_t clientSessions(const char* a) {
    return registry.clientSessions(asio::ip::make_address(a));
  }

  CapturedLog log;
  Metrics metrics;
  SessionRegistry registry{metrics, log, {kPerClient, kInAll, kRecordBytes}};
};

// One client is an IPv4 address in either form, or an IPv6 /64: its sessions add up under
// its cap, and every client's under the cap in all (the clients of other /24s than
// 192.0.2.1's, which is at its prefix cap too). A refusal takes no ID.
TEST_F(BudgetTest, SessionsAreCappedPerClientAndInAll) {
  struct Step {
    const char* owner;
    const char* refusal;  // "" when admitted
  } steps[] = {
      {"192.0.2.1", ""},
      {"::ffff:192.0.2.1", ""},
      {"192.0.2.1", ""},
      {"::ffff:192.0.2.1", "over the cap of 3 sessions per client"},
      {"2001:db8:1:2::1", ""},
      {"2001:db8:1:2:ffff::9", ""},
      {"2001:db8:1:3::1", "over the cap of 5 sessions in all"},
      {"198.51.100.2", "over the cap of 5 sessions in all"},
  };
  uint32_t nextId = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.owner);
    Result<uint32_t> r = open(s.owner);
    EXPECT_EQ(r.error(), s.refusal);
    if (r) {
      EXPECT_EQ(*r, nextId++);
    }
  }
  EXPECT_EQ(clientSessions("192.0.2.1"), 3u);
  EXPECT_EQ(clientSessions("2001:db8:1:2::77"), 2u);
  EXPECT_EQ(metrics.SessionsRefusedClientCap.get(), 1u);
  EXPECT_EQ(metrics.SessionsRefusedAllCap.get(), 2u);

  // A purge frees the places; the next session gets the next ID.
  registry.purgeExpired(2 * SESSION_LIFETIME_NS);
  EXPECT_EQ(registryCountsOf(registry).Sessions, 0u);
  EXPECT_EQ(clientSessions("192.0.2.1"), 0u);
  EXPECT_EQ(*open("2001:db8:1:3::1"), nextId);
}

// A session that a wrapped counter replaces leaves its owner's count and the count in all
// before the caps are checked: the caps count live sessions.
TEST_F(BudgetTest, AReplacementAfterAWrapMovesTheCounts) {
  for (const char* owner :
       {"192.0.2.1", "192.0.2.1", "192.0.2.1", "198.51.100.2", "198.51.100.2"}) {
    ASSERT_TRUE(open(owner));
  }
  registry.setNextId(0);
  // 192.0.2.1 (and its /24) and the server are at their caps, but session 0 is 192.0.2.1's
  // own.
  EXPECT_EQ(*open("192.0.2.1"), 0u);
  EXPECT_EQ(*open("198.51.100.2"), 1u);
  EXPECT_EQ(clientSessions("192.0.2.1"), 2u);
  EXPECT_EQ(clientSessions("198.51.100.2"), 3u);
  EXPECT_EQ(open("198.51.100.2").error(), "over the cap of 3 sessions per client");
  EXPECT_EQ(registryCountsOf(registry).Sessions, 5u);
  EXPECT_TRUE(registry.lookupSession(2).second) << "a refusal replaces nothing";
}

// Records beyond the budget are dropped and counted; records that fit in a chunk already
// held still go in; a purge gives the budget back.
TEST_F(BudgetTest, RecordsBeyondTheBudgetAreDropped) {
  const auto owner = asio::ip::make_address("192.0.2.1");
  uint32_t a = *open("192.0.2.1", 0);
  uint32_t b = *open("192.0.2.1", SESSION_LIFETIME_NS);
  std::vector<PendingAppend> batch;
  for (int i = 0; i < 64 + 128 + 1; ++i) batch.push_back({a, owner, Packet{i, 8, i}});
  for (int i = 0; i < 65; ++i) batch.push_back({b, owner, Packet{i, 8, i}});
  AppendResult r = registry.appendPackets(batch.data(), batch.size());
  // a: two chunks (192 records), its third would pass; b: one chunk (64), its second too.
  EXPECT_EQ(r.Appended, 192u + 64u);
  EXPECT_EQ(r.OverBudget, 2u);
  RegistryCounts c = registryCountsOf(registry);
  EXPECT_EQ(c.Records, 256u);
  EXPECT_EQ(c.RecordBytes, kRecordBytes);

  registry.purgeExpired(SESSION_LIFETIME_NS + 1);
  c = registryCountsOf(registry);
  EXPECT_EQ(c.Records, 64u);
  EXPECT_EQ(c.RecordBytes, 64 * sizeof(Packet));
  EXPECT_TRUE(registry.appendPacket(b, owner, Packet{65, 8, 65}));
  EXPECT_EQ(*registry.recordBytes(b, owner), (64 + 128) * sizeof(Packet));
  EXPECT_FALSE(registry.recordBytes(b, asio::ip::make_address("192.0.2.2")));
}

// The shares of prefixes and parties, and the room kept for clients holding few sessions:
// a crowd of clients of one /48 and of one /24 against newcomers from elsewhere. Caps: 100
// per client, 500 in all, so 100 per prefix (100 > 500/8) and 125 per party; the last 50
// for clients holding fewer than 3.
TEST(SessionShares, PrefixesPartiesAndTheRoomKeptForFew) {
  CapturedLog log;
  Metrics metrics;
  SessionRegistry registry(metrics, log, {100, 500, 1 << 20, 50, 3});
  auto open = [&](const std::string& owner, int n) {
    std::string refusal;
    for (int i = 0; i < n; ++i) {
      Result<uint32_t> r =
          registry.createSession(MessageType::Upload, 0, 0, 0, asio::ip::make_address(owner), 0);
      if (!r) return r.error();
    }
    return refusal;
  };
  struct Step {
    std::string owner;
    int sessions;
    std::string refusal;  // of the last one, "" when all were admitted
  } steps[] = {
      {"2001:2:0:1::1", 60, ""},
      {"2001:2:0:2::1", 40, ""},
      {"2001:2:0:3::1", 1, "over the cap of 100 sessions per prefix"},
      {"2001:2:0:100::1", 25, ""},
      {"2001:2:0:200::1", 1, "over the cap of 125 sessions per party"},
      {"10.1.0.1", 100, ""},
      {"10.1.0.2", 1, "over the cap of 100 sessions per prefix"},
      // Clients of other /24s fill all but the last 50 (450 live)...
      {"10.2.0.1", 100, ""},
      {"10.3.0.1", 100, ""},
      {"10.4.0.1", 25, ""},
      {"10.4.0.1", 1, "over the cap of 450 sessions in all for clients holding 3 or more"},
      // ... which newcomers holding fewer than 3 take, up to the cap in all.
      {"10.5.0.1", 3, ""},
      {"10.5.0.1", 1, "over the cap of 450 sessions in all for clients holding 3 or more"},
      {"2001:2:1::1", 2, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.owner);
    EXPECT_EQ(open(s.owner, s.sessions), s.refusal);
  }
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(open("10.6." + std::to_string(i) + ".1", 3), "");
  }
  EXPECT_EQ(registry.registryCounts().Sessions, 500u);
  EXPECT_EQ(open("10.7.0.1", 1), "over the cap of 500 sessions in all");
  EXPECT_EQ(metrics.SessionsRefusedPrefixCap.get(), 2u);
  EXPECT_EQ(metrics.SessionsRefusedPartyCap.get(), 1u);
  EXPECT_EQ(metrics.SessionsRefusedReserve.get(), 2u);
  EXPECT_EQ(metrics.SessionsRefusedAllCap.get(), 1u);
  // A purge gives every share back.
  registry.purgeExpired(2 * SESSION_LIFETIME_NS);
  EXPECT_EQ(open("2001:2:0:3::1", 100), "");
}

}  // namespace
