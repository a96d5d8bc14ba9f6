// GatewayOptions: the gateway's settings, read once at start-up from environment variables.
// The program takes no arguments (any stops it with its usage) and no configuration file.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "util/program_args.h"

namespace zududor::network::gateway_admin {

inline constexpr const char* kDefaultGrpcAddr = "0.0.0.0:9379";
inline constexpr const char* kDefaultMetaAddr = "http://127.0.0.1:8379";
inline constexpr const char* kDefaultMgmtAddr = "0.0.0.0:9380";
// One administrator, "admin" with password "vorpk". Start-up warns while it can log in.
inline constexpr const char* kDefaultUsers = "admin:vorpk:admin";
inline constexpr const char* kDefaultUiDir = "ui/dist";
inline constexpr const char* kDefaultRedisAddr = "0.0.0.0:6379";

// Bounds of the REST and Redis listeners, so that no client, logged in or not, can make the
// gateway hold more than these.
struct ListenerLimits {
  std::size_t mgmt_max_connections = 64;  // GATEWAY_MGMT_MAX_CONNECTIONS
  std::size_t redis_max_clients = 4096;   // GATEWAY_REDIS_MAX_CLIENTS
  // GATEWAY_REDIS_TIMEOUT, in seconds: a Redis connection idle this long is closed; 0: never.
  std::chrono::seconds redis_timeout{300};
};

struct GatewayOptions {
  std::string grpc_addr;                  // GATEWAY_ADDR: gRPC listen address (numeric socket address)
  std::string meta_addr;                  // GATEWAY_META: the catalogue members, comma-separated
  std::string mgmt_addr;                  // GATEWAY_MGMT_ADDR: REST listen address (numeric socket address)
  std::optional<std::string> jwt_secret;  // GATEWAY_JWT_SECRET: present switches on gRPC token checks
  std::string users;                      // GATEWAY_USERS: "name:password:role,..."
  std::string ui_dir;                     // GATEWAY_UI_DIR: the static web UI
  std::string redis_addr;                 // GATEWAY_REDIS_ADDR: Redis listen address (may name a host)
  // GATEWAY_MGMT_MAX_CONNECTIONS, GATEWAY_REDIS_MAX_CLIENTS, GATEWAY_REDIS_TIMEOUT as written;
  // unset: the defaults of ListenerLimits. Checked at start-up by listener_limits().
  std::optional<std::string> mgmt_max_connections;
  std::optional<std::string> redis_max_clients;
  std::optional<std::string> redis_timeout;

  // Each variable's value verbatim when it is set and valid UTF-8 (the empty value counts as
  // set), else its default. Never fails; the addresses and limits are checked at start-up.
  static GatewayOptions from_env();

  // The listener limits the settings give, or the refusal of the first malformed one:
  // "invalid {name}: {value} is not a decimal number from {min} to {max}".
  std::expected<ListenerLimits, std::string> listener_limits() const;
};

// `gateway` takes no arguments; its usage names the settings above with their defaults.
util::ProgramUsage gateway_usage();

}  // namespace zududor::network::gateway_admin
