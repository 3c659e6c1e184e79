/*
 * Checks how listen addresses are parsed and resolved, and how addresses are written as text,
 * unmapped and cut into client blocks. The larger tests walk a table of cases, with SCOPED_TRACE
 * naming the row in a failure. Resolution goes through resolve(), which splits the Result into an
 * error string and an output address. Some expectations depend on the machine, so the helpers
 * first probe for dual-stack sockets and for an IPv6 entry of a name, and the loopback interface's
 * index is looked up at run time.
 */
#include "udpserver/address.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <string>
#include <vector>

namespace {

// The resolution's error text ("" on success), with the address in out when it succeeds.
std::string resolve(std::string_view hostPort, bool tcp, ListenAddress& out) {
  Result<ListenAddress> r = resolveListenAddress(hostPort, tcp);
  // Assigned only on success: after a failure out still holds whatever the caller put there.
  if (r) out = *r;
  return r.error();
}

using asio::ip::address;
using asio::ip::make_address;

// Finds out by trying to clear IPV6_V6ONLY on a fresh IPv6 socket; a system that cannot even
// create one counts as not dual-stack. The socket is never bound, so no port is taken, and the TCP
// answer serves the UDP cases too.
bool systemIsDualStack() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int off = 0;
  bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  ::close(fd);
  return ok;
}

// Whether the resolver knows an IPv6 address for the name.
bool hasV6Address(const char* name) {
  // getaddrinfo requires the hint fields that are not used to be zero, hence the braces.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  addrinfo* list = nullptr;
  // On failure there is no list to free.
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
  ::freeaddrinfo(list);
  return true;
}

// Linux's name for the loopback interface. The tests look up its index and assert that it is not
// 0, which is what if_nametoindex returns for an unknown name.
const std::string kLoopback = "lo";

// Sets the scope as a number after parsing, so a case can also use an index that belongs to no
// interface, such as 9999.
address v6WithScope(const char* text, unsigned long scope) {
  asio::ip::address_v6 a = asio::ip::make_address_v6(text);
  a.scope_id(scope);
  return a;
}

// The function only concatenates: it adds no brackets, so "::1" gives "::1:6801", a string that
// resolveListenAddress refuses for its colons. The port's range is not checked either. INT64_MIN
// is the edge case because its magnitude does not fit in an int64_t.
TEST(JoinHostPort, WritesHostColonAndDecimalPort) {
  EXPECT_EQ(joinHostPort("", 6801), ":6801");
  EXPECT_EQ(joinHostPort("[::1]", 6800), "[::1]:6800");
  EXPECT_EQ(joinHostPort("::1", 6801), "::1:6801");
  EXPECT_EQ(joinHostPort("127.0.0.1", 0), "127.0.0.1:0");
  EXPECT_EQ(joinHostPort("h", -1), "h:-1");
  EXPECT_EQ(joinHostPort("h", 70000), "h:70000");
  EXPECT_EQ(joinHostPort("h", INT64_MIN), "h:-9223372036854775808");
}

// Every spelling of the wildcard, even the IPv4 one, is expected to become [::] with DualStack set
// where the system allows it. Elsewhere the family that was written decides, and an empty host
// means IPv4.
TEST(ResolveListenAddress, AllLocalAddresses) {
  const bool dual = systemIsDualStack();
  struct Case {
    const char* hostPort;
    address v4Only;  // what a system without IPv4 on IPv6 sockets gets
  };
  const Case cases[] = {
      {":6801", asio::ip::address_v4::any()},
      {"0.0.0.0:6801", asio::ip::address_v4::any()},
      {"[::]:6801", asio::ip::address_v6::any()},
      {"[0:0::0]:6801", asio::ip::address_v6::any()},
      {"[::ffff:0.0.0.0]:6801", asio::ip::address_v4::any()},
  };
  for (const Case& c : cases) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(std::string(c.hostPort) + (tcp ? " tcp" : " udp"));
      ListenAddress out;
      ASSERT_EQ(resolve(c.hostPort, tcp, out), "");
      EXPECT_EQ(out.Port, 6801);
      if (dual) {
        EXPECT_EQ(out.Address, address(asio::ip::address_v6::any()));
        EXPECT_TRUE(out.DualStack);
      } else {
        EXPECT_EQ(out.Address, c.v4Only);
        EXPECT_FALSE(out.DualStack);
      }
    }
  }
}

// Each row names one address, so DualStack must stay false even on a system where the wildcard
// would set it.
TEST(ResolveListenAddress, SpecificAddresses) {
  const unsigned lo = ::if_nametoindex(kLoopback.c_str());
  ASSERT_NE(lo, 0u);
  struct Case {
    std::string hostPort;
    address want;
    uint16_t port;
  };
  // A mapped address comes back as plain IPv4, brackets do not force IPv6 on an IPv4 literal, and
  // a scope may be given by interface name or by index. Ports 0 and 65535 are the ends of the
  // valid range.
  const Case cases[] = {
      {"127.0.0.1:6800", make_address("127.0.0.1"), 6800},
      {"[127.0.0.1]:6800", make_address("127.0.0.1"), 6800},
      {"[::1]:6801", make_address("::1"), 6801},
      {"[::ffff:127.0.0.1]:6801", make_address("127.0.0.1"), 6801},
      {"[fe80::1%" + kLoopback + "]:1", v6WithScope("fe80::1", lo), 1},
      {"[fe80::1%" + std::to_string(lo) + "]:1", v6WithScope("fe80::1", lo), 1},
      {"localhost:0", make_address("127.0.0.1"), 0},
      {"127.0.0.1:65535", make_address("127.0.0.1"), 65535},
  };
  for (const Case& c : cases) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(c.hostPort + (tcp ? " tcp" : " udp"));
      ListenAddress out;
      ASSERT_EQ(resolve(c.hostPort, tcp, out), "");
      EXPECT_EQ(out.Address, c.want);
      // Equality of IPv6 addresses takes in the scope.
      EXPECT_EQ(out.Port, c.port);
      EXPECT_FALSE(out.DualStack);
    }
  }
}

TEST(ResolveListenAddress, BracketedNamePrefersNonIPv4) {
  // Without an IPv6 entry the name falls back to the first address returned.
  const bool v6 = hasV6Address("localhost");
  ListenAddress out;
  ASSERT_EQ(resolve("[localhost]:6801", false, out), "");
  EXPECT_EQ(out.Address, make_address(v6 ? "::1" : "127.0.0.1"));
  EXPECT_FALSE(out.DualStack);
  // Unbracketed, the same name takes its IPv4 address whatever else it has.
  ASSERT_EQ(resolve("localhost:6801", false, out), "");
  EXPECT_EQ(out.Address, make_address("127.0.0.1"));
  // Skips only after the checks above have run, so the fallback is still tested; the skip records
  // that the preference itself was not.
  if (!v6) GTEST_SKIP() << "no IPv6 address for localhost here; preference not exercised";
}

TEST(PickAddress, FirstIPv4UnlessBracketed) {
  const address v4a = make_address("192.0.2.1");
  const address v4b = make_address("192.0.2.2");
  const address mapped = make_address("::ffff:192.0.2.3");
  const address v6a = make_address("2001:db8::1");
  const address v6b = make_address("2001:db8::2");
  struct Case {
    std::vector<address> in;
    bool bracketed;
    address want;
  };
  const Case cases[] = {
      {{v6a, v4a, v4b}, false, v4a}, {{v6a, v6b}, false, v6a},
      {{v4b, v4a}, false, v4b},      {{v6a, mapped, v4a}, false, make_address("192.0.2.3")},
      {{v4a, v6a, v6b}, true, v6a},  {{v4a, mapped, v6b}, true, v6b},
      {{v4a, v4b}, true, v4a},       {{mapped, v4a}, true, make_address("192.0.2.3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + (c.bracketed ? " bracketed" : ""));
    EXPECT_EQ(pickAddress(c.in, c.bracketed), c.want);
  }
}

TEST(ResolveListenAddress, Errors) {
  struct Case {
    const char* hostPort;
    const char* mustContain;
  };
  // The port must be plain decimal digits, so a sign or a 0x prefix is refused, and the 20-digit
  // row exceeds even 64 bits. In "[a]b]:6801" the first ']' closes the host, and since no colon
  // follows it the port counts as missing. The .invalid domain is reserved and never resolves; the
  // resolver's own wording after the "lookup" prefix varies, so it is not compared.
  const Case cases[] = {
      {"::1:6801", "too many colons"},
      {"a:b:6801", "too many colons"},
      {"[::1]:80:6801", "too many colons"},
      {"localhost", "missing port"},
      {"", "missing port"},
      {"[::1]", "missing port"},
      {"[::1]x:6801", "missing port"},
      {"[::1:6801", "missing ']'"},
      {"a]:6801", "unexpected ']'"},
      {"a[b:6801", "unexpected '['"},
      {"[a[b]:6801", "unexpected '['"},
      {"[a]b]:6801", "missing port"},
      {"127.0.0.1:70000", "70000"},
      {"127.0.0.1:65536", "65536"},
      {":-1", "-1"},
      {":+80", "+80"},
      {":0x50", "0x50"},
      {":99999999999999999999", "99999999999999999999"},
      {"127.0.0.1:", "invalid port"},
      {"[fe80::1%no-such-if0]:6801", "no-such-if0"},
      {"no-such-host.invalid:6801", "lookup no-such-host.invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostPort);
    ListenAddress out;
    out.Port = 1234;
    std::string err = resolve(c.hostPort, true, out);
    EXPECT_NE(err.find(c.mustContain), std::string::npos) << err;
    EXPECT_EQ(out.Port, 1234) << "output touched on failure";
  }
}

TEST(Unmapped, OnlyMappedAddressesChange) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},
      {"::1.2.3.4", "::1.2.3.4"},
      {"::1", "::1"},
      {"::ffff:0:1.2.3.4", "::ffff:0:1.2.3.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unmapped(make_address(c.in)), make_address(c.want));
  }
}

TEST(AddressText, IPv4AndRfc5952) {
  struct Case {
    const char* in;
    uint16_t port;
    const char* want;
  };
  const Case cases[] = {
      {"192.0.2.1", 6801, "192.0.2.1:6801"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"::ffff:127.0.0.1", 65535, "127.0.0.1:65535"},
      {"2001:db8::1", 80, "[2001:db8::1]:80"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", 80, "[2001:db8::1]:80"},
      {"2001:db8:0:0:1:0:0:1", 80, "[2001:db8::1:0:0:1]:80"},
      {"2001:db8:0:0:0:1:0:0", 80, "[2001:db8::1:0:0]:80"},
      {"2001:0:0:1:0:0:0:1", 80, "[2001:0:0:1::1]:80"},
      {"2001:db8:0:1:1:1:1:1", 80, "[2001:db8:0:1:1:1:1:1]:80"},
      {"1:0:1:0:1:0:1:0", 80, "[1:0:1:0:1:0:1:0]:80"},
      {"::", 80, "[::]:80"},
      {"::1", 80, "[::1]:80"},
      {"1::", 80, "[1::]:80"},
      {"1:2:3:4:5:6:7::", 80, "[1:2:3:4:5:6:7:0]:80"},
      {"::2:3:4:5:6:7:8", 80, "[0:2:3:4:5:6:7:8]:80"},
      {"::1.2.3.4", 80, "[::102:304]:80"},
      {"::ffff:0:1.2.3.4", 80, "[::ffff:0:102:304]:80"},
      {"64:ff9b::192.0.2.33", 80, "[64:ff9b::c000:221]:80"},
      {"2001:DB8::ABCD:EF", 80, "[2001:db8::abcd:ef]:80"},
      {"FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", 80,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(addressText(make_address(c.in), c.port), c.want);
  }
}

TEST(AddressText, ScopedAddressesNameTheirInterface) {
  const unsigned loIndex = ::if_nametoindex(kLoopback.c_str());
  ASSERT_NE(loIndex, 0u);
  EXPECT_EQ(addressText(v6WithScope("fe80::1", loIndex), 6801), "[fe80::1%" + kLoopback + "]:6801");
  // An index without an interface has no name to show, so the number itself is written.
  EXPECT_EQ(addressText(v6WithScope("fe80::1", 9999), 6801), "[fe80::1%9999]:6801");
  EXPECT_EQ(addressText(v6WithScope("FE80::A:0:0:1", 9999), 1), "[fe80::a:0:0:1%9999]:1");
}

TEST(AddressText, EndpointForm) {
  // A dual-stack socket reports IPv4 peers in this mapped form; the text must show the plain IPv4
  // address.
  asio::ip::udp::endpoint ep(make_address("::ffff:10.1.2.3"), 4242);
  EXPECT_EQ(addressText(ep), "10.1.2.3:4242");
}

TEST(ClientKey, IPv4AloneIPv6ByItsSlash64) {
  struct Case {
    const char* in;
    const char* want;
  };
  // IPv6 keeps its first four groups and clears the rest, so hosts within 2001:db8:1:2::/64 share
  // a key while 2001:db8:1:3::1 gets another.
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
      {"fe80::1", "fe80::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clientKey(make_address(c.in)), make_address(c.want));
  }
  // A scoped address counts with its /64 alone, whatever the interface.
  EXPECT_EQ(clientKey(v6WithScope("fe80::1", 1)), clientKey(v6WithScope("fe80::2", 2)));
}

// Each client's blocks: the client, the prefix of its neighbours and its party's whole
// assignment, with every bit past the prefix cleared; IPv4 stops at /24.
TEST(ClientBlocks, CutsEachLevel) {
  struct Case {
    const char* in;
    const char* client;
    const char* prefix;
    const char* party;
    // Prefix lengths in the order client, prefix, party.
    uint8_t lengths[3];
  };
  // The /56 cuts through the fourth group: of bbcc it keeps the upper byte, giving bb00, and the
  // /48 drops the group altogether. The ffff row shows that the lower byte is cleared even when
  // all its bits are set.
  const Case cases[] = {
      {"198.51.100.77", "198.51.100.77", "198.51.100.0", "198.51.100.0", {32, 24, 24}},
      {"::ffff:198.51.100.77", "198.51.100.77", "198.51.100.0", "198.51.100.0", {32, 24, 24}},
      {"2001:db8:aaaa:bbcc:1:2:3:4", "2001:db8:aaaa:bbcc::", "2001:db8:aaaa:bb00::",
       "2001:db8:aaaa::", {64, 56, 48}},
      {"2001:db8:aaaa:ffff::1", "2001:db8:aaaa:ffff::", "2001:db8:aaaa:ff00::",
       "2001:db8:aaaa::", {64, 56, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const ClientBlocks b = clientBlocks(make_address(c.in));
    const char* bases[] = {c.client, c.prefix, c.party};
    for (size_t level = 0; level < BLOCK_LEVELS; ++level) {
      EXPECT_EQ(b[level].Base, make_address(bases[level]));
      EXPECT_EQ(b[level].Length, c.lengths[level]);
    }
    // The client level must agree with clientKey, so that both identify a client by the same
    // address.
    EXPECT_EQ(b[0].Base, clientKey(make_address(c.in)));
  }
  // Two /64s of one /56 share their prefix and party, not their client; another /56 of the
  // same /48 shares only the party. An IPv4 /32 never equals the /24 of the same base.
  const ClientBlocks a = clientBlocks(make_address("2001:db8:1:101::1"));
  // The fourth groups 0101 and 0102 share the upper byte 01, hence one /56; 0201 below has 02 and
  // falls in another.
  const ClientBlocks b = clientBlocks(make_address("2001:db8:1:102::1"));
  const ClientBlocks c = clientBlocks(make_address("2001:db8:1:201::1"));
  EXPECT_NE(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_NE(a[1], c[1]);
  EXPECT_EQ(a[2], c[2]);
  // The address is already the base of its /24, so the two blocks differ in Length alone.
  const ClientBlocks v4 = clientBlocks(make_address("10.1.2.0"));
  EXPECT_NE(v4[0], v4[1]);
  // Equality alone would not demand different hashes; this checks that Length goes into the hash
  // as well.
  EXPECT_NE(std::hash<AddressBlock>()(v4[0]), std::hash<AddressBlock>()(v4[1]));
}

}  // namespace
