// JwtAuth: the gateway's bearer tokens. Tokens are JSON Web Tokens signed with HMAC-SHA-256
// (HS256) under one shared secret; signing and signature checks are done by libjwt, the
// other checks here, so that every refusal names its reason:
//   UNAUTHENTICATED "invalid JWT: {reason}", reason one of "InvalidToken" (fewer than two
//   "."), "Base64 error: {}" / "JSON error: {}" (a header or payload that does not decode),
//   "InvalidAlgorithm" (a header "alg" other than "HS256"), "InvalidSignature",
//   "ExpiredSignature" (exp more than 60 s in the past) and "InvalidAudience" (an "aud"
//   member: no audience is configured).
// The checks run in that order: split, header, algorithm, signature, payload, expiry,
// audience. One gap in the order: when the signature does not verify and the payload does
// not decode either, the payload's reason is given (libjwt refuses both alike).
//
// An empty secret cannot sign (create_token fails) and verifies nothing: every token is
// refused with "InvalidSignature". An HMAC key that anyone can guess is no key.
//
// Immutable once built; any number of threads use one checker at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "network/grpc_service/rpc_common.h"

namespace zududor::network::auth {

// The payload of a token. Read from a JSON object in which each of the four members appears
// exactly once with its type (strings, and integers from 0 to 2^64 - 1); other members are
// ignored.
struct Claims {
  std::string sub;   // user name
  std::string role;  // "admin" marks an administrator
  std::uint64_t exp = 0;  // expiry, seconds since the Unix epoch
  std::uint64_t iat = 0;  // issue time, seconds since the Unix epoch

  // role is exactly "admin".
  bool is_admin() const { return role == "admin"; }
  friend bool operator==(const Claims&, const Claims&) = default;
};

class JwtAuth {
 public:
  static constexpr std::uint64_t kTokenLifetimeSeconds = 86400;
  // A token stays usable until this long after its exp.
  static constexpr std::uint64_t kExpiryLeewaySeconds = 60;

  explicit JwtAuth(std::string secret) : secret_(std::move(secret)) {}

  // A token for `username` with `role`, issued now and expiring kTokenLifetimeSeconds later,
  // or the signing error ("JWT signing failed: {}"). libjwt writes the header as
  // {"alg":"HS256","typ":"JWT"} and the claims with their names in alphabetical order.
  std::expected<std::string, std::string> create_token(std::string_view username, std::string_view role) const;

  std::expected<Claims, grpc::Status> validate_token(std::string_view token) const;

  // The bearer token of an incoming call: the first "authorization" entry of `metadata` must
  // exist ("missing Authorization header"), hold only bytes 0x20-0x7E and tab
  // ("Authorization header is not valid ASCII") and begin with "Bearer " ("Authorization must
  // use 'Bearer <token>' scheme"); the rest, untrimmed, goes to validate_token. Every refusal
  // is UNAUTHENTICATED.
  std::expected<Claims, grpc::Status> validate_request(const grpc_service::Metadata& metadata) const;

  // The bearer token of validate_request's checks, refused as it refuses it.
  static std::expected<std::string_view, grpc::Status> bearer_token(const grpc_service::Metadata& metadata);

  // validate_token's expiry check of claims already verified: UNAUTHENTICATED
  // "invalid JWT: ExpiredSignature" once their exp is more than the leeway before `now`.
  static std::expected<void, grpc::Status> check_expiry(const Claims& claims, std::uint64_t now);

 private:
  std::string secret_;
};

// Seconds since the Unix epoch; ends the process ("system clock before Unix epoch") when the
// clock reads earlier.
std::uint64_t unix_seconds_now();

}  // namespace zududor::network::auth
