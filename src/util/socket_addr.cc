/*
 * Parses an address with a port into a SocketAddr and prints it back. The last colon splits host
 * from port, and brackets alone choose IPv6. The host goes to binary form and back to text, so
 * "[0:0:0:0:0:0:0:1]:80" gets the ip "::1".
 */
#include "util/socket_addr.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace zududor::util {

std::string SocketAddr::to_string() const { return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port); }

std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string("invalid socket address syntax")); };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  SocketAddr addr;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), addr.port);
  // A port of 65536 fails as out of range for 16 bits, and "80x" fails because parsing stops
  // before the end.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) return invalid();
  addr.v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (addr.v6) host = host.substr(1, host.size() - 2);
  const std::string host_text(host);
  unsigned char binary[sizeof(in6_addr)];
  // An unbracketed "::1:80" leaves the host "::1", which is tried as IPv4 and refused.
  if (inet_pton(addr.v6 ? AF_INET6 : AF_INET, host_text.c_str(), binary) != 1) return invalid();
  char canonical[INET6_ADDRSTRLEN];
  if (inet_ntop(addr.v6 ? AF_INET6 : AF_INET, binary, canonical, sizeof(canonical)) == nullptr) return invalid();
  addr.ip = canonical;
  return addr;
}

}  // namespace zududor::util
