// Ending the download streams whose client is gone: the kernel's reports of ICMP errors on
// the measurement socket (a closed port, an unreachable host) end the stream whose datagram
// they quote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

class Pacer;

// Asks the kernel to queue the ICMP errors that datagrams of the socket fd cause, with the
// original destination (IP_RECVERR, and IPV6_RECVERR on an IPv6 socket). Without it an
// unconnected socket hears of none.
void enableErrorReports(int fd);

// Returns whether err, returned by a send or receive on the measurement socket, is a queued
// error report (ECONNREFUSED, EHOSTUNREACH, ...) rather than a failure of that call: the
// kernel hands the latest report to the next call on the socket, whatever its destination.
bool isErrorReport(int err);

// What a queued report says of its destination.
enum class Unreachable {
  // Nothing that ends a stream (the path's own trouble, or no report of ICMP).
  None,
  // Nobody receives at the port: the stream ends at once.
  Port,
  // The host or its network cannot be reached: the stream ends once such reports persist
  // (UNREACHABLE_PERSIST_NS), since a roaming client's neighbour resolution fails for a
  // moment.
  HostOrNetwork,
};

// Returns what a queued report (its ee_origin, ee_type, ee_code) says: an ICMP or ICMPv6
// port unreachable, or a host or network unreachable (ICMPv6: address unreachable, no
// route).
Unreachable unreachableKind(uint8_t origin, uint8_t type, uint8_t code);

// The stream datagram a report quotes: its session ID and index.
struct QuotedDatagram {
  uint32_t SessionId = 0;
  uint32_t Index = 0;
};

// Returns the session ID and index of the quoted payload (the n bytes at data) when it is a
// stream's DATA header, whole; nothing otherwise.
std::optional<QuotedDatagram> quotedStreamDatagram(const unsigned char* data, size_t n);

// Reads every message of fd's error queue without waiting; hands each report of an
// unreachable destination that quotes a stream datagram to the pacer p, which ends the
// stream whose datagram it is, if any. The others are counted as ignored.
void drainErrorQueue(int fd, Pacer& p);
