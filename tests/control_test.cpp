/*
 * Checks how control requests are answered, from the JSON that an export sends back to the
 * replies, log lines and sessions that each request leaves behind. The document tests turn plain
 * packet vectors into a snapshot, encode it whole or in pieces, and compare the text with literals
 * or with a simple string-built reference. The request tests go through one fixture helper that
 * runs answerRequest with captured output, then look at the registry and metrics. They share a set
 * of registry parts and a rate limit, and session IDs count up from 0, so expected IDs depend on
 * when that state was last rebuilt.
 */
#include "udpserver/control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "test_support.hpp"
#include "udpserver/sessions.hpp"

namespace {

using asio::ip::make_address;
using asio::ip::tcp;

const tcp::endpoint kPeer(make_address("192.0.2.1"), 5000);

// The list dies when this returns while the snapshot is still read by the caller, so a snapshot
// has to keep its records alive without the list.
PacketSnapshot snapshotOf(const std::vector<Packet>& records) {
  PacketList list;
  for (const Packet& p : records) list.append(p);
  return list.snapshot();
}

// The document as plain string building writes it.
std::string referenceDocument(const std::vector<Packet>& records) {
  std::string doc = "[";
  for (const Packet& p : records) {
    // The opening bracket alone has size 1, so only the first record goes without a comma in
    // front.
    if (doc.size() > 1) doc += ",";
    doc += "{\"PacketId\":" + std::to_string(p.PacketId) + ",\"Size\":" + std::to_string(p.Size) +
           ",\"RecvTime\":" + std::to_string(p.RecvTime) + "}";
  }
  return doc + "]";
}

// The expected text is written out by hand, which pins field order and the lack of spaces
// independently of referenceDocument. The repeated PacketId 2 shows that duplicates are kept, in
// the order they were appended.
TEST(ExportDocument, Encoding) {
  struct Case {
    const char* name;
    std::vector<Packet> records;
    std::string doc;
  } cases[] = {
      {"empty", {}, "[]"},
      {"one", {{0, 8, 1}}, R"([{"PacketId":0,"Size":8,"RecvTime":1}])"},
      {"several",
       {{0, 1200, 1600000000000000000}, {2, 1200, 1600000000001000000}, {2, 1500, 7}},
       R"([{"PacketId":0,"Size":1200,"RecvTime":1600000000000000000},)"
       R"({"PacketId":2,"Size":1200,"RecvTime":1600000000001000000},)"
       R"({"PacketId":2,"Size":1500,"RecvTime":7}])"},
      {"extremes",
       {{4294967295, 1500, -1},
        {0, 0, std::numeric_limits<int64_t>::min()},
        {std::numeric_limits<int64_t>::max(), -5, -1600000000000000000}},
       R"([{"PacketId":4294967295,"Size":1500,"RecvTime":-1},)"
       R"({"PacketId":0,"Size":0,"RecvTime":-9223372036854775808},)"
       R"({"PacketId":9223372036854775807,"Size":-5,"RecvTime":-1600000000000000000}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exportDocument(snapshotOf(c.records)), c.doc) << c.name;
  }
}

// Integers of every length and sign, at and around each power of ten.
TEST(ExportDocument, EveryDigitCountAndSign) {
  std::vector<Packet> records;
  int64_t power = 1;
  for (int digits = 1; digits <= 19; ++digits) {
    // The first round gives 0, 1, 2 and 9, the second 9, 10, 11 and 90, so each change in digit
    // count is crossed from both sides.
    for (int64_t v : {power - 1, power, power + 1, 9 * power}) {
      // Negating is defined here because v is never the int64_t minimum; v / 3 adds digits that
      // are not just zeros or nines.
      records.push_back({v, -v, v / 3});
    }
    // The last round uses 10^18, where 9 * power still fits in int64_t. One more multiplication
    // would give 10^19, which overflows.
    if (digits < 19) power *= 10;
  }
  // The minimum has no positive counterpart, so an encoder that simply negates negative numbers
  // would overflow on it. The loop above cannot produce it, hence this extra record.
  records.push_back({std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::min() + 1});
  EXPECT_EQ(exportDocument(snapshotOf(records)), referenceDocument(records));
}

TEST(ExportDocument, ManyChunksInOrder) {
  std::vector<Packet> records;
  // The IDs jump about (0, 7919, ..., 63352, then 5735 at i = 9) while RecvTime equals the
  // position, so a chunk out of place or a sort by ID would show up in the text.
  for (int64_t i = 0; i < 30000; ++i) records.push_back({(i * 7919) % 65536, 100 + i % 1400, i});
  EXPECT_EQ(exportDocument(snapshotOf(records)), referenceDocument(records));
}

// The document goes out in pieces; however it is cut, the pieces join into the whole, and
// they cross the registry's chunk boundaries (64, 192, 448, ... records).
TEST(ExportDocument, PiecesJoinToTheWholeDocument) {
  std::vector<Packet> records;
  for (int64_t i = 0; i < 9000; ++i) records.push_back({i, 1200, 1600000000000000000 + i});
  PacketSnapshot snap = snapshotOf(records);
  const std::string whole = referenceDocument(records);
  // 63 and 64 fall just before and on the first chunk boundary, 8999 leaves one record for the
  // last piece, 9000 takes everything at once, and 20000 relies on the clamp to the record count.
  for (size_t piece : {1, 63, 64, 100, 4096, 8999, 9000, 20000}) {
    std::string joined;
    for (size_t first = 0;;) {
      size_t last = std::min(first + piece, records.size());
      appendExportRecords(snap, first, last, joined);
      // Tested after the append, so the range that ends at the record count is passed exactly
      // once. With pieces of 8999 the calls are 0 to 8999 and 8999 to 9000.
      if (last == records.size()) break;
      first = last;
    }
    EXPECT_EQ(joined, whole) << "pieces of " << piece;
  }
  std::string empty;
  // An empty range that both starts and ends the document must yield both brackets from a single
  // call.
  appendExportRecords(snapshotOf({}), 0, 0, empty);
  EXPECT_EQ(empty, "[]");
}

// Upload and download carry three 4-byte fields and export one, the session ID. Version has no
// body, and neither does a type that is not a request, whatever its value.
TEST(RequestBodyLength, PerType) {
  struct Case {
    uint32_t type;
    size_t length;
  } cases[] = {{code(MessageType::Upload), 12},
               {code(MessageType::Download), 12},
               {code(MessageType::Export), 4},
               {code(MessageType::Version), 0},
               {0, 0},
               {code(MessageType::Data), 0},
               {code(MessageType::UploadAck), 0},
               {code(MessageType::ExportAck), 0},
               {code(MessageType::Echo), 0},
               {56, 0},
               {4294967295u, 0}};
  for (const Case& c : cases) EXPECT_EQ(requestBodyLength(c.type), c.length) << c.type;
}

// Each test starts from an empty registry with the counter at 0 and the default limit.
class AnswerRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // Also called between table rows, so that each row sees session ID 0 again. It puts the limit
  // back to the default, so a row's own limit has to be set afterwards.
  void reset() {
    parts = std::make_unique<RegistryParts>();
    limit = 1000000000;
  }
  // Answers the request and returns the reply; the log lines go to `log`.
  ControlReply answer(uint32_t type, std::string_view body, std::string& log,
                      const tcp::endpoint& peer = kPeer) {
    ControlReply reply;
    // Built anew for each call, so a test may replace the parts or change the limit between two
    // requests.
    ControlContext context{parts->registry, parts->metrics, parts->log, limit, parts->capLines};
    // The log is overwritten, not appended to, so after a call it holds the output of that request
    // alone.
    log = captureStdout([&] { reply = answerRequest(type, body, peer, context); });
    return reply;
  }
  uint64_t sessionCount() const { return parts->registry.registryCounts().Sessions; }

  std::unique_ptr<RegistryParts> parts;
  // Highest rate a request may ask for, inclusive; 0 means no limit.
  uint64_t limit = 0;
};

// Requests over a cap on sessions get the refusal a rate over the limit gets, and a line
// that names the cap; the client's own cap counts its /64, and the cap in all everyone's.
TEST_F(AnswerRequestTest, SessionsOverACapAreRefused) {
  // Replaces the uncustomised parts from SetUp. The limit stays at its default, far above the rate
  // of 1000 requested below, so only the caps can refuse.
  parts =
      std::make_unique<RegistryParts>(RegistryLimits{.MaxSessionsPerClient = 2, .MaxSessions = 3});
  const tcp::endpoint a(make_address("2001:db8:1:2::1"), 5000);
  const tcp::endpoint sameClient(make_address("2001:db8:1:2::2"), 6000);
  const tcp::endpoint other(make_address("192.0.2.9"), 7000);
  struct Case {
    const tcp::endpoint* peer;
    uint32_t type;
    // An empty log here means that the output is not compared, not that nothing is printed.
    std::string header, body, log;
  } cases[] = {
      {&a, 50, le({54, 200, 0}), "", ""},
      {&sameClient, 51, le({55, 200, 1}), "", ""},
      {&sameClient, 50, le({54, 400, 0}), "Server too busy",
       "UPLOAD from [2001:db8:1:2::2]:6000 refused: over the cap of 2 sessions per client\n"},
      {&a, 51, le({55, 400, 0}), "Server too busy",
       "DOWNLOAD from [2001:db8:1:2::1]:5000 refused: over the cap of 2 sessions per client\n"},
      {&other, 50, le({54, 200, 2}), "", ""},
      {&other, 51, le({55, 400, 0}), "Server too busy",
       "DOWNLOAD from 192.0.2.9:7000 refused: over the cap of 3 sessions in all\n"},
  };
  // The rows share one registry, so their order matters. The first two fill the cap of 2 for the
  // common /64, and the next two are refused. The other client then gets ID 2, the third session
  // in all, and its second request meets the total cap although it holds only one session itself.
  for (const Case& c : cases) {
    std::string log;
    ControlReply reply = answer(c.type, le({1, 100, 1000}), log, *c.peer);
    SCOPED_TRACE(log);
    EXPECT_EQ(reply.Header, c.header);
    EXPECT_EQ(reply.Body, c.body);
    if (!c.log.empty()) {
      EXPECT_EQ(log, c.log);
    }
  }
  EXPECT_EQ(parts->metrics.SessionsRefusedClientCap.get(), 2u);
  EXPECT_EQ(parts->metrics.SessionsRefusedAllCap.get(), 1u);
  EXPECT_EQ(sessionCount(), 3u);
}

// Pins the exact reply and output per request type. A rate equal to the limit passes (1000000),
// one more is refused (1000001), and types that are not requests get an empty reply and print
// nothing.
TEST_F(AnswerRequestTest, RepliesAndLogLines) {
  struct Case {
    const char* name;
    uint64_t limit;
    uint32_t type;
    // A std::string because these bodies contain zero bytes, at which a C string would end.
    std::string body;
    // The number of fields depends on the request: three for upload and download, two for export,
    // one for version. A refused upload or download still carries the third field, as 0.
    std::string header;
    std::string replyBody;
    std::string log;
  } cases[] = {
      {"upload", 1000000000, code(MessageType::Upload), le({100, 1200, 1000000}), le({54, 200, 0}),
       "", "UPLOAD from 192.0.2.1:5000 with 100 packets of size 1200 with session ID 0\n"},
      {"download", 1000000000, code(MessageType::Download), le({5, 1000, 8000}), le({55, 200, 0}),
       "",
       "DOWNLOAD from 192.0.2.1:5000 with 5 packets of size 1000 at rate  8000 with session ID "
       "0\n"},
      {"upload at the limit", 1000000, code(MessageType::Upload), le({1, 2, 1000000}),
       le({54, 200, 0}), "",
       "UPLOAD from 192.0.2.1:5000 with 1 packets of size 2 with session ID 0\n"},
      {"upload refused", 1000000, code(MessageType::Upload), le({1, 2, 1000001}), le({54, 400, 0}),
       "Server too busy", "UPLOAD refused\n"},
      {"download refused", 1000000, code(MessageType::Download), le({1, 2, 4294967295u}),
       le({55, 400, 0}), "Server too busy",
       "DOWNLOAD refused. BandwidthLimit 1000000 DesiredRate 4294967295\n"},
      {"no limit", 0, code(MessageType::Download), le({0, 0, 4294967295u}), le({55, 200, 0}), "",
       "DOWNLOAD from 192.0.2.1:5000 with 0 packets of size 0 at rate  4294967295 with "
       "session ID 0\n"},
      {"export of no session", 1000000000, code(MessageType::Export), le({0}), le({61, 400}),
       "Session ID not found", "EXPORT request for Session ID 0\n"},
      {"export, ID cut short", 1000000000, code(MessageType::Export),
       std::string("\x07\x00\x00", 3), le({61, 400}), "Session ID not found",
       "EXPORT request for Session ID 0\n"},
      {"version", 1000000000, code(MessageType::Version), "", le({2}), "", ""},
      {"version with bytes after it", 1000000000, code(MessageType::Version), "junk", le({2}), "",
       ""},
      {"type 0", 1000000000, 0, le({1, 2, 3}), "", "", ""},
      {"DATA", 1000000000, code(MessageType::Data), le({1, 2, 3}), "", "", ""},
      {"an ack", 1000000000, code(MessageType::UploadAck), "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Must follow reset(), which would otherwise put the default limit back.
    limit = c.limit;
    std::string log;
    ControlReply reply = answer(c.type, c.body, log);
    EXPECT_EQ(reply.Header, c.header);
    EXPECT_EQ(reply.Body, c.replyBody);
    EXPECT_EQ(log, c.log);
  }
}

// Whatever the length of the body, only whole 4-byte fields count; the rest are 0.
TEST_F(AnswerRequestTest, TruncatedFieldsCountAsZero) {
  limit = 0;
  // Three different values, so that swapped fields would be noticed. The tail makes 17 bytes,
  // which covers bodies longer than the 12 that count.
  std::string full = le({0x11111111, 0x22222222, 0x33333333}) + "extra";
  for (uint32_t type : {code(MessageType::Upload), code(MessageType::Download)}) {
    for (size_t n = 0; n <= full.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", " << n << " bytes");
      std::string log;
      ControlReply reply = answer(type, std::string_view(full).substr(0, n), log);
      // Stops the test before the session ID is read at offset 8 of a header that is too short.
      ASSERT_EQ(reply.Header.size(), 12u);
      // The registry is not reset inside these loops, so IDs keep rising and have to be taken from
      // each reply.
      uint32_t id = getU32(reply.Header.data() + 8);
      auto [s, found] = parts->registry.lookupSession(id);
      ASSERT_TRUE(found);
      EXPECT_EQ(code(s.Direction), type);
      EXPECT_EQ(s.NumPackets, n >= 4 ? 0x11111111u : 0u);
      EXPECT_EQ(s.PacketSize, n >= 8 ? 0x22222222u : 0u);
      EXPECT_EQ(s.Rate, n >= 12 ? 0x33333333u : 0u);
      // The owner is the address without the port.
      EXPECT_EQ(s.Owner, kPeer.address());
    }
  }
}

// A download that asks for no pause (rate 0, size 0, missing fields) is admitted under a
// limit too (its stream is paced at the limit when it starts); only a rate above the limit
// is refused.
TEST_F(AnswerRequestTest, UnpacedDownloadsAreAdmittedUnderALimit) {
  struct Case {
    uint64_t limit;
    uint32_t type;
    std::string body;
    bool admitted;
  } cases[] = {
      {1000000, code(MessageType::Download), le({2000, 1400, 0}), true},
      {1000000, code(MessageType::Download), le({2000, 0, 1000}), true},
      {1000000, code(MessageType::Download), le({2000, 0, 0}), true},
      {1000000, code(MessageType::Download), "", true},
      {1000000000, code(MessageType::Download), le({1, 1400}), true},
      {1000000, code(MessageType::Download), le({1, 1, 1000001}), false},
      {1000000, code(MessageType::Download), le({1, 1, 1000000}), true},
      {1000000, code(MessageType::Download), le({1, 65507, 1}), true},
      {0, code(MessageType::Download), le({2000, 1400, 0}), true},
      {0, code(MessageType::Download), le({2000, 0, 0}), true},
      {1000000, code(MessageType::Upload), le({2000, 1400, 0}), true},
      {1000000, code(MessageType::Upload), le({2000, 0, 0}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " type " << c.type << " body "
                                    << c.body.size() << " bytes");
    reset();
    limit = c.limit;
    // The rate expected in the refusal line, with a body under 12 bytes counting as rate 0.
    uint32_t rate = c.body.size() >= 12 ? getU32(c.body.data() + 8) : 0;
    std::string log;
    ControlReply reply = answer(c.type, c.body, log);
    uint32_t ack = c.type == code(MessageType::Upload) ? 54 : 55;
    if (c.admitted) {
      EXPECT_EQ(reply.Header, le({ack, 200, 0}));
      EXPECT_EQ(sessionCount(), 1u);
    } else {
      EXPECT_EQ(reply.Header, le({ack, 400, 0}));
      EXPECT_EQ(reply.Body, "Server too busy");
      // Only a download row is refused in this table, so the text is fixed to that type.
      EXPECT_EQ(log, "DOWNLOAD refused. BandwidthLimit " + std::to_string(c.limit) +
                         " DesiredRate " + std::to_string(rate) + "\n");
      EXPECT_EQ(sessionCount(), 0u);
    }
  }
}

// Two refusals come first, yet the next admitted request gets ID 0 and the one after it ID 1.
// Uploads and downloads draw from the same counter.
TEST_F(AnswerRequestTest, RefusalsTakeNoId) {
  limit = 1000;
  std::string log;
  EXPECT_EQ(answer(code(MessageType::Upload), le({1, 1, 1001}), log).Header, le({54, 400, 0}));
  EXPECT_EQ(answer(code(MessageType::Download), le({1, 1, 1001}), log).Header, le({55, 400, 0}));
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_EQ(answer(code(MessageType::Download), le({1, 1, 1000}), log).Header, le({55, 200, 0}));
  EXPECT_EQ(answer(code(MessageType::Upload), le({1, 1, 999}), log).Header, le({54, 200, 1}));
}

// The requests come from port 6000 while the upload came from 5000, so ownership rests on the
// address alone, and the IPv4-mapped form of the owner's address counts as the same one.
TEST_F(AnswerRequestTest, ExportOnlyToTheOwnersAddress) {
  std::string log;
  ASSERT_EQ(answer(code(MessageType::Upload), le({3, 100, 0}), log).Header, le({54, 200, 0}));
  // PacketId 9 goes in before 4, so the expected document also shows that records keep arrival
  // order and are not sorted by ID.
  parts->registry.appendPacket(0, kPeer.address(), Packet{9, 100, 1600000000000000000});
  parts->registry.appendPacket(0, kPeer.address(), Packet{4, 1500, 1600000000000000001});
  const std::string doc = R"([{"PacketId":9,"Size":100,"RecvTime":1600000000000000000},)"
                          R"({"PacketId":4,"Size":1500,"RecvTime":1600000000000000001}])";
  struct Case {
    const char* peer;
    bool found;
  } cases[] = {
      {"192.0.2.1", true}, {"::ffff:192.0.2.1", true}, {"192.0.2.2", false}, {"::1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    ControlReply reply =
        answer(code(MessageType::Export), le({0}), log, tcp::endpoint(make_address(c.peer), 6000));
    EXPECT_EQ(log, "EXPORT request for Session ID 0\n");
    EXPECT_EQ(reply.Header, le({61, c.found ? 200u : 400u}));
    // On success the body stays empty because the data travels as a snapshot in Records. Another
    // client's session gets the same answer as an ID that does not exist.
    EXPECT_EQ(reply.Body, c.found ? "" : "Session ID not found");
    EXPECT_EQ(reply.Records.has_value(), c.found);
    // The check above does not end the test on failure, so this keeps an empty optional from being
    // dereferenced.
    if (reply.Records) {
      EXPECT_EQ(exportDocument(*reply.Records), doc);
    }
  }
}

}  // namespace
