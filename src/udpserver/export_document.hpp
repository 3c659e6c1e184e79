// The export document: a session's records as a JSON array, written in pieces.
#pragma once

#include <cstddef>
#include <string>

#include "udpserver/sessions.hpp"

// An export document goes out in pieces of this many records (some 250 KB), so that a
// large one neither stalls the other connections while it is encoded nor is held whole in
// memory while a slow client reads it.
inline constexpr size_t EXPORT_PIECE_RECORDS = 4096;

// Returns the bytes a piece of the export document of a session of `records` records holds
// at most: its brackets and up to EXPORT_PIECE_RECORDS records of the longest text.
size_t exportPieceBytes(size_t records);

// Appends to out the part of the export document that holds records first to last - 1:
// the opening bracket before record 0, the closing one after the last record. Records are
// {"PacketId":…,"Size":…,"RecvTime":…} objects in order of arrival, compact, comma-separated.
void appendExportRecords(const PacketSnapshot& packets, size_t first, size_t last,
                         std::string& out);

// Returns the whole export document, "[]" when there are no records.
std::string exportDocument(const PacketSnapshot& packets);
