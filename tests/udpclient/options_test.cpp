/*
 * These tests pin down how command-line options become a runnable plan. A test fills an Options by
 * hand, setting a value together with its "Given" flag as needed, and passes it to settle with a
 * subcommand name, which resolves host, ports and defaults or refuses with a message. The stream
 * tests then hand the settled options to planStream, which works out pause and count, and to the
 * helpers that bound an upload's time. That order matters, since planStream works on what settle
 * has filled in. The notice tests call their functions directly on plain numbers.
 */
#include "udpclient/options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

// The rows that must fail carry an empty host and no port just to fill the struct. The loop checks
// those rows for a refusal and a message, so what the outputs hold after a failure is left open.
TEST(SplitHostPort, Forms) {
  struct Case {
    std::string Text;
    bool Ok;
    std::string Host;
    std::optional<uint16_t> Port;
  };
  const std::vector<Case> cases = {
      {"server.example.org", true, "server.example.org", std::nullopt},
      {"192.0.2.7:7000", true, "192.0.2.7", 7000},
      {"[2001:db8::7]:7000", true, "2001:db8::7", 7000},
      {"[2001:db8::7]", true, "2001:db8::7", std::nullopt},
      // A bare IPv6 address takes no port: its colons are its own.
      {"2001:db8::7", true, "2001:db8::7", std::nullopt},
      {"::1", true, "::1", std::nullopt},
      {"host:65535", true, "host", 65535},
      {"host:0", false, "", std::nullopt},
      {"host:65536", false, "", std::nullopt},
      {"host:12x", false, "", std::nullopt},
      {"host:", false, "", std::nullopt},
      {":7000", false, "", std::nullopt},
      {"[::1", false, "", std::nullopt},
      {"[::1]7000", false, "", std::nullopt},
      {"[::1]:", false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string host, error;
    // Fresh for each row, so an empty port after success shows that the text named none, not that
    // an earlier row's value was cleared.
    std::optional<uint16_t> port;
    EXPECT_EQ(splitHostPort(c.Text, host, port, error), c.Ok) << c.Text << ": " << error;
    if (!c.Ok) {
      EXPECT_FALSE(error.empty()) << c.Text;
      continue;
    }
    EXPECT_EQ(host, c.Host) << c.Text;
    EXPECT_EQ(port, c.Port) << c.Text;
  }
}

// Sets nothing but the host, so all other fields keep their defaults until a test changes them.
Options given(std::string host) {
  Options o;
  o.Host = std::move(host);
  return o;
}

// A port with the host is the control port; the measurement port follows it.
TEST(Settle, PortsAndDefaults) {
  Options o = given("127.0.0.1:7000");
  std::string error;
  ASSERT_TRUE(settle("upload", o, error)) << error;
  EXPECT_EQ(o.TcpPort, 7000);
  EXPECT_EQ(o.UdpPort, 7001);
  EXPECT_EQ(o.Size, 1200u);
  EXPECT_EQ(o.Rate, 1000000u);
  EXPECT_EQ(o.Duration, 3);

  o = given("[::1]:7000");
  o.UdpPort = 9000;
  // The flag goes with the value: without it settle would take the port after the control port,
  // 7001, instead of 9000.
  o.UdpPortGiven = true;
  ASSERT_TRUE(settle("echo", o, error)) << error;
  EXPECT_EQ(o.Host, "::1");
  EXPECT_EQ(o.UdpPort, 9000);
  EXPECT_EQ(o.Size, 64u);

  o = given("host");
  ASSERT_TRUE(settle("loaded", o, error)) << error;
  EXPECT_EQ(o.Rate, 100000000u);
  EXPECT_EQ(o.Size, 1200u);
  EXPECT_EQ(o.Duration, 4);
}

// One rule for the measurement port, however the control port is given: the next one,
// unless --udp-port names it.
TEST(Settle, MeasurementPortFollowsTheControlPort) {
  // An empty optional means that the option was not given, which differs from giving the default
  // port number.
  struct Case {
    std::string Host;
    std::optional<uint16_t> TcpPort, UdpPort;
    uint16_t WantTcp, WantUdp;
  };
  const std::vector<Case> cases = {
      {"h", std::nullopt, std::nullopt, 6800, 6801},
      {"h:7000", std::nullopt, std::nullopt, 7000, 7001},
      {"h", 7000, std::nullopt, 7000, 7001},
      {"h", 7000, 9000, 7000, 9000},
      {"h:7000", std::nullopt, 6801, 7000, 6801},
      {"h", 65535, 1, 65535, 1},
  };
  for (const Case& c : cases) {
    Options o = given(c.Host);
    // The comma joins both assignments into one statement, so the if governs the value and its
    // flag together.
    if (c.TcpPort) o.TcpPort = *c.TcpPort, o.TcpPortGiven = true;
    if (c.UdpPort) o.UdpPort = *c.UdpPort, o.UdpPortGiven = true;
    std::string error;
    ASSERT_TRUE(settle("echo", o, error)) << c.Host << ": " << error;
    EXPECT_EQ(o.TcpPort, c.WantTcp) << c.Host;
    EXPECT_EQ(o.UdpPort, c.WantUdp) << c.Host;
  }
  // 65535 has no next port, so settle must refuse it, whether it comes with the host or as an
  // option. The table's last row shows that the same control port is fine once the measurement
  // port is named.
  for (bool withHost : {true, false}) {
    Options o = given(withHost ? "h:65535" : "h");
    if (!withHost) o.TcpPort = 65535, o.TcpPortGiven = true;
    std::string error;
    EXPECT_FALSE(settle("echo", o, error));
    EXPECT_NE(error.find("give --udp-port"), std::string::npos) << error;
  }
}

// What each subcommand refuses, and why.
TEST(Settle, Refusals) {
  // Set is a plain function pointer, so the lambdas in the table must not capture anything.
  // Message need be just a part of the error text, which lets a row check the option's name
  // without fixing the whole wording.
  struct Case {
    std::string Name, Subcommand;
    void (*Set)(Options&);
    std::string Message;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"UploadAt1500", "upload", [](Options& o) { o.Size = 1500; }, ""},
      {"UploadAbove1500", "upload", [](Options& o) { o.Size = 1501; },
       "--size 1501 is above 1500 bytes, the most of a datagram the server records"},
      {"EchoAbove1500", "echo", [](Options& o) { o.Size = 2000; },
       "the most of a datagram the server echoes back"},
      {"LoadedAbove1500", "loaded", [](Options& o) { o.Size = 9000; }, "above 1500 bytes"},
      // The server sends a download's datagrams whole.
      {"DownloadLarge", "download", [](Options& o) { o.Size = 9000; }, ""},
      {"DownloadBeyondUdp", "download", [](Options& o) { o.Size = 65508; },
       "--size must be from 12 to 65507 bytes"},
      {"UploadBelowHeader", "upload", [](Options& o) { o.Size = 11; },
       "--size must be from 12 to 1500 bytes"},
      {"EchoBelowHeader", "echo", [](Options& o) { o.Size = 15; },
       "--size must be from 16 to 1500 bytes"},
      // 0 is a size like any other, not a way of asking for the default.
      {"SizeZero", "download",
       [](Options& o) {
         o.Size = 0;
         o.SizeGiven = true;
       },
       "--size must be from 12 to 65507 bytes"},
      {"EchoSizeZero", "echo",
       [](Options& o) {
         o.Size = 0;
         o.SizeGiven = true;
       },
       "--size must be from 16 to 1500 bytes"},
      {"DurationZero", "echo",
       [](Options& o) {
         o.Duration = 0;
         o.DurationGiven = true;
       },
       "--duration must be from 0.001 to 86400 seconds"},
      {"CountZero", "upload",
       [](Options& o) {
         // The loop below does not derive CountGiven from the value, so rows that test a count set
         // the flag themselves.
         o.Count = 0;
         o.CountGiven = true;
       },
       "--count must be from 1 to 4294967295"},
      {"CountBeyondField", "download",
       [](Options& o) {
         // One above the largest count allowed, 4294967295. The 64-bit operand is needed because
         // shifting a 32-bit one by 32 is undefined.
         o.Count = uint64_t{1} << 32;
         o.CountGiven = true;
       },
       "--count must be from 1 to 4294967295"},
      {"TimeoutZero", "version", [](Options& o) { o.Timeout = 0; },
       "--timeout must be from 0.001 to 3600 seconds"},
      {"TimeoutHuge", "echo", [](Options& o) { o.Timeout = 1e300; },
       "--timeout must be from 0.001 to 3600 seconds"},
      {"TimeoutNotANumber", "echo", [](Options& o) { o.Timeout = NAN; }, "--timeout"},
      {"DurationNegative", "upload", [](Options& o) { o.Duration = -1; }, "--duration"},
      {"IntervalNone", "download", [](Options& o) { o.Interval = 0; }, ""},
      {"IntervalTiny", "download", [](Options& o) { o.Interval = 0.001; }, "--interval"},
      {"SpacingZero", "echo", [](Options& o) { o.Spacing = 0; }, "--spacing"},
      {"BadRate", "upload", [](Options& o) { o.RateText = "1.5X"; }, "not a rate"},
      {"PortTwice", "version",
       [](Options& o) {
         // A port in the host text and one marked as given by option conflict, even though no
         // second number is set here.
         o.Host = "h:1";
         o.TcpPortGiven = true;
       },
       "given twice"},
      {"NoMeasurementPortAfter", "echo", [](Options& o) { o.Host = "h:65535"; }, "--udp-port"},
  };
  for (const Case& c : cases) {
    Options o = given("127.0.0.1");
    c.Set(o);
    // Spares the rows from setting the flag for a nonzero value; NAN and negative numbers also
    // compare unequal to 0. A row that tests 0 itself must set the flag, or the value would pass
    // for one not given.
    o.SizeGiven = o.SizeGiven || o.Size != 0;
    o.DurationGiven = o.DurationGiven || o.Duration != 0;
    std::string error;
    bool ok = settle(c.Subcommand, o, error);
    if (c.Message.empty()) {
      EXPECT_TRUE(ok) << c.Name << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.Name;
      EXPECT_NE(error.find(c.Message), std::string::npos) << c.Name << ": " << error;
    }
  }
}

// An upload lasts count - 1 pauses from its first datagram to its last, and must end
// within 8 s.
TEST(PlanStream, UploadBound) {
  // With the default 1200 bytes, 9600 bits at 1M take 9.6 ms. A duration is rounded up to whole
  // datagrams: 8 s / 9.6 ms = 833.3 gives 834, with 833 pauses between them. For 8.01 s it gives
  // 835, whose 834 pauses last 8.0064 s, too long. A given count replaces the one from the
  // duration, so 834 is accepted beside a duration of 1 s.
  struct Case {
    std::string Rate;
    double Duration;
    uint64_t Count;  // 0: from the duration
    bool Ok;
    uint64_t PlannedCount;
  };
  const std::vector<Case> cases = {
      // 9.6 ms pauses: 834 datagrams span 7.9968 s.
      {"1M", 8, 0, true, 834},
      {"1M", 8.01, 0, false, 0},
      // One datagram takes no time, however long its pause.
      {"1k", 1, 0, true, 1},
      {"100", 1, 0, true, 1},
      // Two datagrams 9.6 s apart do not fit.
      {"1k", 1, 2, false, 0},
      {"1M", 1, 834, true, 834},
      {"1M", 1, 835, false, 0},
  };
  for (const Case& c : cases) {
    Options o = given("127.0.0.1");
    o.RateText = c.Rate;
    o.Duration = c.Duration;
    o.DurationGiven = true;
    o.Count = c.Count;
    o.CountGiven = c.Count > 0;
    std::string error;
    // Rows that planStream must refuse still have to settle, as the 8 s bound is checked when the
    // stream is planned.
    ASSERT_TRUE(settle("upload", o, error)) << error;
    StreamPlan plan;
    EXPECT_EQ(planStream("upload", o, plan, error), c.Ok) << c.Rate << " " << c.Duration;
    if (c.Ok) {
      EXPECT_EQ(plan.Count, c.PlannedCount) << c.Rate << " " << c.Duration;
      EXPECT_LE(uploadSeconds(plan), UPLOAD_MAX_SECONDS);
    } else {
      EXPECT_NE(error.find("keep it within 8 s"), std::string::npos) << error;
    }
  }
}

// A paced upload stops shortly after its schedule; one at full speed with a count is cut by
// nothing but the count and the session's life, unless --duration is given too.
TEST(PlanStream, UploadLimit) {
  // Rate "0" means full speed, where there is no schedule to follow. Without a count the duration
  // is the limit, 3 s by default; with a count and no duration it is UPLOAD_MAX_SECONDS; with
  // both, the duration holds.
  struct Case {
    std::string Rate;
    std::optional<double> Duration;
    uint64_t Count;  // 0: none given
    double WantSeconds;
  };
  const std::vector<Case> cases = {
      {"1M", std::nullopt, 0, 312 * 0.0096 + 0.25},  // 313 datagrams 9.6 ms apart, then 0.25 s
      {"0", std::nullopt, 0, 3},
      {"0", 2, 0, 2},
      {"0", std::nullopt, 1000000, UPLOAD_MAX_SECONDS},
      {"0", 1, 1000000, 1},
  };
  for (const Case& c : cases) {
    Options o = given("127.0.0.1");
    o.RateText = c.Rate;
    // Left unset when the row has no duration, because a count at full speed is treated
    // differently once DurationGiven is true.
    if (c.Duration) o.Duration = *c.Duration, o.DurationGiven = true;
    o.Count = c.Count;
    o.CountGiven = c.Count > 0;
    std::string error;
    ASSERT_TRUE(settle("upload", o, error)) << error;
    StreamPlan plan;
    ASSERT_TRUE(planStream("upload", o, plan, error)) << error;
    // The last argument is the grace in nanoseconds after a paced schedule: 312 pauses make 2.9952
    // s, and 0.25 s more gives 3.2452 s. The full-speed rows expect no such addition.
    EXPECT_NEAR(uploadLimitNs(o, plan, 250'000'000) / 1e9, c.WantSeconds, 1e-6)
        << c.Rate << " " << c.Count;
  }
}

// settle accepts the options and planStream refuses them, so the rule belongs to planning.
TEST(PlanStream, FullSpeedDownloadNeedsCount) {
  Options o = given("127.0.0.1");
  o.RateText = "0";
  std::string error;
  ASSERT_TRUE(settle("download", o, error));
  StreamPlan plan;
  EXPECT_FALSE(planStream("download", o, plan, error));
  EXPECT_NE(error.find("needs --count"), std::string::npos);
}

// A download's first datagram is due one pause after the start.
TEST(FarFirstDatagram, Notice) {
  EXPECT_EQ(farFirstDatagramNotice({1'000'000'000, 3}), "");
  EXPECT_EQ(farFirstDatagramNotice({9'600'000, 105}), "");
  // The plan is a pause in nanoseconds and a count. One pause of 96 s is 1.60 min, and with a
  // single datagram the whole test lasts just as long, hence the same figure twice.
  std::string n = farFirstDatagramNotice({96'000'000'000, 1});
  EXPECT_NE(n.find("due in 1.60 min, and the test takes about 1.60 min"), std::string::npos) << n;
}

// A long run that follows from --count is announced with its length; one the user asked for
// with --duration, or a short one, is not.
TEST(LongRun, Notice) {
  Options o = given("h");
  // 4294967295 pauses of 9.6 ms are about 41.2 million seconds, or 477 days of 86400 s. The last
  // argument is quoted in the notice as its reason.
  std::string n = longRunNotice(o, 4294967295.0 * 0.0096, "4294967295 datagrams");
  EXPECT_NE(n.find("this run takes about 477 d: 4294967295 datagrams"), std::string::npos) << n;
  EXPECT_NE(longRunNotice(o, 90, "x").find("about 1.50 min"), std::string::npos);
  // A run of exactly 60 s still counts as short.
  EXPECT_EQ(longRunNotice(o, 60, "x"), "");
  // The same options now carry the flag, which silences the notice even for an hour.
  o.DurationGiven = true;
  EXPECT_EQ(longRunNotice(o, 3600, "x"), "");
}

}  // namespace
