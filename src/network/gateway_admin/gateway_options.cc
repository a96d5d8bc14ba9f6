/*
 * Turns environment variables into the gateway's settings in two steps. from_env copies text and
 * fills in defaults, so it has no error to return; listener_limits later parses the three settings
 * kept as text and stops at the first bad one. gateway_usage prints the same default constants and
 * ListenerLimits values that those two fall back on, so a changed default shows up in the help
 * text without a second edit.
 */
#include "network/gateway_admin/gateway_options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "metrics/server.h"
#include "util/env.h"
#include "util/text.h"

namespace zududor::network::gateway_admin {

namespace {

// The number a setting holds, `fallback` when unset, or the refusal naming it.
std::expected<std::uint64_t, std::string> number_setting(const char* name, const std::optional<std::string>& text,
                                                         std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  // Unset alone takes the fallback, which skips the range check. A variable set to the empty
  // string goes on to the parse and is refused.
  if (!text) return fallback;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  // from_chars accepts bare decimal digits for an unsigned type: a leading space, "+" or "-" is an
  // error.
  const auto parsed = std::from_chars(text->data(), end, value);
  // The end check refuses trailing text: "64k" parses as 64 but stops at the "k". A number too
  // large for 64 bits sets parsed.ec, so it cannot wrap into the range.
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
  // Left optional, with no default, because serve_gateway switches the token checks on by its
  // presence.
  options.jwt_secret = env::var("GATEWAY_JWT_SECRET");
  options.users = env::var("GATEWAY_USERS").value_or(kDefaultUsers);
  options.ui_dir = env::var("GATEWAY_UI_DIR").value_or(kDefaultUiDir);
  options.redis_addr = env::var("GATEWAY_REDIS_ADDR").value_or(kDefaultRedisAddr);
  // These three stay text because a malformed number needs an error to report, and this function
  // cannot return one; listener_limits does.
  options.mgmt_max_connections = env::var("GATEWAY_MGMT_MAX_CONNECTIONS");
  options.redis_max_clients = env::var("GATEWAY_REDIS_MAX_CLIENTS");
  options.redis_timeout = env::var("GATEWAY_REDIS_TIMEOUT");
  return options;
}

std::expected<ListenerLimits, std::string> GatewayOptions::listener_limits() const {
  // A connection holds a thread (REST) or a descriptor and buffers (Redis): a million is far
  // past what a machine serves, and a week of idle time past any use.
  constexpr std::uint64_t kMaxConnections = 1'000'000;
  // 604800 seconds: "604800" is accepted, "604801" refused.
  constexpr std::uint64_t kMaxTimeoutSeconds = 7 * 24 * 3600;
  const ListenerLimits defaults;
  ListenerLimits limits;
  // The minimum of 1 refuses "0", which would leave a listener that takes no connection. Unset
  // gives 64.
  auto mgmt = number_setting("GATEWAY_MGMT_MAX_CONNECTIONS", mgmt_max_connections, defaults.mgmt_max_connections, 1,
                             kMaxConnections);
  if (!mgmt) return std::unexpected(mgmt.error());
  limits.mgmt_max_connections = *mgmt;
  auto redis = number_setting("GATEWAY_REDIS_MAX_CLIENTS", redis_max_clients, defaults.redis_max_clients, 1,
                              kMaxConnections);
  if (!redis) return std::unexpected(redis.error());
  limits.redis_max_clients = *redis;
  // Here the minimum is 0, since 0 is the setting for never closing an idle connection. Unset
  // gives 300.
  auto timeout = number_setting("GATEWAY_REDIS_TIMEOUT", redis_timeout,
                                static_cast<std::uint64_t>(defaults.redis_timeout.count()), 0, kMaxTimeoutSeconds);
  if (!timeout) return std::unexpected(timeout.error());
  limits.redis_timeout = std::chrono::seconds(*timeout);
  return limits;
}

util::ProgramUsage gateway_usage() {
  // The placeholders are named, so the lines can be reordered without touching the argument list.
  std::string text = fmt::format(
      "usage: gateway\n"
      "environment:\n"
      "  GATEWAY_ADDR         gRPC listen address (default {grpc})\n"
      "  GATEWAY_MGMT_ADDR    REST management listen address (default {mgmt})\n"
      "  GATEWAY_REDIS_ADDR   Redis protocol listen address (default {redis})\n"
      "  GATEWAY_META         the catalogue members http://host:port,... (default {meta})\n"
      "  GATEWAY_USERS        users name:password:role,... (default {users})\n"
      "  GATEWAY_JWT_SECRET   token signing secret; set, gRPC calls and Redis need a token (default unset: a "
      "built-in secret)\n"
      "  GATEWAY_UI_DIR       folder of static files served on the management port (default {ui})\n"
      "  GATEWAY_MGMT_MAX_CONNECTIONS  open REST connections at most (default {mgmt_max})\n"
      "  GATEWAY_REDIS_MAX_CLIENTS     open Redis connections at most (default {redis_max})\n"
      "  GATEWAY_REDIS_TIMEOUT         seconds before an idle Redis connection is closed; 0: never (default "
      "{redis_timeout})\n",
      fmt::arg("grpc", kDefaultGrpcAddr), fmt::arg("mgmt", kDefaultMgmtAddr), fmt::arg("redis", kDefaultRedisAddr),
      fmt::arg("meta", kDefaultMetaAddr), fmt::arg("users", kDefaultUsers), fmt::arg("ui", kDefaultUiDir),
      fmt::arg("mgmt_max", ListenerLimits{}.mgmt_max_connections),
      fmt::arg("redis_max", ListenerLimits{}.redis_max_clients),
      fmt::arg("redis_timeout", ListenerLimits{}.redis_timeout.count()));
  text += util::shared_settings_usage(metrics::kDefaultMetricsAddr);
  return util::ProgramUsage{"gateway", 0, std::move(text)};
}

}  // namespace zududor::network::gateway_admin
