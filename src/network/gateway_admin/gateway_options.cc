#include "network/gateway_admin/gateway_options.h"

#include <fmt/format.h>

#include "metrics/server.h"
#include "util/env.h"

namespace zududor::network::gateway_admin {

GatewayOptions GatewayOptions::from_env() {
  GatewayOptions options;
  options.grpc_addr = env::var("GATEWAY_ADDR").value_or(kDefaultGrpcAddr);
  options.meta_addr = env::var("GATEWAY_META").value_or(kDefaultMetaAddr);
  options.mgmt_addr = env::var("GATEWAY_MGMT_ADDR").value_or(kDefaultMgmtAddr);
  options.jwt_secret = env::var("GATEWAY_JWT_SECRET");
  options.users = env::var("GATEWAY_USERS").value_or(kDefaultUsers);
  options.ui_dir = env::var("GATEWAY_UI_DIR").value_or(kDefaultUiDir);
  options.redis_addr = env::var("GATEWAY_REDIS_ADDR").value_or(kDefaultRedisAddr);
  return options;
}

util::ProgramUsage gateway_usage() {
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
      "  GATEWAY_UI_DIR       folder of static files served on the management port (default {ui})\n",
      fmt::arg("grpc", kDefaultGrpcAddr), fmt::arg("mgmt", kDefaultMgmtAddr), fmt::arg("redis", kDefaultRedisAddr),
      fmt::arg("meta", kDefaultMetaAddr), fmt::arg("users", kDefaultUsers), fmt::arg("ui", kDefaultUiDir));
  text += util::shared_settings_usage(metrics::kDefaultMetricsAddr);
  return util::ProgramUsage{"gateway", 0, std::move(text)};
}

}  // namespace zududor::network::gateway_admin
