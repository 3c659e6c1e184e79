/*
 * Checks the process-figure parsers on fixed text with exact results, then reads the running test
 * process, where only bounds can be asserted. The parsers take tick rate, page size and boot time
 * as arguments, so the expected values don't depend on the machine.
 */
#include "udpserver/process_stats.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

TEST(ProcessStats, ParsesProcStat) {
  // Fields 3 to 24 of proc(5); the command name holds spaces and parentheses.
  const std::string tail =
      " S 1 2 3 0 -1 4194560 100 0 0 0 250 125 0 0 20 0 3 0 4200 81756160 841 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  struct Case {
    std::string stat;
    bool ok;
  } cases[] = {
      {"1234 (udpserver)" + tail, true},
      {"1234 (a) (b c)" + tail, true},
      {"1234 (udpserver)", false},
      {"1234 (udpserver) S 1 2 3", false},
      {"no parenthesis" + tail, false},
      {"1234 (x) S 1 2 3 0 -1 4194560 100 0 0 0 2x0 125 0 0 20 0 3 0 4200 8 841", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    Result<ProcessStats> parsed = parseProcStat(c.stat, 100, 4096, 1'700'000'000);
    ASSERT_EQ(parsed.ok(), c.ok);
    if (!c.ok) continue;
    const ProcessStats& p = *parsed;
    // At 100 ticks a second, 250 user plus 125 system ticks give 3.75 s, and start tick 4200 is 42
    // s after boot.
    EXPECT_DOUBLE_EQ(p.CpuSeconds, 3.75);
    EXPECT_DOUBLE_EQ(p.StartTimeSeconds, 1'700'000'042.0);
    EXPECT_EQ(p.VirtualBytes, 81756160u);
    EXPECT_EQ(p.ResidentBytes, 841u * 4096);
  }
}

TEST(ProcessStats, ParsesBootTime) {
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1765795000\nprocesses 9\n"), 1765795000u);
  EXPECT_EQ(parseBootTime("btime 7"), 7u);
  // The key must begin its line, so "xbtime" doesn't match; 0 means no boot time was found.
  EXPECT_EQ(parseBootTime("cpu 1\nxbtime 9\n"), 0u);
  EXPECT_EQ(parseBootTime(""), 0u);
}

// The live figures of this process are plausible: it has descriptors, memory and a start in
// the past.
TEST(ProcessStats, ReadsThisProcess) {
  Result<ProcessStats> read = readProcessStats();
  ASSERT_TRUE(read.ok()) << read.error();
  const ProcessStats& p = *read;
  EXPECT_GE(p.OpenFds, 3u);
  EXPECT_GE(p.MaxFds, p.OpenFds);
  EXPECT_GT(p.ResidentBytes, 0u);
  EXPECT_GE(p.VirtualBytes, p.ResidentBytes);
  EXPECT_GT(p.StartTimeSeconds, 1e9);
  // time() drops the fraction of the current second, so a process started moments ago could seem
  // to lie ahead without the extra second.
  EXPECT_LE(p.StartTimeSeconds, static_cast<double>(time(nullptr)) + 1);
}

}  // namespace
