// The bearer-token guards of the management API. Handlers call one of them first, with the
// request's headers; a refusal is the handler's reply as it stands.
//   401 "missing Authorization header"  no "authorization" header, or its first value holds a
//                                       byte outside tab and 0x20-0x7E
//   401 "use 'Bearer <token>'"          the value does not begin with "Bearer " (exact case)
//   401 "invalid JWT: {reason}"         JwtAuth::validate_token refused the rest, untrimmed
//   403 "admin role required"           require_admin: a valid token whose role is not "admin"
// Neither guard looks at the user table: a token stays good until it expires.
#pragma once

#include <httplib.h>

#include <expected>

#include "network/auth/jwt_auth.h"
#include "network/gateway_admin/http_reply.h"

namespace zududor::network::gateway_admin {

std::expected<auth::Claims, HttpError> require_user(const auth::JwtAuth& jwt, const httplib::Headers& headers);
std::expected<void, HttpError> require_admin(const auth::JwtAuth& jwt, const httplib::Headers& headers);

}  // namespace zududor::network::gateway_admin
