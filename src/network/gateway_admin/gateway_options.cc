#include "network/gateway_admin/gateway_options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "util/env.h"
#include "util/text.h"

namespace zududor::network::gateway_admin {

namespace {

// The number a setting holds, `fallback` when unset, or the refusal naming it.
std::expected<std::uint64_t, std::string> number_setting(const char* name, const std::optional<std::string>& text,
                                                         std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  if (!text) return fallback;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto parsed = std::from_chars(text->data(), end, value);
  if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end || value < min || value > max) {
    return std::unexpected(
        fmt::format("invalid {}: {} is not a decimal number from {} to {}", name, text::debug_str(*text), min, max));
  }
  return value;
}

}  // namespace

GatewayOptions GatewayOptions::from_env() {
  GatewayOptions options;
  options.grpc_addr = env::var("GATEWAY_ADDR").value_or(kDefaultGrpcAddr);
  options.meta_addr = env::var("GATEWAY_META").value_or(kDefaultMetaAddr);
  options.mgmt_addr = env::var("GATEWAY_MGMT_ADDR").value_or(kDefaultMgmtAddr);
  options.jwt_secret = env::var("GATEWAY_JWT_SECRET");
  options.users = env::var("GATEWAY_USERS").value_or(kDefaultUsers);
  options.ui_dir = env::var("GATEWAY_UI_DIR").value_or(kDefaultUiDir);
  options.redis_addr = env::var("GATEWAY_REDIS_ADDR").value_or(kDefaultRedisAddr);
  options.mgmt_max_connections = env::var("GATEWAY_MGMT_MAX_CONNECTIONS");
  options.redis_max_clients = env::var("GATEWAY_REDIS_MAX_CLIENTS");
  options.redis_timeout = env::var("GATEWAY_REDIS_TIMEOUT");
  return options;
}

std::expected<ListenerLimits, std::string> GatewayOptions::listener_limits() const {
  // A connection holds a thread (REST) or a descriptor and buffers (Redis): a million is far
  // past what a machine serves, and a week of idle time past any use.
  constexpr std::uint64_t kMaxConnections = 1'000'000;
  constexpr std::uint64_t kMaxTimeoutSeconds = 7 * 24 * 3600;
  const ListenerLimits defaults;
  ListenerLimits limits;
  auto mgmt = number_setting("GATEWAY_MGMT_MAX_CONNECTIONS", mgmt_max_connections, defaults.mgmt_max_connections, 1,
                             kMaxConnections);
  if (!mgmt) return std::unexpected(mgmt.error());
  limits.mgmt_max_connections = *mgmt;
  auto redis = number_setting("GATEWAY_REDIS_MAX_CLIENTS", redis_max_clients, defaults.redis_max_clients, 1,
                              kMaxConnections);
  if (!redis) return std::unexpected(redis.error());
  limits.redis_max_clients = *redis;
  auto timeout = number_setting("GATEWAY_REDIS_TIMEOUT", redis_timeout,
                                static_cast<std::uint64_t>(defaults.redis_timeout.count()), 0, kMaxTimeoutSeconds);
  if (!timeout) return std::unexpected(timeout.error());
  limits.redis_timeout = std::chrono::seconds(*timeout);
  return limits;
}

}  // namespace zududor::network::gateway_admin
