// Ending the download streams whose client is gone: the kernel's reports of ICMP errors on
// the measurement socket (a closed port, an unreachable host) end the streams to that
// destination.
#pragma once

#include <cstdint>

class Pacer;

// Asks the kernel to queue the ICMP errors that datagrams of the socket fd cause, with the
// original destination (IP_RECVERR, and IPV6_RECVERR on an IPv6 socket). Without it an
// unconnected socket hears of none.
void enableErrorReports(int fd);

// Returns whether err, returned by a send or receive on the measurement socket, is a queued
// error report (ECONNREFUSED, EHOSTUNREACH, ...) rather than a failure of that call: the
// kernel hands the latest report to the next call on the socket, whatever its destination.
bool isErrorReport(int err);

// Returns whether a queued report (its ee_origin, ee_type, ee_code) says that nobody
// receives at its destination: an ICMP or ICMPv6 port or host unreachable.
bool endsStreams(uint8_t origin, uint8_t type, uint8_t code);

// Reads every message of fd's error queue without waiting; for each report that ends
// streams, has the pacer p end every stream to the report's original destination.
void drainErrorQueue(int fd, Pacer& p);
