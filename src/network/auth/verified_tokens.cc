/*
 * Answers from a map of accepted tokens where it can and hands the rest to the JWT checker. The
 * lookup and its expiry test run under the shared lock, the full check under no lock, and only an
 * accepted token takes the exclusive lock to be stored.
 */
#include "network/auth/verified_tokens.h"

#include <mutex>

namespace zududor::network::auth {

VerifiedTokens::VerifiedTokens(JwtAuth auth, std::size_t capacity, Clock now)
    : auth_(std::move(auth)), capacity_(capacity), now_(std::move(now)) {}

std::expected<Claims, grpc::Status> VerifiedTokens::validate_request(const grpc_service::Metadata& metadata) const {
  auto token = JwtAuth::bearer_token(metadata);
  if (!token) return std::unexpected(std::move(token).error());
  {
    std::shared_lock lock(mutex_);
    if (const auto it = verified_.find(*token); it != verified_.end()) {
      if (auto fresh = JwtAuth::check_expiry(it->second, now_()); !fresh) return std::unexpected(fresh.error());
      return it->second;
    }
  }
  auto claims = auth_.validate_token(*token);
  if (claims) remember(*token, *claims);
  return claims;
}

void VerifiedTokens::remember(std::string_view token, const Claims& claims) const {
  // With no capacity, the code below would clear an empty map and still store one token.
  if (capacity_ == 0) return;
  std::unique_lock lock(mutex_);
  if (verified_.size() >= capacity_) {
    const std::uint64_t now = now_();
    std::erase_if(verified_, [now](const auto& entry) { return !JwtAuth::check_expiry(entry.second, now); });
    if (verified_.size() >= capacity_) verified_.clear();
  }
  // Two threads may check the same new token at once; the second emplace finds the key present and
  // changes nothing.
  verified_.emplace(std::string(token), claims);
}

std::size_t VerifiedTokens::size() const {
  std::shared_lock lock(mutex_);
  return verified_.size();
}

}  // namespace zududor::network::auth
