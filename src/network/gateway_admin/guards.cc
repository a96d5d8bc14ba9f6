/*
 * Checks a management request's bearer token and turns each refusal into an HTTP status and
 * message. require_admin builds on require_user, so a bad token answers 401 before the role is
 * looked at.
 */
#include "network/gateway_admin/guards.h"

#include <algorithm>
#include <string_view>

namespace zududor::network::gateway_admin {

namespace {
constexpr std::string_view kBearer = "Bearer ";
}  // namespace

std::expected<auth::Claims, HttpError> require_user(const auth::JwtAuth& jwt, const httplib::Headers& headers) {
  // httplib::Headers compares names without regard to case, so "Authorization" is found too.
  auto found = headers.find("authorization");
  const auto visible = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); };
  if (found == headers.end() || !std::all_of(found->second.begin(), found->second.end(), visible)) {
    return std::unexpected(HttpError{401, "missing Authorization header"});
  }
  const std::string_view value = found->second;
  if (!value.starts_with(kBearer)) return std::unexpected(HttpError{401, "use 'Bearer <token>'"});
  // kBearer includes its space, so the token starts at byte 7; a second space would become part of
  // the token.
  auto claims = jwt.validate_token(value.substr(kBearer.size()));
  if (!claims) return std::unexpected(HttpError{401, claims.error().error_message()});
  return std::move(*claims);
}

std::expected<void, HttpError> require_admin(const auth::JwtAuth& jwt, const httplib::Headers& headers) {
  auto claims = require_user(jwt, headers);
  if (!claims) return std::unexpected(std::move(claims).error());
  if (!claims->is_admin()) return std::unexpected(HttpError{403, "admin role required"});
  return {};
}

}  // namespace zududor::network::gateway_admin
