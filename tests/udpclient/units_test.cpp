/*
 * Checks the conversions between text and numbers: rates typed by a user, rates and times printed
 * for one, and the JSON export of received datagrams read back into Arrival records. Each test
 * walks its own table of cases and shares no state with the others. Both parsers are held to
 * strict input: the tables list malformed text beside valid text and expect a refusal, not a best
 * guess.
 */
#include "udpclient/units.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "udpclient/protocol.hpp"

namespace {

TEST(ParseRate, Table) {
  struct Case {
    std::string Text;
    std::optional<uint64_t> Want;
  };
  // Suffixes are powers of 1000, and a point needs digits on both sides. A value past 64 bits
  // gives no result instead of wrapping: 20000000000G is 2e19, above the maximum of about 1.8e19.
  const std::vector<Case> cases = {
      {"0", 0},
      {"1000", 1000},
      {"1k", 1000},
      {"1K", 1000},
      {"100M", 100000000},
      {"100m", 100000000},
      {"2G", 2000000000},
      {"1.5k", 1500},
      {"1.25M", 1250000},
      {"1.1G", 1100000000},
      // Below one bit per second the fraction is dropped.
      {"0.5", 0},
      {"1.0001k", 1000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"20000000000G", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"1.", std::nullopt},
      {".5M", std::nullopt},
      {"10x", std::nullopt},
      {"10MM", std::nullopt},
      {"-1", std::nullopt},
      {"1e6", std::nullopt},
      {" 1", std::nullopt},
      {"1 M", std::nullopt},
  };
  // The quotes make the empty text and stray blanks visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(parseRate(c.Text), c.Want) << '"' << c.Text << '"';
}

// Three significant digits in the unit the rounded value belongs to: never "1000 kbit/s"
// beside "1.00 Mbit/s", never "-0.00".
TEST(Format, RatesAndTimes) {
  struct Case {
    double Value;
    std::string Rate, Nanos;
  };
  // The unit is chosen after rounding: 999.6 rounds to 1000 and so moves up to 1.00 k, while 999.4
  // stays at 999. Rates stop at Gbit/s, but times go on to minutes, hours and days: 9000e9 ns is
  // 9000 s, or 2.50 h.
  const std::vector<Case> cases = {
      {0, "0 bit/s", "0 ns"},
      {-0.001, "0 bit/s", "0 ns"},
      {850, "850 bit/s", "850 ns"},
      {999.4, "999 bit/s", "999 ns"},
      {999.6, "1.00 kbit/s", "1.00 us"},
      {9.996e3, "10.0 kbit/s", "10.0 us"},
      {12345, "12.3 kbit/s", "12.3 us"},
      {99.96e3, "100 kbit/s", "100 us"},
      {999.7e3, "1.00 Mbit/s", "1.00 ms"},
      {1e6, "1.00 Mbit/s", "1.00 ms"},
      {9.6e6, "9.60 Mbit/s", "9.60 ms"},
      {999.9e6, "1.00 Gbit/s", "1.00 s"},
      {2.5e9, "2.50 Gbit/s", "2.50 s"},
      {3e9, "3.00 Gbit/s", "3.00 s"},
      {-1.5e6, "-1.50 Mbit/s", "-1.50 ms"},
      {90e9, "90.0 Gbit/s", "1.50 min"},
      {9000e9, "9000 Gbit/s", "2.50 h"},
      {4294967295.0 * 9.6e6, "", "477 d"},  // a time only
  };
  for (const Case& c : cases) {
    if (!c.Rate.empty()) {
      EXPECT_EQ(formatRate(c.Value), c.Rate) << c.Value;
    }
    EXPECT_EQ(formatNanos(c.Value), c.Nanos) << c.Value;
  }
  // A delta carries its sign even when positive, except when it rounds to zero.
  EXPECT_EQ(formatDelta(1.93e6), "+1.93 ms");
  EXPECT_EQ(formatDelta(-15e3), "-15.0 us");
  EXPECT_EQ(formatDelta(-0.0001), "0 ns");
  // The argument is a ratio, so 1 is the whole.
  EXPECT_EQ(percentText(0.0025), "0.25 %");
  EXPECT_EQ(percentText(1), "100.00 %");
}

TEST(ParseExport, Table) {
  struct Case {
    std::string Name;
    std::string Document;
    bool Ok;
    std::vector<Arrival> Want;
  };
  // Members may come in any order, but all three must be there. RepeatedMember holds three members
  // yet no RecvTime, so counting them is not enough.
  const std::vector<Case> cases = {
      {"Empty", "[]", true, {}},
      {"Two",
       R"([{"PacketId":0,"Size":1200,"RecvTime":1600000000000000000},)"
       R"({"PacketId":2,"Size":1200,"RecvTime":1600000000001000000}])",
       true,
       {{0, 1200, 1600000000000000000}, {2, 1200, 1600000000001000000}}},
      {"WidestIdAndNegativeTime",
       R"([{"PacketId":4294967295,"Size":8,"RecvTime":-5}])",
       true,
       {{4294967295u, 8, -5}}},
      {"SpacesAndOtherOrder",
       " [ { \"Size\" : 12 , \"RecvTime\":7,\"PacketId\":3 } ]\n",
       true,
       {{3, 12, 7}}},
      {"Truncated", R"([{"PacketId":0,"Size":1200,"RecvTime":16)", false, {}},
      {"MissingMember", R"([{"PacketId":0,"Size":1200}])", false, {}},
      {"RepeatedMember", R"([{"PacketId":0,"PacketId":1,"Size":1}])", false, {}},
      {"UnknownMember", R"([{"PacketId":0,"Size":1,"Time":2}])", false, {}},
      {"IdBeyond32Bits", R"([{"PacketId":4294967296,"Size":1,"RecvTime":2}])", false, {}},
      {"NegativeId", R"([{"PacketId":-1,"Size":1,"RecvTime":2}])", false, {}},
      {"TrailingComma", R"([{"PacketId":0,"Size":1,"RecvTime":2},])", false, {}},
      {"TrailingText", "[]x", false, {}},
      {"NotAnArray", "Session ID not found", false, {}},
      {"Nothing", "", false, {}},
  };
  for (const auto& c : cases) {
    // Starts with a stale record, so "[]" passes only if parsing drops what the vector held.
    std::vector<Arrival> got = {{9, 9, 9}};
    EXPECT_EQ(parseExport(c.Document, got), c.Ok) << c.Name;
    // After a refusal the vector's contents are left unspecified here.
    if (!c.Ok) continue;
    // Must stop the test on a mismatch, since the loop indexes Want by the size of got.
    ASSERT_EQ(got.size(), c.Want.size()) << c.Name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Id, c.Want[i].Id) << c.Name;
      EXPECT_EQ(got[i].Size, c.Want[i].Size) << c.Name;
      EXPECT_EQ(got[i].Time, c.Want[i].Time) << c.Name;
    }
  }
}

}  // namespace
