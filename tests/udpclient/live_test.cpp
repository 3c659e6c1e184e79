#include "udpclient/live.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "udpclient/measure.hpp"
#include "udpclient/plot.hpp"
#include "udpclient/report.hpp"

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

// 125 bytes every 1000 ns is 1 Gbit/s = 1000 Mbit/s in every full bin; the last, short bin
// is divided by its own width.
TEST(Plot, RateSeries) {
  std::vector<std::pair<double, double>> samples;
  for (int i = 0; i < 25; ++i) samples.push_back({i * 1000.0, 125});
  Series s = rateSeries("r", "#000", samples, 10000, 25000);
  ASSERT_EQ(s.X.size(), 3u);
  EXPECT_DOUBLE_EQ(s.Y[0], 1000);
  EXPECT_DOUBLE_EQ(s.Y[1], 1000);
  EXPECT_DOUBLE_EQ(s.Y[2], 1000);
  EXPECT_DOUBLE_EQ(s.X[2], 22500e-9);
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
