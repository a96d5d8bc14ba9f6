// Listening TCP sockets bound by the program itself, so that a failure to bind reports the
// system's own error text, and the accept loop every such listener runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zududor::util {

// Resolves "host:port" (a literal IP address, "[v6]:port", or a host name looked up through
// the system resolver) and returns a listening socket (SO_REUSEADDR, `backlog`) on the first
// resolved address that binds, or the error of the last attempt ("could not resolve to any
// address" when there was none).
std::expected<int, std::string> bind_tcp_listener(std::string_view address, int backlog = 128);

// The port a bound socket listens on; 0 when it cannot be read.
std::uint16_t listener_port(int fd);

// Accepts connections on the listening socket `fd` and hands each new socket (non-blocking,
// close-on-exec) to `admit`, until `stopping()` holds or the socket fails for good (its error
// text). A failure that says nothing about the listening socket itself (the process or the
// system short of descriptors or memory, a peer that gave up before it was accepted) pauses
// the loop for 50 ms, and it accepts again: the first failure of a run is logged as
// "{what} accept error: {error}; accepting again". To stop the loop, make `stopping()` hold,
// then shut `fd` down, which fails a blocked accept at once; close `fd` only once the loop
// has returned, so that its number is not reused while the loop may still use it.
std::expected<void, std::string> accept_connections(int fd, std::string_view what,
                                                    const std::function<bool()>& stopping,
                                                    const std::function<void(int)>& admit);

}  // namespace zududor::util
