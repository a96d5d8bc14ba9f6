// The signing secret of the gateway's tokens when none is configured.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zududor::network::auth {

// The same in every run and known to anyone who has read this code: tokens signed with it
// protect nothing. Deployments set their own secret.
inline constexpr std::string_view kDefaultJwtSecret = "zz-unsafe-fallback-jwt-key-";

// The configured secret, or kDefaultJwtSecret when none is. Logs a warning (target
// zududor::network::auth) whenever the secret in use is the default one, configured
// explicitly or not, so that a gateway never runs on it unnoticed.
std::string jwt_secret_setting(const std::optional<std::string>& configured);

}  // namespace zududor::network::auth
