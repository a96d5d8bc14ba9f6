// MgmtState: what every management handler works with. Copies share the token checker, the
// user table, the catalogue client, the key-value routing service and the login throttle;
// nothing in it changes after start-up except through those objects' own locks.
#pragma once

#include <memory>
#include <string>

#include "network/auth/jwt_auth.h"
#include "network/auth/login_throttle.h"
#include "network/auth/user_store.h"
#include "network/gateway_service/gateway_service.h"
#include "network/metadata_client/metadata_client.h"

namespace zududor::network::gateway_admin {

struct MgmtState {
  std::shared_ptr<const auth::JwtAuth> jwt;  // signs logins, checks every guarded route
  auth::UserStore user_store;
  std::shared_ptr<metadata_client::MetadataClient> metadata;
  // A routing service of its own, without token checks: the guards have checked already.
  std::shared_ptr<gateway_service::GatewayService> gateway_service;
  std::string meta_addr;  // the catalogue address as configured, shown by admin/status
  // Bounds the password checks of logins, and locks out addresses whose logins keep failing.
  std::shared_ptr<auth::LoginThrottle> login_throttle = std::make_shared<auth::LoginThrottle>();
};

}  // namespace zududor::network::gateway_admin
