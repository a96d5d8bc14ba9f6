#include "network/gateway_admin/gateway_options.h"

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

}  // namespace zududor::network::gateway_admin
