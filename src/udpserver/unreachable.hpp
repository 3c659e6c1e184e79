// ICMP reports on the measurement socket: a destination that is gone is information, never a
// failure of the socket.
#pragma once

// Asks the kernel to queue the ICMP errors of datagrams sent on fd (IP_RECVERR and, on an
// IPv6 socket, IPV6_RECVERR).
void enableErrorReports(int fd);

// Reads every queued error report of fd, which also clears the error pending on the socket.
void drainErrorQueue(int fd);
