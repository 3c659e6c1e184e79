// Placeholder: replaced by the full resolution rules.
#include "udpserver/address.hpp"

std::string joinHostPort(std::string_view host, int64_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

std::string resolveListenAddress(std::string_view hostPort, bool, ListenAddress& out) {
  auto colon = hostPort.rfind(':');
  out.Address = asio::ip::address_v6::any();
  out.DualStack = true;
  out.Port = static_cast<uint16_t>(std::stoi(std::string(hostPort.substr(colon + 1))));
  return {};
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string addressText(const asio::ip::address& a, uint16_t port) {
  asio::ip::address u = unmapped(a);
  if (u.is_v4()) return u.to_string() + ":" + std::to_string(port);
  return "[" + u.to_string() + "]:" + std::to_string(port);
}
