// VerifiedTokens: JwtAuth's check of a call's bearer token, remembering the tokens it has
// verified so that a token sent again is not decoded and its HMAC not computed again.
//
// A token is remembered only once validate_token accepted it, with its claims. A remembered
// token is still refused once it has expired (JwtAuth::check_expiry against the clock given
// here): expiry is the only part of the check that changes over time for one token, as the
// secret of a checker never changes and no token is revoked. Refused tokens are not
// remembered: each is checked again in full, with the same refusal. The metadata rules of
// JwtAuth::validate_request apply before the lookup.
//
// Remembers at most `capacity` tokens; when full, the expired ones are dropped, and when none
// has expired, every one. Any number of threads use one checker at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "network/auth/jwt_auth.h"

namespace zududor::network::auth {

class VerifiedTokens {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  using Clock = std::function<std::uint64_t()>;  // seconds since the Unix epoch

  explicit VerifiedTokens(JwtAuth auth, std::size_t capacity = kDefaultCapacity, Clock now = unix_seconds_now);

  // JwtAuth::validate_request's answer.
  std::expected<Claims, grpc::Status> validate_request(const grpc_service::Metadata& metadata) const;

  std::size_t size() const;

 private:
  void remember(std::string_view token, const Claims& claims) const;

  const JwtAuth auth_;
  const std::size_t capacity_;
  const Clock now_;
  mutable std::shared_mutex mutex_;
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view token) const { return std::hash<std::string_view>{}(token); }
  };
  mutable std::unordered_map<std::string, Claims, TokenHash, std::equal_to<>> verified_;
};

}  // namespace zududor::network::auth
