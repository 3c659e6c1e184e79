/*
 * Encodes a snapshot's records as JSON text appended to the caller's string. Brackets and commas
 * depend only on a record's index and the snapshot's size, so pieces from separate calls join into
 * one document if their ranges follow on without gap or overlap.
 */
#include "udpserver/export_document.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace {

// The keys of a record, with the punctuation around them.
constexpr std::string_view ID_KEY = "{\"PacketId\":";
constexpr std::string_view SIZE_KEY = ",\"Size\":";
constexpr std::string_view TIME_KEY = ",\"RecvTime\":";
constexpr std::string_view RECORD_END = "}";

// The longest text of one record: its keys and punctuation, a comma, three 64-bit numbers.
constexpr size_t RECORD_MAX_BYTES =
    ID_KEY.size() + SIZE_KEY.size() + TIME_KEY.size() + RECORD_END.size() + 1 + 3 * 20;

}  // namespace

size_t exportPieceBytes(size_t records) {
  // A record takes at most 94 bytes, so a full piece is bounded by 2 + 4096 x 94 = 385,026.
  return 2 + std::min(records, EXPORT_PIECE_RECORDS) * RECORD_MAX_BYTES;
}

void appendExportRecords(const PacketSnapshot& packets, size_t first, size_t last,
                         std::string& out) {
  last = std::min(last, packets.size());
  if (first == 0) out.push_back('[');
  size_t index = first;
  auto number = [&](int64_t v) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  packets.forRange(first, last, [&](const Packet& p) {
    // index starts at first, so a later piece opens with the comma that parts it from the one
    // before.
    if (index++ > 0) out.push_back(',');
    out.append(ID_KEY);
    number(p.PacketId);
    out.append(SIZE_KEY);
    number(p.Size);
    out.append(TIME_KEY);
    number(p.RecvTime);
    out.append(RECORD_END);
  });
  if (last == packets.size()) out.push_back(']');
}

std::string exportDocument(const PacketSnapshot& packets) {
  std::string doc;
  appendExportRecords(packets, 0, packets.size(), doc);
  return doc;
}
