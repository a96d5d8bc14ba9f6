// Listening TCP sockets bound by the program itself, so that a failure to bind reports the
// system's own error text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zududor::util {

// Resolves "host:port" (a literal IP address, "[v6]:port", or a host name looked up through
// the system resolver) and returns a listening socket (SO_REUSEADDR, backlog 128) on the first
// resolved address that binds, or the error of the last attempt ("could not resolve to any
// address" when there was none).
std::expected<int, std::string> bind_tcp_listener(std::string_view address);

// The port a bound socket listens on; 0 when it cannot be read.
std::uint16_t listener_port(int fd);

}  // namespace zududor::util
