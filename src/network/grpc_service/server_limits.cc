/*
 * Builds a server's limits from four environment settings, each read with a default and a range,
 * and words the usage text for them. Reading stops at the first setting refused and hands back its
 * error, so a caller gets a complete set or a message, not a half-filled one. The buffer is
 * checked against the request limit last, once both are known. Limits for a server behind the
 * gateway are derived afterwards from a finished set.
 */
#include "network/grpc_service/server_limits.h"

#include <fmt/format.h>

#include <algorithm>

#include "raft/limits.h"
#include "util/env.h"
#include "util/file_limit.h"

namespace zududor::network::grpc_service {

namespace {

// A million connections is far past what a machine serves, a week of idle time past any use.
constexpr std::uint64_t kMaxConnectionsSetting = 1'000'000;
constexpr std::uint64_t kMaxIdleSeconds = 7 * 24 * 3600;
constexpr std::uint64_t kMinRequestBytes = 1ull << 20;
// The length prefix of a gRPC message has four bytes.
constexpr std::uint64_t kMaxRequestBytes = UINT32_MAX;
// One Raft request of the largest size must fit in the buffer, however small the request limit of
// the other services is set.
constexpr std::uint64_t kMinReceiveBufferBytes = raft::kMaxRaftRequestBytes;
constexpr std::uint64_t kMaxReceiveBufferBytes = 1ull << 50;

}  // namespace

// All three byte limits grow by the same margin, so a buffer that held the largest request still
// does: the defaults of 80 and 256 MiB become 81 and 257 MiB. Each application adds the margin
// again, so apply it once.
ServerLimits ServerLimits::behind_gateway() const {
  ServerLimits limits = *this;
  limits.max_request_bytes += kForwardingMarginBytes;
  limits.receive_buffer_bytes += kForwardingMarginBytes;
  limits.decoded_request_bytes += kForwardingMarginBytes;
  return limits;
}

std::expected<ServerLimits, std::string> ServerLimits::from_env() {
  ServerLimits limits;
  // A limit of 1024 open files gives 256 connections, 100000 gives the ceiling of 10000, and 3
  // gives 1 instead of 0. Only the default is capped this way; an explicit setting may go higher.
  const std::uint64_t default_cap = std::clamp<std::uint64_t>(util::open_file_limit() / 4, 1, kMaxConnectionsCeiling);
  auto connections = env::number_setting("ZUDUDOR_GRPC_MAX_CONNECTIONS", env::var("ZUDUDOR_GRPC_MAX_CONNECTIONS"),
                                         default_cap, 1, kMaxConnectionsSetting);
  if (!connections) return std::unexpected(connections.error());
  limits.max_connections = static_cast<std::size_t>(*connections);
  auto idle = env::number_setting("ZUDUDOR_GRPC_IDLE_TIMEOUT", env::var("ZUDUDOR_GRPC_IDLE_TIMEOUT"),
                                  static_cast<std::uint64_t>(kDefaultIdleTimeout.count()), 0, kMaxIdleSeconds);
  if (!idle) return std::unexpected(idle.error());
  limits.idle_timeout = std::chrono::seconds(*idle);
  auto request = env::number_setting("ZUDUDOR_GRPC_MAX_REQUEST_BYTES", env::var("ZUDUDOR_GRPC_MAX_REQUEST_BYTES"),
                                     kDefaultMaxRequestBytes, kMinRequestBytes, kMaxRequestBytes);
  if (!request) return std::unexpected(request.error());
  limits.max_request_bytes = *request;
  auto buffer = env::number_setting("ZUDUDOR_GRPC_BUFFER_BYTES", env::var("ZUDUDOR_GRPC_BUFFER_BYTES"),
                                    kDefaultReceiveBufferBytes, kMinReceiveBufferBytes, kMaxReceiveBufferBytes);
  if (!buffer) return std::unexpected(buffer.error());
  limits.receive_buffer_bytes = *buffer;
  // The one setting fills two separate budgets, so the default allows 256 MiB for each.
  limits.decoded_request_bytes = *buffer;
  // The ranges alone don't ensure this: a buffer of 64 MiB is within its range but fails against
  // the default request limit of 80 MiB.
  if (limits.receive_buffer_bytes < limits.max_request_bytes) {
    return std::unexpected(fmt::format(
        "invalid ZUDUDOR_GRPC_BUFFER_BYTES: {} is less than ZUDUDOR_GRPC_MAX_REQUEST_BYTES ({})",
        limits.receive_buffer_bytes, limits.max_request_bytes));
  }
  return limits;
}

std::string server_limits_usage() {
  return fmt::format(
      "  ZUDUDOR_GRPC_MAX_CONNECTIONS    open connections per gRPC listener at most (default {connections}, at "
      "most a quarter of the open-file limit)\n"
      "  ZUDUDOR_GRPC_IDLE_TIMEOUT       seconds before a gRPC connection without calls is closed; 0: never "
      "(default {idle})\n"
      "  ZUDUDOR_GRPC_MAX_REQUEST_BYTES  largest request of the data-plane and agent-state services (default "
      "{request})\n"
      "  ZUDUDOR_GRPC_BUFFER_BYTES       bytes a gRPC server holds for requests being received, and again for "
      "requests decoded (default {buffer})\n",
      fmt::arg("connections", kMaxConnectionsCeiling), fmt::arg("idle", kDefaultIdleTimeout.count()),
      fmt::arg("request", kDefaultMaxRequestBytes), fmt::arg("buffer", kDefaultReceiveBufferBytes));
}

}  // namespace zududor::network::grpc_service
