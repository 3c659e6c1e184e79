/*
 * Opens listening TCP sockets, handing a failed step back as an Error with its text, and reads the
 * kernel's limit on the listen backlog.
 */
#include "udpserver/listener.hpp"

#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <climits>
#include <fstream>
#include <system_error>

using asio::ip::tcp;

Result<tcp::acceptor> openListener(const asio::any_io_executor& executor,
                                   const ListenAddress& local, int backlog) {
  tcp::endpoint endpoint(local.Address, local.Port);
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return Error{ec.message()};
  // Set before bind, since Linux refuses to change v6_only on a bound socket.
  if (local.DualStack) {
    if (acceptor.set_option(asio::ip::v6_only(false), ec); ec) return Error{ec.message()};
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return Error{ec.message()};
  // Which listener could not bind: an operator with a port in use needs to know which one.
  if (acceptor.bind(endpoint, ec); ec) {
    return Error{"TCP " + addressText(endpoint) + ": " + ec.message()};
  }
  if (acceptor.listen(backlog, ec); ec) return Error{ec.message()};
  return acceptor;
}

int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  // A file that cannot be read, or a value below 1, falls back to SOMAXCONN; a value above INT_MAX
  // is cut to fit an int.
  if (in >> n && n > 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  return SOMAXCONN;
}
