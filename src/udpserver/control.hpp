// The control channel: one request per TCP connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

// The listener task: binds the control address and accepts connections for ever.
asio::awaitable<void> tcpServer();

// One connection's task: reads one request, answers it, half-closes, lingers 1 s, closes.
asio::awaitable<void> handleTCPRequest(asio::ip::tcp::socket conn);
