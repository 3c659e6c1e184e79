// Listening TCP sockets: the control port's and the metrics endpoint's.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "udpserver/address.hpp"
#include "udpserver/result.hpp"

// Returns a TCP socket listening on local with the given backlog: IPv4 peers accepted on a
// dual-stack address, address reuse on.
Result<asio::ip::tcp::acceptor> openListener(const asio::any_io_executor& executor,
                                             const ListenAddress& local, int backlog);

// The system's largest listen backlog.
int listenBacklog();
