// GatewayOptions: the gateway's settings, read once at start-up from seven environment
// variables. The program takes no arguments (any stops it with its usage) and no configuration file.
#pragma once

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

struct GatewayOptions {
  std::string grpc_addr;                  // GATEWAY_ADDR: gRPC listen address (numeric socket address)
  std::string meta_addr;                  // GATEWAY_META: the catalogue members, comma-separated
  std::string mgmt_addr;                  // GATEWAY_MGMT_ADDR: REST listen address (numeric socket address)
  std::optional<std::string> jwt_secret;  // GATEWAY_JWT_SECRET: present switches on gRPC token checks
  std::string users;                      // GATEWAY_USERS: "name:password:role,..."
  std::string ui_dir;                     // GATEWAY_UI_DIR: the static web UI
  std::string redis_addr;                 // GATEWAY_REDIS_ADDR: Redis listen address (may name a host)

  // Each variable's value verbatim when it is set and valid UTF-8 (the empty value counts as
  // set), else its default. Never fails; the addresses are checked at start-up.
  static GatewayOptions from_env();
};

// `gateway` takes no arguments; its usage names the settings above with their defaults.
util::ProgramUsage gateway_usage();

}  // namespace zududor::network::gateway_admin
