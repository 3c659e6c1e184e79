// The control channel against the real server: replies byte for byte, log lines, session
// IDs, the export document, and connections that fail or vanish.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <memory>
#include <thread>

#include "harness.hpp"

namespace e2e {
namespace {

struct Record {
  int64_t PacketId = 0;
  int64_t Size = 0;
  int64_t RecvTime = 0;
};

// Parses a compact export document strictly: nothing on any deviation from the format.
std::optional<std::vector<Record>> parseExport(std::string_view doc) {
  std::vector<Record> out;
  size_t pos = 0;
  auto literal = [&](std::string_view s) {
    if (doc.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  };
  auto number = [&](int64_t& v) {
    auto r = std::from_chars(doc.data() + pos, doc.data() + doc.size(), v);
    if (r.ec != std::errc()) return false;
    pos = static_cast<size_t>(r.ptr - doc.data());
    return true;
  };
  if (!literal("[")) return std::nullopt;
  if (!literal("]")) {
    for (;;) {
      Record r;
      if (!literal("{\"PacketId\":") || !number(r.PacketId) || !literal(",\"Size\":") ||
          !number(r.Size) || !literal(",\"RecvTime\":") || !number(r.RecvTime) || !literal("}")) {
        return std::nullopt;
      }
      out.push_back(r);
      if (literal("]")) break;
      if (!literal(",")) return std::nullopt;
    }
  }
  if (pos != doc.size()) return std::nullopt;
  return out;
}

// Sends EXPORT for id from 127.0.0.1 and returns the records; a reply other than 200 with a
// well-formed document fails the test.
std::vector<Record> exportRecords(uint16_t port, uint32_t id) {
  std::string reply = request(port, le32s({60, id}));
  EXPECT_EQ(reply.substr(0, 8), le32s({61, 200}));
  auto records = parseExport(std::string_view(reply).substr(std::min<size_t>(8, reply.size())));
  EXPECT_TRUE(records.has_value()) << reply.substr(0, 200);
  return records.value_or(std::vector<Record>{});
}

// A DATA datagram of the given length (the header is cut when shorter than 12 bytes).
std::string dataDatagram(uint32_t session, uint32_t packetId, size_t length) {
  std::string d = le32s({52, session, packetId});
  d.resize(length, '\0');
  return d;
}

// Returns once the server has handled every datagram u sent before: the receiver handles
// them in order, so the echo comes back after all of them.
void syncUdp(UdpClient& u, uint16_t udpPort) {
  u.sendTo("127.0.0.1", udpPort, le32s({53, 0xfeed}));
  EXPECT_TRUE(u.receive(5s).has_value()) << "no echo";
}

// Sends count 12-byte DATA datagrams with packet IDs 0, 1, ... for the session from
// 127.0.0.1, in rounds small enough for the socket buffers, and returns once all are handled.
void recordDatagrams(uint16_t udpPort, uint32_t id, uint32_t count) {
  UdpClient u("127.0.0.1");
  for (uint32_t i = 0; i < count; ++i) {
    u.sendTo("127.0.0.1", udpPort, dataDatagram(id, i, 12));
    if (i % 200 == 199) syncUdp(u, udpPort);
  }
  syncUdp(u, udpPort);
}

uint16_t localPort(const TcpClient& c) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(c.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// One request on a new connection: the reply up to end of stream and the client's port.
struct Exchange {
  std::string reply;
  uint16_t port = 0;
  bool eof = false;
};

Exchange ask(const std::string& host, uint16_t port, std::string_view bytes,
             bool halfClose = false) {
  TcpClient c(host, port);
  EXPECT_TRUE(c.connected());
  c.send(bytes);
  if (halfClose) shutdown(c.fd(), SHUT_WR);
  Exchange e;
  e.reply = c.readAll();
  e.eof = c.sawEof();
  e.port = localPort(c);
  return e;
}

std::string from(const Exchange& e, const std::string& host = "127.0.0.1") {
  return (host == "::1" ? "[::1]:" : host + ":") + std::to_string(e.port);
}

// Waits until the server closes the connection for good, which a reset shows when bytes it
// never read were left behind.
bool waitClosed(const TcpClient& c, std::chrono::milliseconds timeout) {
  pollfd p{c.fd(), 0, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & (POLLHUP | POLLERR));
}

// Each line is already written when the reply ends.
TEST(Control, OpenSessionsRepliesAndLogLines) {
  RunningServer s;
  Exchange up = ask("127.0.0.1", s.tcpPort, le32s({50, 100, 1200, 1000000}));
  EXPECT_EQ(up.reply, le32s({54, 200, 0}));
  EXPECT_TRUE(up.eof);
  EXPECT_EQ(s.server.nextLine(0ms),
            "UPLOAD from " + from(up) + " with 100 packets of size 1200 with session ID 0");

  Exchange down = ask("127.0.0.1", s.tcpPort, le32s({51, 5, 1000, 8000}));
  EXPECT_EQ(down.reply, le32s({55, 200, 1}));
  EXPECT_EQ(s.server.nextLine(0ms),
            "DOWNLOAD from " + from(down) +
                " with 5 packets of size 1000 at rate  8000 with session ID 1");

  Exchange v6 = ask("::1", s.tcpPort, le32s({50, 1, 2, 3}));
  EXPECT_EQ(v6.reply, le32s({54, 200, 2}));
  EXPECT_EQ(s.server.nextLine(0ms),
            "UPLOAD from " + from(v6, "::1") + " with 1 packets of size 2 with session ID 2");

  Exchange v6down = ask("::1", s.tcpPort, le32s({51, 4294967295u, 1, 8}));
  EXPECT_EQ(v6down.reply, le32s({55, 200, 3}));
  EXPECT_EQ(s.server.nextLine(0ms),
            "DOWNLOAD from " + from(v6down, "::1") +
                " with 4294967295 packets of size 1 at rate  8 with session "
                "ID 3");
}

TEST(Control, BandwidthLimit) {
  {
    RunningServer s({"-bwlimit", "1000000"});
    EXPECT_EQ(request(s.tcpPort, le32s({50, 10, 1200, 1000001})),
              le32s({54, 400, 0}) + "Server too busy");
    EXPECT_EQ(s.server.nextLine(), "UPLOAD refused");
    EXPECT_EQ(request(s.tcpPort, le32s({51, 10, 1200, 2000000})),
              le32s({55, 400, 0}) + "Server too busy");
    EXPECT_EQ(s.server.nextLine(), "DOWNLOAD refused. BandwidthLimit 1000000 DesiredRate 2000000");
    // The refusals took no ID; a rate equal to the limit is admitted, and so is a download
    // that asks for no pause (rate 0, size 0): its stream is paced at the limit. Uploads are
    // not paced by the server, so rate 0 is admitted for them.
    EXPECT_EQ(request(s.tcpPort, le32s({51, 10, 1200, 1000000})), le32s({55, 200, 0}));
    uint32_t id = 1;
    for (auto [size, rate] : {std::pair<uint32_t, uint32_t>{1400, 0}, {0, 1000}, {0, 0}}) {
      EXPECT_EQ(request(s.tcpPort, le32s({51, 2000, size, rate})), le32s({55, 200, id++}));
    }
    EXPECT_EQ(request(s.tcpPort, le32s({50, 10, 1200, 0})), le32s({54, 200, id++}));
    EXPECT_EQ(request(s.tcpPort, le32s({50, 10, 0, 0})), le32s({54, 200, id++}));
  }
  {
    RunningServer s({"-bwlimit", "0"});
    EXPECT_EQ(request(s.tcpPort, le32s({51, 1, 1, 4294967295u})), le32s({55, 200, 0}));
    EXPECT_EQ(request(s.tcpPort, le32s({50, 1, 1, 4294967295u})), le32s({54, 200, 1}));
    EXPECT_EQ(request(s.tcpPort, le32s({51, 1, 1400, 0})), le32s({55, 200, 2}));
    EXPECT_EQ(request(s.tcpPort, le32s({51, 1, 0, 0})), le32s({55, 200, 3}));
  }
}

TEST(Control, ExportAndVersionReplies) {
  RunningServer s;
  uint32_t id = openSession(s.tcpPort, 50, 10, 100, 1000);
  ASSERT_TRUE(s.server.nextLine().has_value());
  EXPECT_EQ(request(s.tcpPort, le32s({60, id})), le32s({61, 200}) + "[]");
  EXPECT_EQ(s.server.nextLine(), "EXPORT request for Session ID " + std::to_string(id));
  EXPECT_EQ(request(s.tcpPort, le32s({60, 12345})), le32s({61, 400}) + "Session ID not found");
  EXPECT_EQ(s.server.nextLine(), "EXPORT request for Session ID 12345");
  EXPECT_EQ(request(s.tcpPort, le32(90)), std::string("\x02\x00\x00\x00", 4));
  EXPECT_TRUE(s.server.linesWithin(300ms).empty());
}

// The reply, then end of stream at once, then the close a second later. Bytes after the
// request stay unread, so the close shows as a reset.
TEST(Control, ReplyThenHalfCloseThenCloseAfterOneSecond) {
  RunningServer s;
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"upload", le32s({50, 1, 1, 1}), le32s({54, 200, 0})},
      {"version", le32(90), le32(2)},
      {"type 0", le32(0), ""},
      {"DATA", le32(52), ""},
      {"UPLOAD_ACK", le32(54), ""},
  };
  std::vector<std::unique_ptr<TcpClient>> clients;
  auto start = Clock::now();
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<TcpClient>("127.0.0.1", s.tcpPort));
    clients.back()->send(c.request + "bytes beyond the request");
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(clients[i]->readAll(), cases[i].reply);
    EXPECT_TRUE(clients[i]->sawEof());
    ASSERT_TRUE(waitClosed(*clients[i], 10s));
    // Generous: only the order of events is certain on a busy machine.
    EXPECT_GE(Clock::now() - start, 950ms);
  }
  EXPECT_EQ(s.server.linesWithin(300ms).size(), 1u) << "only the upload logs";
}

TEST(Control, TypeCodeThatCannotBeReadIsLogged) {
  RunningServer s;
  { TcpClient c("127.0.0.1", s.tcpPort); }
  EXPECT_EQ(s.server.nextLine(), "Error:  EOF");
  for (std::string part : {std::string("\x5a"), std::string("\x5a\x00\x00", 3)}) {
    Exchange e = ask("127.0.0.1", s.tcpPort, part, true);
    EXPECT_EQ(e.reply, "");
    EXPECT_TRUE(e.eof);
    EXPECT_EQ(s.server.nextLine(), "Error:  unexpected EOF");
  }
  {
    TcpClient c("127.0.0.1", s.tcpPort);
    c.send("\x5a\x00");
    c.abort();
  }
  auto line = s.server.nextLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind("Error:  ", 0), 0u) << *line;
  EXPECT_NE(*line, "Error:  unexpected EOF");
  EXPECT_EQ(request(s.tcpPort, le32(90)), le32(2));
}

// The bounds on waiting connections are far from what clients behind one address do: a
// burst of connections that take a while to send their requests is answered in full.
TEST(Control, ABurstOfSlowClientsFromOneAddressIsAnswered) {
  RunningServer s;
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<TcpClient>("127.0.0.1", s.tcpPort));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::this_thread::sleep_for(2s);
  for (auto& c : clients) c->send(le32(90));
  for (auto& c : clients) EXPECT_EQ(c->readAll(), le32(2));
  EXPECT_TRUE(s.server.linesWithin(300ms).empty());
}

// Without a limit, since a limit refuses the unpaced download that a bare type code asks for.
TEST(Control, TruncatedFieldsCountAsZero) {
  RunningServer s({"-bwlimit", "0"});
  Exchange up = ask("127.0.0.1", s.tcpPort, le32s({50, 7}) + "\x01\x02", true);
  EXPECT_EQ(up.reply, le32s({54, 200, 0}));
  EXPECT_EQ(s.server.nextLine(),
            "UPLOAD from " + from(up) + " with 7 packets of size 0 with session ID 0");
  Exchange down = ask("127.0.0.1", s.tcpPort, le32(51), true);
  EXPECT_EQ(down.reply, le32s({55, 200, 1}));
  EXPECT_EQ(s.server.nextLine(), "DOWNLOAD from " + from(down) +
                                     " with 0 packets of size 0 at rate  0 with session ID 1");
  // Three bytes of an ID count as ID 0, the upload above.
  Exchange ex = ask("127.0.0.1", s.tcpPort, le32(60) + "\x01\x01\x01", true);
  EXPECT_EQ(ex.reply, le32s({61, 200}) + "[]");
  EXPECT_EQ(s.server.nextLine(), "EXPORT request for Session ID 0");
}

TEST(Control, ExportListsRecordsAsTheyArrived) {
  RunningServer s;
  uint32_t id = openSession(s.tcpPort, 50, 10, 100, 1000);
  UdpClient u("127.0.0.1");
  UdpClient stranger("127.0.0.2");
  struct Sent {
    uint32_t packetId;
    size_t length;
    int64_t size;      // as recorded
    int64_t recorded;  // packet ID as recorded
  } sent[] = {{5, 12, 12, 5},     {3, 100, 100, 3},        {3, 100, 100, 3},
              {9, 2000, 1500, 9}, {0, 1500, 1500, 0},      {4294967295u, 64, 64, 4294967295},
              {7, 8, 8, 0},       {0x0105, 10, 10, 0x0105}};
  int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const Sent& d : sent) {
    u.sendTo("127.0.0.1", s.udpPort, dataDatagram(id, d.packetId, d.length));
    // Neither another address nor another session adds to the list.
    stranger.sendTo("127.0.0.1", s.udpPort, dataDatagram(id, 77, 100));
    u.sendTo("127.0.0.1", s.udpPort, dataDatagram(id + 1, 78, 100));
  }
  syncUdp(u, s.udpPort);
  syncUdp(stranger, s.udpPort);
  int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();

  std::vector<Record> records = exportRecords(s.tcpPort, id);
  ASSERT_EQ(records.size(), std::size(sent));
  int64_t last = before;
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].PacketId, sent[i].recorded);
    EXPECT_EQ(records[i].Size, sent[i].size);
    EXPECT_GE(records[i].RecvTime, last);
    EXPECT_LE(records[i].RecvTime, after);
    last = records[i].RecvTime;
  }
  // A second export gives the same records.
  std::vector<Record> again = exportRecords(s.tcpPort, id);
  ASSERT_EQ(again.size(), records.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].RecvTime, records[i].RecvTime);
}

TEST(Control, ExportFromAnotherAddressFindsNoSession) {
  RunningServer s;
  uint32_t id = openSession(s.tcpPort, 50, 10, 100, 1000);
  ASSERT_TRUE(s.server.nextLine().has_value());
  EXPECT_EQ(request(s.tcpPort, le32s({60, id}), "127.0.0.1", "127.0.0.2"),
            le32s({61, 400}) + "Session ID not found");
  EXPECT_EQ(s.server.nextLine(), "EXPORT request for Session ID " + std::to_string(id));
  EXPECT_EQ(request(s.tcpPort, le32s({60, id}), "::1"), le32s({61, 400}) + "Session ID not found");
  EXPECT_EQ(request(s.tcpPort, le32s({60, id})), le32s({61, 200}) + "[]");
}

// Every export taken while datagrams arrive is a whole document of whole records, and
// each one extends the one before.
TEST(Control, ExportWhileDatagramsArrive) {
  RunningServer s;
  uint32_t id = openSession(s.tcpPort, 50, 0, 0, 0);
  constexpr uint32_t kCount = 30000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    UdpClient u("127.0.0.1");
    for (uint32_t i = 0; i < kCount; ++i) {
      u.sendTo("127.0.0.1", s.udpPort, dataDatagram(id, i, 100));
      // Small batches, so that no datagram is lost to a full receive buffer.
      if (i % 100 == 99) syncUdp(u, s.udpPort);
    }
    syncUdp(u, s.udpPort);
    done = true;
  });
  std::vector<Record> previous;
  int exports = 0;
  bool last = false;
  while (!last && exports < 1000) {
    last = done;
    std::vector<Record> records = exportRecords(s.tcpPort, id);
    ++exports;
    ASSERT_GE(records.size(), previous.size());
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i].PacketId, static_cast<int64_t>(i));
      ASSERT_EQ(records[i].Size, 100);
      if (i < previous.size()) {
        ASSERT_EQ(records[i].RecvTime, previous[i].RecvTime);
      }
      if (i > 0) {
        ASSERT_GE(records[i].RecvTime, records[i - 1].RecvTime);
      }
    }
    previous = std::move(records);
  }
  sender.join();
  EXPECT_TRUE(last);
  EXPECT_EQ(previous.size(), kCount);
  EXPECT_GE(exports, 2);
}

TEST(Control, ClientLeavingALargeExportLeavesTheServerServing) {
  RunningServer s;
  uint32_t id = openSession(s.tcpPort, 50, 0, 0, 0);
  constexpr uint32_t kCount = 200000;
  recordDatagrams(s.udpPort, id, kCount);
  for (int round = 0; round < 4; ++round) {
    TcpClient c("127.0.0.1", s.tcpPort);
    c.send(le32s({60, id}));
    EXPECT_EQ(c.readN(65536).substr(0, 8), le32s({61, 200}));
    // Some leave with a reset, some close in order with the rest of the document unread.
    if (round % 2 == 0) {
      c.abort();
    } else {
      c.close();
    }
  }
  std::vector<Record> records = exportRecords(s.tcpPort, id);
  ASSERT_EQ(records.size(), kCount);
  EXPECT_EQ(records.back().PacketId, kCount - 1);
  EXPECT_EQ(request(s.tcpPort, le32(90)), le32(2));
}

// Returns the server's resident memory in bytes.
long residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kib = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> kib) return kib * 1024;
  }
  return 0;
}

// Clients that ask for a large export and then stop reading must not each cost the server
// a copy of the document: the export goes out in pieces from the shared records.
TEST(Control, StalledExportReadersDoNotEachHoldTheDocument) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the server's";
#endif
  RunningServer s;
  uint32_t id = openSession(s.tcpPort, 50, 0, 0, 0);
  constexpr uint32_t kCount = 200000;
  recordDatagrams(s.udpPort, id, kCount);
  const size_t documentBytes = request(s.tcpPort, le32s({60, id})).size();
  ASSERT_GT(documentBytes, 10u << 20);
  const long before = residentBytes(s.server.pid());
  std::vector<std::unique_ptr<TcpClient>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<TcpClient>("127.0.0.1", s.tcpPort));
    stalled.back()->send(le32s({60, id}));
  }
  // The server keeps answering while they stall, and has written all they will take.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(request(s.tcpPort, le32(90)), le32(2));
  const long grown = residentBytes(s.server.pid()) - before;
  EXPECT_LT(grown, static_cast<long>(documentBytes) * 2)
      << "8 stalled readers grew the server by " << grown << " bytes; the document is "
      << documentBytes;
}

// After a flood of waiting connections ends, the server's memory comes back near where it
// started: nothing it kept per connection pins the pages the connections freed.
TEST(Control, MemoryComesBackAfterAFloodOfWaitingConnections) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the server's";
#endif
  RunningServer s;
  EXPECT_EQ(request(s.tcpPort, le32(90)), le32(2));
  const long before = residentBytes(s.server.pid());
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 4000; ++i) {
    idle.push_back(std::make_unique<TcpClient>("127.0.0.1", s.tcpPort,
                                               "127.5.0." + std::to_string(1 + i / 1000)));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Accepted in order: once this is answered, all 4,000 are held.
  EXPECT_EQ(request(s.tcpPort, le32(90), "127.0.0.1", "127.6.0.1"), le32(2));
  const long held = residentBytes(s.server.pid());
  idle.clear();
  long after = 0;
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    // Connections that end let the server give its free memory back now and then.
    for (int i = 0; i < 300; ++i) request(s.tcpPort, le32(90));
    s.server.linesWithin(10ms);
    after = residentBytes(s.server.pid());
    if (after < before + (8 << 20)) break;
  }
  EXPECT_LT(after, before + (8 << 20))
      << "started at " << before << " bytes, held " << held << " with 4,000 connections";
}

TEST(Control, SurvivesRunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime needs descriptors of its own (UBSan's vptr check probes memory
  // through a pipe), so out of them the server fails in the runtime, not in its own code.
  GTEST_SKIP() << "not under the address and undefined-behaviour sanitizers";
#endif
  uint16_t tcp = freePort(), udp = freePort();
  Server s(Server::portArgs(tcp, udp), true, {"prlimit", "--nofile=64:64", "--"});
  // Waiting connections stop short of the limit; answered ones, lingering for a second,
  // take the rest.
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<TcpClient>("127.0.0.1", tcp));
    EXPECT_TRUE(idle.back()->connected());
    idle.back()->send(le32(90));
  }
  EXPECT_TRUE(s.waitForLine("Error:  Too many open files", 10s));
  idle.clear();
  bool answered = false;
  for (auto deadline = Clock::now() + 20s; !answered && Clock::now() < deadline;) {
    TcpClient c("127.0.0.1", tcp);
    c.send(le32(90));
    answered = c.readAll(2s) == le32(2);
    // Drain the log so that the server never waits on a full pipe.
    s.linesWithin(10ms);
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace e2e
