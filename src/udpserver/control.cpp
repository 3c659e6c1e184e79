// Placeholder: replaced by the control channel.
#include "udpserver/control.hpp"

asio::awaitable<void> tcpServer() { co_return; }

asio::awaitable<void> handleTCPRequest(asio::ip::tcp::socket) { co_return; }
