#include "udpclient/live.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "udpclient/measure.hpp"
#include "udpclient/plot.hpp"
#include "udpclient/report.hpp"
#include "udpclient/run.hpp"

namespace {

// Arrivals taken in two intervals: each interval counts its own, loss counts the IDs up to
// the highest seen that did not come, and IDs beyond the stream are not counted.
TEST(DownloadWindow, IntervalsAndLossSoFar) {
  DownloadWindow w(10, 1000);
  std::vector<Arrival> a = {{0, 100, 0}, {1, 100, 1000}, {3, 100, 3000}};
  w.take(a);
  DownloadWindow::Figures f = w.close();
  EXPECT_EQ(f.Datagrams, 3u);
  EXPECT_EQ(f.Bytes, 300u);
  EXPECT_EQ(f.LostSoFar, 1u);  // 2 is missing below 3
  EXPECT_DOUBLE_EQ(f.LossSoFar, 0.25);
  EXPECT_EQ(f.JitterNs, 0);      // on schedule
  a.push_back({2, 100, 9000});   // late: 7000 ns behind its slot
  a.push_back({3, 100, 9100});   // a duplicate
  a.push_back({42, 100, 9200});  // not of this stream
  w.take(a);
  f = w.close();
  EXPECT_EQ(f.Datagrams, 2u);
  EXPECT_EQ(f.LostSoFar, 0u);
  EXPECT_DOUBLE_EQ(f.JitterNs, 7000.0 / 16);
  f = w.close();
  EXPECT_EQ(f.Datagrams, 0u);
}

// Replies in the interval give the RTT figures; a probe without a reply counts as lost
// only once it has had its wait.
TEST(EchoWindow, RepliesAndLoss) {
  EchoWindow w;
  std::vector<int64_t> sent = {0, 100, 200, 300};
  std::vector<int64_t> replies = {10, -1, 230, -1};
  w.take(sent, replies, 4, 250, 1000);
  EchoWindow::Figures f = w.close();
  EXPECT_EQ(f.Replies, 2u);
  EXPECT_EQ(f.RttMedianNs, 10);
  EXPECT_EQ(f.RttP99Ns, 30);
  EXPECT_EQ(f.JitterNs, 20);
  EXPECT_EQ(f.LostSoFar, 0u);
  // Probe 1 has waited long enough; probe 3 replies now.
  replies[3] = 1400;
  w.take(sent, replies, 4, 1150, 1000);
  f = w.close();
  EXPECT_EQ(f.Replies, 1u);
  EXPECT_EQ(f.RttMedianNs, 1100);
  EXPECT_EQ(f.LostSoFar, 1u);
  EXPECT_DOUBLE_EQ(f.LossSoFar, 0.25);
}

// Overdue replies count as lost as soon as they are overdue (three times the largest RTT so
// far, at least 10 ms), not after the full wait; a late reply takes its probe back.
TEST(EchoWindow, LossCountsOverdueReplies) {
  const int64_t ms = 1'000'000;
  const int64_t wait = 3000 * ms;
  EchoWindow w;
  // Probes every 10 ms; RTTs of 1 ms but for probes 3 and 4, which get no reply yet.
  std::vector<int64_t> sent, replies;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(i * 10 * ms);
    replies.push_back(i == 3 || i == 4 ? -1 : i * 10 * ms + ms);
  }
  w.take(sent, replies, 10, 100 * ms, wait);
  EchoWindow::Figures f = w.close();
  EXPECT_EQ(f.Replies, 8u);
  EXPECT_EQ(f.LostSoFar, 2u);  // 60 ms and more overdue, not 3 s
  EXPECT_DOUBLE_EQ(f.LossSoFar, 0.2);
  // Probe 3's reply comes 200 ms late: no longer lost. Probe 4's never comes.
  replies[3] = 230 * ms;
  w.take(sent, replies, 10, 300 * ms, wait);
  f = w.close();
  EXPECT_EQ(f.Replies, 1u);
  EXPECT_EQ(f.RttMedianNs, 200 * ms);
  EXPECT_EQ(f.LostSoFar, 1u);
  EXPECT_DOUBLE_EQ(f.LossSoFar, 0.1);
  // After the full wait probe 4 stays lost, and a reply after it changes nothing.
  w.take(sent, replies, 10, 4000 * ms, wait);
  replies[4] = 4001 * ms;
  w.take(sent, replies, 10, 4002 * ms, wait);
  f = w.close();
  EXPECT_EQ(f.Replies, 0u);
  EXPECT_EQ(f.LostSoFar, 1u);
}

// Intervals tile the test: no sliver of an interval just after the expected end, no tick
// just before it, and no live figures at all for a test far shorter than an interval.
TEST(Intervals, TileTheTestWithoutSlivers) {
  const int64_t s = 1'000'000'000;
  struct Case {
    std::string Name;
    int64_t ExpectedEnd, End;
    std::vector<std::pair<double, double>> Want;
  };
  const std::vector<Case> cases = {
      // The upload ends a hair after 3 s: [2-3.0001], not [3.00-3.00].
      {"EndJustAfterATick", 3 * s, 3 * s + 100'000, {{0, 1}, {1, 2}, {2, 3.0001}}},
      // A download that ran late to 3.3 s: the tick at 3 s waits for it.
      {"LateEnd", 3 * s, 3300 * s / 1000, {{0, 1}, {1, 2}, {2, 3.3}}},
      // A test that runs on well past its expected end ticks again.
      {"MuchLater", 3 * s, 5500 * s / 1000, {{0, 1}, {1, 2}, {2, 4}, {4, 5}, {5, 5.5}}},
      {"NoExpectedEnd", 0, 3 * s + 100'000, {{0, 1}, {1, 2}, {2, 3}, {3, 3.0001}}},
      {"OneDatagram", 40'000, 40'000, {}},
      {"ShortButReal", 300 * s / 1000, 300 * s / 1000, {{0, 0.3}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<double, double>> got;
    Intervals intervals(1, [&](Span sp) { got.push_back({sp.From, sp.To}); });
    const int64_t start = 1000 * s;
    Ticker t = intervals.ticker(start, c.ExpectedEnd);
    for (int64_t now = start; now < start + c.End; now += s / 100) t.poll(now);
    t.poll(start + c.End);
    intervals.finish(start + c.End);
    ASSERT_EQ(got.size(), c.Want.size()) << c.Name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, c.Want[i].first, 1e-9) << c.Name << " " << i;
      EXPECT_NEAR(got[i].second, c.Want[i].second, 1e-9) << c.Name << " " << i;
    }
  }
}

// The server's view of an upload, interval by interval, by the time each datagram was sent:
// loss in the interval it was sent in, duplicates and stray IDs not counted.
TEST(UploadIntervals, ByTheIntervalOfSending) {
  const int64_t start = 5'000'000'000;
  std::vector<Span> spans = {{0, 1}, {1, 2}, {2, 2.5}};
  // Datagrams 0-3 in the first second, 4-5 in the second, 6 in the last (and 7 just after
  // its end, still counted in it).
  std::vector<int64_t> sendTimes = {0, 200, 400, 600, 1000, 1500, 2000, 2600};
  for (int64_t& t : sendTimes) t = start + t * 1'000'000;
  std::vector<Arrival> records = {{0, 1000, 0}, {1, 1000, 0}, {1, 1000, 0}, {3, 1000, 0},
                                  {5, 1000, 0}, {6, 1000, 0}, {7, 1000, 0}, {99, 1000, 0}};
  std::vector<UploadInterval> u = uploadIntervals(spans, start, sendTimes, records);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].Sent, 4u);
  EXPECT_EQ(u[0].Arrived, 3u);
  EXPECT_DOUBLE_EQ(u[0].Loss, 0.25);
  EXPECT_DOUBLE_EQ(u[0].RateBps, 24000);
  EXPECT_EQ(u[1].Sent, 2u);
  EXPECT_EQ(u[1].Arrived, 1u);
  EXPECT_EQ(u[2].Sent, 2u);
  EXPECT_EQ(u[2].Arrived, 2u);
  EXPECT_DOUBLE_EQ(u[2].RateBps, 32000);
  EXPECT_EQ(uploadIntervalLine(u[0]),
            "[  0.00-  1.00 s]  24.0 kbit/s  received 3 of 4  loss 25.00 %");
  EXPECT_TRUE(uploadIntervals({}, start, sendTimes, records).empty());
}

TEST(Ticker, FiresOncePerEndedPeriod) {
  std::vector<int64_t> ends;
  Ticker t(100, [&](int64_t end) { ends.push_back(end); });
  t.start(1000);
  t.poll(1099);
  EXPECT_TRUE(ends.empty());
  EXPECT_EQ(t.next(), 1100);
  t.poll(1350);
  EXPECT_EQ(ends, (std::vector<int64_t>{1100, 1200, 1300}));
  EXPECT_EQ(Ticker().next(), INT64_MAX);
}

TEST(Plot, ThinKeepsTheExtremes) {
  Series s{"s", "#000", {}, {}, true};
  for (int i = 0; i < 10000; ++i) {
    s.X.push_back(i);
    s.Y.push_back(i == 5555 ? 1000 : i == 7777 ? -1000 : 1);
  }
  Series t = thin(s, 100);
  EXPECT_LE(t.X.size(), 110u);
  EXPECT_NE(std::find(t.Y.begin(), t.Y.end(), 1000), t.Y.end());
  EXPECT_NE(std::find(t.Y.begin(), t.Y.end(), -1000), t.Y.end());
  EXPECT_TRUE(std::is_sorted(t.X.begin(), t.X.end()));
  EXPECT_EQ(thin(s, 20000).X.size(), 10000u);
}

// 125 bytes every 1000 ns is 1 Gbit/s = 1000 Mbit/s. The bins are of one width that tiles
// the span; nothing past the end is piled into the last bin.
TEST(Plot, RateSeries) {
  std::vector<std::pair<double, double>> samples;
  for (int i = 0; i < 30; ++i) samples.push_back({i * 1000.0, 125});
  Series s = rateSeries("r", "#000", samples, 10000, 30000);
  ASSERT_EQ(s.X.size(), 3u);
  for (double y : s.Y) EXPECT_DOUBLE_EQ(y, 1000);
  EXPECT_DOUBLE_EQ(s.X[2], 25000e-9);

  // A span that is not a whole number of bins: 2.5 bins of 10 us become 3 of 8.33 us (or 2
  // of 12.5 us), never a short last bin holding one or two datagrams.
  samples.resize(25);
  s = rateSeries("r", "#000", samples, 10000, 25000);
  ASSERT_GE(s.Y.size(), 2u);
  for (double y : s.Y) EXPECT_NEAR(y, 1000, 130);
  double width = (s.X[1] - s.X[0]) * 1e9;
  EXPECT_NEAR(s.X.back() * 1e9 + width / 2, 25000, 1e-3);

  // Arrivals a queue held back beyond the end are left out, not piled into the last bin.
  for (int i = 0; i < 100; ++i) samples.push_back({25000.0 + i, 125});
  Series held = rateSeries("r", "#000", samples, 10000, 25000);
  for (double y : held.Y) EXPECT_LE(y, 1130);
  // The caller's end covers them instead.
  EXPECT_EQ(spanOf(samples), 25099);
}

// A level per phase is drawn as pieces, and text is escaped.
TEST(Plot, BreaksAndEscapes) {
  Panel p{"a < b", "x", "y", {{"m", "#000", {0, 1, NAN, 2, 3}, {1, 1, NAN, 2, 2}, false}}, {}};
  std::string svg = renderSvg("t & u", {p});
  size_t lines = 0;
  for (size_t at = svg.find("<polyline"); at != std::string::npos;
       at = svg.find("<polyline", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(svg.find("t &amp; u"), std::string::npos);
  EXPECT_NE(svg.find("a &lt; b"), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
}

TEST(Report, NestedDocument) {
  JsonObject inner;
  inner.add("a", uint64_t{1});
  JsonObject j;
  j.add("x", "q\"");
  j.add("o", inner);
  j.add("list", std::vector<JsonObject>{inner, JsonObject()});
  j.add("nan", NAN);
  EXPECT_EQ(j.text(), R"({"x":"q\"","o":{"a":1},"list":[{"a":1},{}],"nan":null})");
  JsonObject m;
  m.add("first", true);
  m.merge(inner);
  m.merge(JsonObject());
  EXPECT_EQ(m.text(), R"({"first":true,"a":1})");
  EXPECT_EQ(isoTime(1'781'519'400'123'456'789), "2026-06-15T10:30:00.123Z");
}

TEST(ReceiveBuffer, Warning) {
  EXPECT_EQ(receiveBufferWarning(32 << 20, 32 << 20), "");
  std::string w = receiveBufferWarning(32 << 20, 212992);
  EXPECT_NE(w.find("the receive buffer is 208 KiB, not the 32768 KiB asked for"), std::string::npos)
      << w;
  EXPECT_NE(w.find("sysctl -w net.core.rmem_max=33554432"), std::string::npos) << w;
}

}  // namespace
