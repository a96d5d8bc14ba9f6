// Socket addresses as the programs' listen settings give them: an IPv4 address in dotted
// decimal with a port ("0.0.0.0:8379"), or an IPv6 address in brackets with a port
// ("[::1]:8379"). Host names are not socket addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zududor::util {

struct SocketAddr {
  std::string ip;  // canonical text, without brackets: "10.0.0.1", "::1"
  std::uint16_t port = 0;
  bool v6 = false;

  // "10.0.0.1:8379" or "[::1]:8379".
  std::string to_string() const;
};

// The address, or "invalid socket address syntax".
std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text);

}  // namespace zududor::util
