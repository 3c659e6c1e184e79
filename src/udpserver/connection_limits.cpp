#include "udpserver/connection_limits.hpp"

#include "udpserver/address.hpp"

bool WaitingConnections::tryAdd(const asio::ip::address& a) {
  size_t& n = counts_[key(a)];
  if (n >= cap_) {
    if (n == 0) counts_.erase(key(a));
    return false;
  }
  ++n;
  return true;
}

void WaitingConnections::remove(const asio::ip::address& a) {
  auto it = counts_.find(key(a));
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

size_t WaitingConnections::count(const asio::ip::address& a) const {
  auto it = counts_.find(key(a));
  return it == counts_.end() ? 0 : it->second;
}

asio::ip::address WaitingConnections::key(const asio::ip::address& a) { return clientKey(a); }
