// ServerLimits: what a server built by configured_server lets its peers make it hold, and the
// settings that change it in every program (read once at start-up, after the open-file limit
// is raised; a malformed value stops the program with "invalid {setting}: ..."):
//
// - ZUDUDOR_GRPC_MAX_CONNECTIONS: connections one gRPC listener holds at once (default
//   10000, but at most a quarter of the open-file limit, so that a program keeps descriptors
//   for its files and its other listeners). A connection past it is closed as soon as it is
//   accepted, before any HTTP/2: a gRPC client sees UNAVAILABLE.
// - ZUDUDOR_GRPC_IDLE_TIMEOUT: seconds a connection may go without a call in progress before
//   the server closes it (default 600; 0 never). The system's own clients close theirs
//   after 300 s (endpoint.h), long-lived streams and Raft traffic never go idle.
// - ZUDUDOR_GRPC_MAX_REQUEST_BYTES: the largest request message of the services that set no
//   limit of their own (the data plane, the agent-state service), default 80 MiB: a 64 MiB
//   request with room for its fields. Services with a limit of their own (Raft, catalogue)
//   keep it. A longer message is refused with OUT_OF_RANGE before it is decoded.
// - ZUDUDOR_GRPC_BUFFER_BYTES: the bytes the server's transport may hold for request
//   messages still arriving or in calls, over all its connections (default 256 MiB; at
//   least 64 MiB, what one Raft request may take, and at least the request limit). gRPC 1.51
//   holds a whole message before any size check; past this budget it resets streams (the
//   client sees RESOURCE_EXHAUSTED "Received RST_STREAM with error code 11") instead of
//   growing. The requests that calls hold once decoded have a budget of the same size of
//   their own (decode_budget.h): a message of many small fields takes tens of times its
//   length in memory. A request it has no room for is refused with RESOURCE_EXHAUSTED before
//   it is decoded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace zududor::network::grpc_service {

inline constexpr std::size_t kMaxConnectionsCeiling = 10'000;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{600};
inline constexpr std::uint64_t kDefaultMaxRequestBytes = 80ull << 20;
inline constexpr std::uint64_t kDefaultReceiveBufferBytes = 256ull << 20;
// Calls one connection may have open at once (HTTP/2's concurrent streams), and calls one call
// stream may carry at once (call_stream_server.h).
inline constexpr int kMaxCallsPerConnection = 1024;
// What the gateway adds to a request it forwards (the shard, its epoch): a storage node
// accepts this much more than the gateway, so every request the gateway takes in fits.
inline constexpr std::uint64_t kForwardingMarginBytes = 1ull << 20;

struct ServerLimits {
  std::size_t max_connections = kMaxConnectionsCeiling;
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;  // zero: never closed for idleness
  std::uint64_t max_request_bytes = kDefaultMaxRequestBytes;
  std::uint64_t receive_buffer_bytes = kDefaultReceiveBufferBytes;
  std::uint64_t decoded_request_bytes = kDefaultReceiveBufferBytes;

  // These limits for a server that takes requests the gateway forwards.
  ServerLimits behind_gateway() const;

  // The limits the environment sets, over the defaults for the open-file limit in force.
  static std::expected<ServerLimits, std::string> from_env();
};

// The usage lines of the settings above, for the programs' usage texts.
std::string server_limits_usage();

}  // namespace zududor::network::grpc_service
