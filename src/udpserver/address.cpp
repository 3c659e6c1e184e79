#include "udpserver/address.hpp"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

namespace {

Error addressError(std::string_view hostPort, std::string_view what) {
  return Error{"address " + std::string(hostPort) + ": " + std::string(what)};
}

// Whether one IPv6 socket can serve IPv4 peers too. Asked at each resolution, which happens
// only when a socket is set up.
bool dualStackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int off = 0;
  bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  ::close(fd);
  return ok;
}

// Parses a decimal port in 0..65535; anything else, a sign included, is refused.
std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Parses a numeric IPv4 address, or an IPv6 address with an optional %zone (an interface
// name or a decimal index). Returns nothing when the text is no numeric address, and an
// error when the address is but its zone names no interface.
Result<std::optional<asio::ip::address>> parseNumeric(const std::string& host) {
  std::error_code ec;
  asio::ip::address_v4 v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) return std::optional(asio::ip::address(v4));

  std::string_view text = host;
  std::string_view zone;
  bool hasZone = false;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    hasZone = true;
  }
  const std::optional<asio::ip::address> none;
  if (text.find(':') == std::string_view::npos) return none;
  asio::ip::address_v6 v6 = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return none;
  if (hasZone) {
    unsigned long scope = ::if_nametoindex(std::string(zone).c_str());
    if (scope == 0) {
      uint32_t index = 0;
      auto [end, err] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (zone.empty() || err != std::errc() || end != zone.data() + zone.size()) {
        return Error{"unknown interface in zone"};
      }
      scope = index;
    }
    v6.scope_id(scope);
  }
  return std::optional(asio::ip::address(v6));
}

// Looks a host name up for both families and picks one address: the first IPv4 one, or for
// a bracketed name the first one that is not IPv4; failing that, the first one returned.
Result<asio::ip::address> lookupHost(const std::string& host, bool tcp, bool preferNonV4) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error{"lookup " + host + ": " + why};
  }
  std::vector<asio::ip::address> found;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      found.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      found.push_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  if (found.empty()) return Error{"lookup " + host + ": no suitable address found"};
  return pickAddress(found, preferNonV4);
}

// RFC 5952 text of an IPv6 address: lower-case hex without leading zeros, the longest run
// (the first of equal ones) of two or more zero groups written as "::", no dotted form.
std::string v6Text(const asio::ip::address_v6::bytes_type& b) {
  std::array<unsigned, 8> group;
  for (int i = 0; i < 8; ++i) group[i] = unsigned{b[2 * i]} << 8 | b[2 * i + 1];

  int best = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (group[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) best = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != best + bestLen) out += ':';
    char buf[4];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, group[i], 16);
    out.append(buf, end);
  }
  return out;
}

}  // namespace

std::string joinHostPort(std::string_view host, int64_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

Result<ListenAddress> resolveListenAddress(std::string_view hostPort, bool tcp) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return addressError(hostPort, "missing port in address");

  std::string_view host;
  bool bracketed = !hostPort.empty() && hostPort.front() == '[';
  // Where '[' and ']' may no longer appear: past the host's own brackets.
  size_t openFrom = 0;
  size_t closeFrom = 0;
  if (bracketed) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return addressError(hostPort, "missing ']' in address");
    if (close + 1 != colon) {
      // The ']' must stand just before the last colon.
      if (close + 1 < hostPort.size() && hostPort[close + 1] == ':') {
        return addressError(hostPort, "too many colons in address");
      }
      return addressError(hostPort, "missing port in address");
    }
    host = hostPort.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = hostPort.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return addressError(hostPort, "too many colons in address");
    }
  }
  if (hostPort.find('[', openFrom) != std::string_view::npos) {
    return addressError(hostPort, "unexpected '[' in address");
  }
  if (hostPort.find(']', closeFrom) != std::string_view::npos) {
    return addressError(hostPort, "unexpected ']' in address");
  }

  std::optional<uint16_t> port = parsePort(hostPort.substr(colon + 1));
  if (!port) return addressError(hostPort, "invalid port");

  asio::ip::address address;
  if (host.empty()) {
    address = bracketed ? asio::ip::address(asio::ip::address_v6::any())
                        : asio::ip::address(asio::ip::address_v4::any());
  } else {
    std::string name(host);
    Result<std::optional<asio::ip::address>> numeric = parseNumeric(name);
    if (!numeric) {
      return addressError(hostPort, numeric.error());
    } else if (numeric->has_value()) {
      address = unmapped(**numeric);
    } else if (Result<asio::ip::address> found = lookupHost(name, tcp, bracketed); found) {
      address = *found;
    } else {
      return Error{found.error()};
    }
  }

  ListenAddress out;
  out.Port = *port;
  if (address.is_unspecified() && dualStackAvailable()) {
    out.Address = asio::ip::address_v6::any();
    out.DualStack = true;
  } else {
    out.Address = address;
  }
  return out;
}

asio::ip::address pickAddress(const std::vector<asio::ip::address>& addresses, bool preferNonV4) {
  for (const asio::ip::address& a : addresses) {
    asio::ip::address u = unmapped(a);
    if (u.is_v4() != preferNonV4) return u;
  }
  return unmapped(addresses.front());
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

asio::ip::address clientKey(const asio::ip::address& a) {
  asio::ip::address plain = unmapped(a);
  if (plain.is_v4()) return plain;
  asio::ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

namespace {

// Returns the block of the first `length` bits of a (IPv4 or IPv6).
AddressBlock blockOf(const asio::ip::address& a, uint8_t length) {
  auto cut = [length](auto bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const int keep = std::clamp(static_cast<int>(length) - static_cast<int>(i) * 8, 0, 8);
      bytes[i] = static_cast<unsigned char>(bytes[i] & (0xff00 >> keep));
    }
    return bytes;
  };
  if (a.is_v4()) return {asio::ip::address_v4(cut(a.to_v4().to_bytes())), length};
  return {asio::ip::address_v6(cut(a.to_v6().to_bytes())), length};
}

}  // namespace

ClientBlocks clientBlocks(const asio::ip::address& a) {
  const asio::ip::address plain = unmapped(a);
  if (plain.is_v4()) return {blockOf(plain, 32), blockOf(plain, 24), blockOf(plain, 24)};
  return {blockOf(plain, 64), blockOf(plain, 56), blockOf(plain, 48)};
}

std::string addressText(const asio::ip::address& a, uint16_t port) {
  asio::ip::address u = unmapped(a);
  std::string text;
  if (u.is_v4()) {
    text = u.to_v4().to_string();
  } else {
    const asio::ip::address_v6 v6 = u.to_v6();
    text.push_back('[');
    text += v6Text(v6.to_bytes());
    if (unsigned long scope = v6.scope_id(); scope != 0) {
      char name[IF_NAMESIZE];
      text += '%';
      text += ::if_indextoname(static_cast<unsigned>(scope), name) != nullptr
                  ? std::string(name)
                  : std::to_string(scope);
    }
    text += ']';
  }
  text += ':';
  text += std::to_string(port);
  return text;
}
