// The measurement receiver: the process's main loop on the UDP measurement socket.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstddef>

// Bytes of a datagram that are kept; the rest of a longer one is lost.
inline constexpr size_t RECEIVE_BUFFER_SIZE = 1500;

// Acts on one datagram of n bytes from `from`. buf holds at least 12 bytes, with zeros from
// byte n on, so that fields of a short datagram decode as if padded with zeros.
void handleDatagram(asio::ip::udp::socket& sock, const unsigned char* buf, size_t n,
                    const asio::ip::udp::endpoint& from);

// Sets up the measurement socket and runs the receive loop; never returns. A set-up or
// receive failure ends the process through CheckError.
[[noreturn]] void udpServer();
