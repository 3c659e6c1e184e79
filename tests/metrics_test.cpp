/*
 * Checks the text a metrics endpoint serves, from raw counters up to the HTTP answer. A fixture
 * fills a Metrics object with known numbers, metricsText turns it into exposition text together
 * with registry counts, configured bounds and optional process figures, and the tests compare
 * whole lines of that text or walk it line by line. The HTTP tests pass request heads and a
 * builder callback to metricsResponse and take the returned string apart, so no socket is
 * involved. The last test drives ExpositionCache with times it supplies itself, so nothing sleeps.
 */
#include "udpserver/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "udpserver/metrics_http.hpp"
#include "udpserver/process_stats.hpp"
#include "udpserver/sessions.hpp"
#include "udpserver/status_page.hpp"

namespace {

// A final newline yields no extra empty entry, and a missing one goes unnoticed here, so the
// convention test checks the last character itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, not substrings: a search for a sample ending in "_count 1" would otherwise
// also be satisfied by "_count 12".
bool hasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : lines(text)) {
    if (l == line) return true;
  }
  return false;
}

// Counters set to distinct values, so that a sample showing the wrong field is caught.
class ExpositionTest : public ::testing::Test {
 protected:
  // Runs anew for each test in the fixture, so values that one test adds never reach the next.
  ExpositionTest() {
    // Position decides the value: the first counter gets 101, the next 102, and so on to 147 for
    // StreamsEndedBehind. The expected samples repeat these numbers, so a new counter belongs at
    // the end; inserted earlier, it would shift the value of those after it.
    Counter* counters[] = {
        &m.SessionsOpenedUpload,
        &m.SessionsOpenedDownload,
        &m.SessionsRefusedUpload,
        &m.SessionsRefusedDownload,
        &m.SessionsPurged,
        &m.DatagramsData,
        &m.DatagramsEcho,
        &m.DatagramsDownloadContinue,
        &m.DatagramsOther,
        &m.DatagramsShort,
        &m.DataNoSession,
        &m.DataNotOwner,
        &m.EchoesSent,
        &m.EchoesDropped,
        &m.KernelDrops,
        &m.StreamsStarted,
        &m.StreamsDiscarded,
        &m.StreamsEndedDone,
        &m.StreamsEndedUnreachable,
        &m.StreamsRefusedCap,
        &m.StreamDatagramsSent,
        &m.StreamBytesSent,
        &m.StreamSendErrors,
        &m.ControlAccepted,
        &m.ControlAcceptFailures,
        &m.ControlReadFailures,
        &m.Exports,
        &m.ExportBytes,
        &m.ControlClosedDeadline,
        &m.ControlClosedCap,
        &m.UnreachableReportsEnded,
        &m.UnreachableReportsPending,
        &m.UnreachableReportsIgnored,
        &m.StreamsRefusedPause,
        &m.StreamsRefusedSchedule,
        &m.StreamsRefusedClientEgress,
        &m.StreamsRefusedServerEgress,
        &m.StreamsEndedEvicted,
        &m.SessionsRefusedClientCap,
        &m.SessionsRefusedAllCap,
        &m.DataOverBudget,
        &m.StreamsRefusedPrefixCap,
        &m.StreamsRefusedPrefixEgress,
        &m.StreamsRefusedClientDatagrams,
        &m.StreamsRefusedPrefixDatagrams,
        &m.StreamsRefusedServerDatagrams,
        &m.StreamsEndedBehind,
    };
    uint64_t v = 101;
    for (Counter* c : counters) c->add(v++);
    m.StreamsRunning.add(7);
    // Held in bits per second but shown in bytes: 2,000,000,000 / 8 gives the expected 250000000.
    m.StreamEgress.add(2'000'000'000);
    // Nanoseconds here, seconds in the text: 1,500,000 ns must appear as 0.0015.
    m.StreamScheduleSlippedNs.add(1'500'000);
    // Adding 3 and taking 1 away must show 2, which proves that the gauge also goes down.
    m.ControlOpen.add(3);
    m.ControlOpen.sub(1);
    m.RepliesInProgress.add(8);
    m.RepliesWaiting.add(9);
    m.ReplyBytes.add(10);
  }

  // Builds the text from the fixture's current state, so a test may change m or bounds first and
  // then call it. The last two registry counts exceed 32 bits; cut to 32 bits, 5000000000 would
  // show as 705032704. Without an argument the process figures are left out.
  std::string text(const ProcessStats* process = nullptr) {
    return metricsText(m, RegistryCounts{4, 5000000000, 6000000000}, bounds, process);
  }

  Metrics m;
  // The first bound is deliberately not a multiple of eight: 1,000,000,001 / 8 is 125000000.125,
  // so a division that drops the remainder is noticed. The second gives a whole 1250000000.
  ConfiguredBounds bounds{1'000'000'001, 10'000'000'000};
};

TEST_F(ExpositionTest, EachCounterAndGaugeShowsItsOwnField) {
  std::string t = text();
  // The order here is free, since each entry is looked up on its own; only the pairing of name,
  // label and number matters. The version in the build line is joined in by the preprocessor, so
  // it follows the build's own setting.
  const char* want[] = {
      "udpserver_build_info{version=\"" UDPSERVER_VERSION "\"} 1",
      "udpserver_sessions_opened_total{direction=\"upload\"} 101",
      "udpserver_sessions_opened_total{direction=\"download\"} 102",
      "udpserver_sessions_refused_total{direction=\"upload\"} 103",
      "udpserver_sessions_refused_total{direction=\"download\"} 104",
      "udpserver_sessions_purged_total 105",
      "udpserver_sessions_open 4",
      "udpserver_session_records 5000000000",
      "udpserver_datagrams_received_total{type=\"data\"} 106",
      "udpserver_datagrams_received_total{type=\"echo\"} 107",
      "udpserver_datagrams_received_total{type=\"download_continue\"} 108",
      "udpserver_datagrams_received_total{type=\"other\"} 109",
      "udpserver_datagrams_short_total 110",
      "udpserver_data_rejected_total{reason=\"no_session\"} 111",
      "udpserver_data_rejected_total{reason=\"not_owner\"} 112",
      "udpserver_echoes_sent_total 113",
      "udpserver_echoes_dropped_total 114",
      "udpserver_kernel_dropped_datagrams_total 115",
      "udpserver_streams_started_total 116",
      "udpserver_streams_refused_total{reason=\"discarded\"} 117",
      "udpserver_streams_ended_total{reason=\"done\"} 118",
      "udpserver_streams_ended_total{reason=\"unreachable\"} 119",
      "udpserver_streams_refused_total{reason=\"cap\"} 120",
      "udpserver_stream_datagrams_sent_total 121",
      "udpserver_stream_sent_bytes_total 122",
      "udpserver_stream_send_errors_total 123",
      "udpserver_control_connections_accepted_total 124",
      "udpserver_control_accept_failures_total 125",
      "udpserver_control_read_failures_total 126",
      "udpserver_exports_total 127",
      "udpserver_export_sent_bytes_total 128",
      "udpserver_control_connections_closed_total{reason=\"deadline\"} 129",
      "udpserver_control_connections_closed_total{reason=\"cap\"} 130",
      "udpserver_icmp_reports_total{outcome=\"ended\"} 131",
      "udpserver_icmp_reports_total{outcome=\"pending\"} 132",
      "udpserver_icmp_reports_total{outcome=\"ignored\"} 133",
      "udpserver_streams_refused_total{reason=\"pause\"} 134",
      "udpserver_streams_refused_total{reason=\"schedule\"} 135",
      "udpserver_streams_refused_total{reason=\"client_egress\"} 136",
      "udpserver_streams_refused_total{reason=\"server_egress\"} 137",
      "udpserver_streams_ended_total{reason=\"evicted\"} 138",
      "udpserver_streams_running 7",
      "udpserver_streams_egress_bytes_per_second 250000000",
      "udpserver_stream_schedule_slipped_seconds_total 0.0015",
      "udpserver_control_connections_open 2",
      "udpserver_sessions_refused_cap_total{cap=\"client\"} 139",
      "udpserver_sessions_refused_cap_total{cap=\"all\"} 140",
      "udpserver_data_rejected_total{reason=\"over_budget\"} 141",
      "udpserver_session_record_bytes 6000000000",
      "udpserver_replies_in_progress 8",
      "udpserver_replies_waiting 9",
      "udpserver_reply_bytes 10",
      "udpserver_streams_refused_total{reason=\"prefix_cap\"} 142",
      "udpserver_streams_refused_total{reason=\"prefix_egress\"} 143",
      "udpserver_streams_refused_total{reason=\"client_datagram_rate\"} 144",
      "udpserver_streams_refused_total{reason=\"prefix_datagram_rate\"} 145",
      "udpserver_streams_refused_total{reason=\"server_datagram_rate\"} 146",
      "udpserver_streams_ended_total{reason=\"behind\"} 147",
      "udpserver_bandwidth_limit_bytes_per_second 125000000.125",
      "udpserver_egress_limit_bytes_per_second 1250000000",
  };
  // EXPECT rather than ASSERT, so one run reports all the missing lines, each with the full text
  // beside it.
  for (const char* line : want) EXPECT_TRUE(hasLine(t, line)) << line << "\n" << t;
}

// Every sample belongs to a family announced just before it with HELP and TYPE, once; counters
// end in _total, and the names keep to the metric-name alphabet.
TEST_F(ExpositionTest, FamiliesAreAnnouncedOnceAndNamedByConvention) {
  // Process figures are passed in so that their families go through the same naming checks as the
  // server's own.
  ProcessStats p{1.5, 1700000000.25, 1 << 20, 1 << 24, 9, 1024};
  std::string t = text(&p);
  // Must stop the test here, because calling back() on an empty string is undefined.
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '\n');
  std::set<std::string> seen;
  std::string current, type;
  bool sawType = false;
  for (const std::string& line : lines(t)) {
    if (line.starts_with("# HELP ")) {
      // "# HELP " is 7 characters long, so the name runs from index 7 to the next space.
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(name).second) << "announced twice: " << name;
      // Prefix, name and one space take 8 characters plus the name. "# HELP abc x" has 12 against
      // 8 + 3 = 11 and passes; with nothing after the space it would be equal and fail.
      EXPECT_GT(line.size(), 8 + name.size()) << "no help text: " << line;
      current = name;
      // Forgets the previous family's TYPE, so a sample that follows HELP directly is caught
      // below.
      sawType = false;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::istringstream in(line.substr(7));
      std::string name;
      in >> name >> type;
      // A TYPE line must name the family whose HELP came last, which ties the two lines together.
      EXPECT_EQ(name, current) << line;
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
      if (type == "counter") {
        EXPECT_TRUE(name.ends_with("_total")) << name;
      }
      sawType = true;
      continue;
    }
    // Cuts at the brace or the space, whichever comes first, so labelled and plain samples both
    // give the bare name.
    std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_TRUE(sawType) << "sample before its TYPE: " << line;
    // Stricter than the exposition format itself, which also permits digits, capitals and colons.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << name;
    // Only a histogram may use names other than its family's, and only with these three suffixes.
    // For a counter or gauge the sample name must match exactly.
    bool ok = name == current ||
              (type == "histogram" && (name == current + "_bucket" || name == current + "_sum" ||
                                       name == current + "_count"));
    EXPECT_TRUE(ok) << "sample outside its family " << current << ": " << line;
  }
}

TEST_F(ExpositionTest, LatenessIsACumulativeHistogramInSeconds) {
  // Buckets are cumulative. The values -5, 0 and 10,000 ns fall within 0.00001 s, giving 3; 10,001
  // and 50,000 raise the next to 5. The count then stays at 5 until 3 and 4 ms make it 7 at 0.004.
  // The two values above one second appear only in +Inf, which must equal the total of 12. Values
  // one nanosecond past a bound show that the bound itself is included.
  LatenessHistogram& h = m.PacerLateness;
  // Bounds are inclusive; a negative lateness counts as none in the sum.
  for (int64_t ns : std::initializer_list<int64_t>{-5, 0, 10'000, 10'001, 50'000, 3'000'000,
                                                   4'000'000, 4'000'001, 999'999'999, 1'000'000'000,
                                                   1'000'000'001, 7'000'000'000}) {
    h.observe(ns);
  }
  std::string t = text();
  const char* want[] = {
      "udpserver_pacer_lateness_seconds_bucket{le=\"0.00001\"} 3",
      "udpserver_pacer_lateness_seconds_bucket{le=\"0.00005\"} 5",
      "udpserver_pacer_lateness_seconds_bucket{le=\"0.0001\"} 5",
      "udpserver_pacer_lateness_seconds_bucket{le=\"0.0005\"} 5",
      "udpserver_pacer_lateness_seconds_bucket{le=\"0.001\"} 5",
      "udpserver_pacer_lateness_seconds_bucket{le=\"0.004\"} 7",
      "udpserver_pacer_lateness_seconds_bucket{le=\"0.01\"} 8",
      "udpserver_pacer_lateness_seconds_bucket{le=\"0.1\"} 8",
      "udpserver_pacer_lateness_seconds_bucket{le=\"1\"} 10",
      "udpserver_pacer_lateness_seconds_bucket{le=\"+Inf\"} 12",
      "udpserver_pacer_lateness_seconds_count 12",
      // 10,000 + 10,001 + 50,000 + 3e6 + 4e6 + 4,000,001 + 999,999,999 + 1e9 + 1,000,000,001
      // + 7e9 ns, exact.
      "udpserver_pacer_lateness_seconds_sum 10.011070002",
  };
  for (const char* line : want) EXPECT_TRUE(hasLine(t, line)) << line << "\n" << t;
}

// The options are bit/s; the gauges bytes/s, exact to the eighth, 0 for none.
TEST_F(ExpositionTest, BoundsAreExactBytesPerSecond) {
  // The largest value guards the arithmetic: 2^64 - 1 divided by 8 is 2305843009213693951 with
  // remainder 7, hence .875. A double has too few digits for that, and rounding up by adding
  // before the division would overflow.
  struct Case {
    uint64_t bits;
    std::string bytes;
  } cases[] = {
      {0, "0"},
      {1, "0.125"},
      {4, "0.5"},
      {7, "0.875"},
      {8, "1"},
      {1'000'000'000, "125000000"},
      {UINT64_MAX, "2305843009213693951.875"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    // Replaces the fixture's defaults for both limits, so one case checks both gauges.
    bounds = {c.bits, c.bits};
    std::string t = text();
    EXPECT_TRUE(hasLine(t, "udpserver_bandwidth_limit_bytes_per_second " + c.bytes)) << t;
    EXPECT_TRUE(hasLine(t, "udpserver_egress_limit_bytes_per_second " + c.bytes)) << t;
  }
}

TEST_F(ExpositionTest, ProcessFiguresOnlyWhenKnown) {
  // Searches for the bare prefix anywhere in the text, so even a HELP or TYPE line left without
  // samples would fail.
  EXPECT_EQ(text().find("process_"), std::string::npos);
  // The second size needs the ull suffix, as 5 << 30 does not fit an int; its 5368709120 bytes
  // also exceed 32 bits. Both times are expected with three decimals, so 12.34 becomes 12.340.
  ProcessStats p{12.34, 1700000000.25, 3 << 20, 5ull << 30, 17, 1048576};
  std::string t = text(&p);
  const char* want[] = {
      "process_cpu_seconds_total 12.340",
      "process_start_time_seconds 1700000000.250",
      "process_resident_memory_bytes 3145728",
      "process_virtual_memory_bytes 5368709120",
      "process_open_fds 17",
      "process_max_fds 1048576",
  };
  for (const char* line : want) EXPECT_TRUE(hasLine(t, line)) << line << "\n" << t;
}

TEST(MetricsResponse, AnswersOnlyAGetOfMetrics) {
  // The cases also fix the order of the checks. A malformed request line gives 400 whatever its
  // path; then an unknown path gives 404 even for POST, and only a known path with another method
  // gives 405. A query string is ignored when matching. The last case passes its length, 26,
  // because the string would otherwise end at the embedded NUL.
  struct Case {
    std::string head;
    std::string statusLine;
    bool exposition;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /metrics?name[]=up HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"GET //metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"POST / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"POST /x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"GET /metrics HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"GET /metrics HTTP/1.1 x\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {" /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {std::string("GET /metrics\0 HTTP/1.1\r\n\r\n", 26), "HTTP/1.1 404 Not Found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // Counts builder calls: the exposition must be built exactly once for a successful scrape and
    // not at all for a refused request.
    int calls = 0;
    std::string r = metricsResponse(c.head, [&] {
      ++calls;
      return std::string("a 1\n");
    });
    EXPECT_EQ(calls, c.exposition ? 1 : 0);
    size_t end = r.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << r;
    // The header part keeps the CRLF of its last line, so any header, even the last, can be
    // searched for with CRLF on both sides. The body starts after the four-character separator.
    std::string header = r.substr(0, end + 2), body = r.substr(end + 4);
    EXPECT_EQ(header.substr(0, header.find("\r\n")), c.statusLine);
    EXPECT_NE(header.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("\r\nConnection: close\r\n"), std::string::npos) << header;
    if (c.exposition) {
      EXPECT_NE(header.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos)
          << header;
      EXPECT_EQ(body, "a 1\n");
    } else {
      // Refusals carry only a short body.
      EXPECT_LT(body.size(), 64u);
    }
    // HTTP requires a 405 answer to list the permitted methods.
    if (c.statusLine.find("405") != std::string::npos) {
      EXPECT_NE(header.find("\r\nAllow: GET\r\n"), std::string::npos) << header;
    }
  }
}

// The status page: HTML under a policy that admits nothing but its own inline script and
// style and fetches of its origin, the same for every request.
TEST(MetricsResponse, ServesTheStatusPageUnderAStrictPolicy) {
  for (std::string head :
       {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET /?refresh=1 HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(head);
    std::string r = metricsResponse(head, [] {
      // Reaching this callback is itself the failure: the page must be served without building the
      // metrics.
      ADD_FAILURE() << "the page needs no exposition";
      return std::string();
    });
    size_t end = r.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string header = r.substr(0, end + 2), body = r.substr(end + 4);
    EXPECT_EQ(header.substr(0, header.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(body, statusPage());
    for (const std::string& line :
         {std::string("Content-Type: text/html; charset=utf-8"),
          "Content-Length: " + std::to_string(statusPage().size()),
          "Content-Security-Policy: " + std::string(statusPagePolicy()),
          std::string("X-Content-Type-Options: nosniff"), std::string("Connection: close")}) {
      EXPECT_NE(header.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << header;
    }
  }
  std::string_view policy = statusPagePolicy();
  EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'sha256-")) << policy;
  EXPECT_NE(policy.find("; style-src 'sha256-"), std::string_view::npos) << policy;
  EXPECT_NE(policy.find("; connect-src 'self';"), std::string_view::npos) << policy;
  // Rules out 'unsafe-inline' and 'unsafe-eval', which would loosen the hash-based policy.
  EXPECT_EQ(policy.find("unsafe"), std::string_view::npos) << policy;
  // Nothing from elsewhere, and no markup built from data.
  std::string_view page = statusPage();
  // These are plain substring searches over the whole page, so a match in a comment or visible
  // text fails too. "https:" needs its own entry because it does not contain "http:".
  for (std::string_view banned : {"src=", "http:", "https:", "innerHTML", "outerHTML",
                                  "insertAdjacentHTML", "document.write", "eval("}) {
    size_t at = page.find(banned);
    // The one URL is the SVG namespace, which names and loads nothing.
    if (banned == "http:" && at != std::string_view::npos &&
        page.substr(at).starts_with("http://www.w3.org/2000/svg\"")) {
      // Skips only the first match, and only if it is exactly that namespace, closing quote
      // included. A second "http:" fails, even if it repeats the namespace.
      at = page.find(banned, at + 1);
    }
    EXPECT_EQ(at, std::string_view::npos) << banned;
  }
}

// Scrapes within the interval share one build; the first after it builds again.
TEST(ExpositionCache, BuildsAtMostOncePerInterval) {
  using namespace std::chrono_literals;
  int builds = 0;
  // Each build puts its number in the text, so the text tells which build a caller was given.
  ExpositionCache cache([&] { return "build " + std::to_string(++builds) + "\n"; }, 1s);
  const auto t0 = ExpositionCache::Clock::time_point{} + 100s;
  // The interval is half open: 999 ms after the first build still shares it, 1000 ms does not. The
  // idle gap before 5000 ms costs one build, not one per second missed.
  struct Step {
    std::chrono::milliseconds at;
    std::string text;
  } steps[] = {
      {0ms, "build 1\n"},    {1ms, "build 1\n"},    {999ms, "build 1\n"},  {1000ms, "build 2\n"},
      {1500ms, "build 2\n"}, {5000ms, "build 3\n"}, {5999ms, "build 3\n"},
  };
  // Holding the last result keeps its string alive, so a later copy cannot land at the same
  // address and pass the pointer comparison by chance.
  std::shared_ptr<const std::string> previous;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    std::shared_ptr<const std::string> text = cache.text(t0 + s.at);
    EXPECT_EQ(*text, s.text);
    // Within the interval the very same copy is served, not a rebuilt one.
    if (previous && *previous == *text) {
      EXPECT_EQ(previous.get(), text.get());
    }
    previous = text;
  }
  // Seven calls, three builds.
  EXPECT_EQ(builds, 3);
}

}  // namespace
