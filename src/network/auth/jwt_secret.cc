/*
 * Settles which secret the gateway signs with. The warning depends on the resulting text, not on
 * whether a setting was given, and it stops nothing: the secret is returned either way.
 */
#include "network/auth/jwt_secret.h"

#include "util/logging/logging.h"

namespace zududor::network::auth {

namespace {
constexpr std::string_view kLogTarget = "zududor::network::auth";
}  // namespace

std::string jwt_secret_setting(const std::optional<std::string>& configured) {
  std::string secret = configured.value_or(std::string(kDefaultJwtSecret));
  if (secret == kDefaultJwtSecret) {
    LOG_WARN("[Gateway] tokens are signed with the built-in default secret, which anyone can read in the source: "
             "set GATEWAY_JWT_SECRET");
  }
  return secret;
}

}  // namespace zududor::network::auth
