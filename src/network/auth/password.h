// Password hashes of the gateway's users: PBKDF2-HMAC-SHA-256 (OpenSSL) over a random 16-byte
// salt of each hash, kPasswordIterations rounds, 32-byte result. Stored as
//   "pbkdf2-sha256$<iterations>$<salt, 32 hex digits>$<hash, 64 hex digits>"
// so that the work factor can grow without invalidating stored hashes. A salt per hash means
// two users with the same password have different hashes, and a slow hash makes guessing a
// password from a leaked hash costly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zududor::network::auth {

// OWASP's recommendation for PBKDF2-HMAC-SHA-256.
inline constexpr std::uint32_t kPasswordIterations = 600000;

std::string hash_password(std::string_view password, std::uint32_t iterations = kPasswordIterations);

// True when `password` hashes to `stored` under the salt and rounds recorded there; the hashes
// are compared in constant time. A stored text that is not in the format above matches nothing.
bool verify_password_hash(std::string_view password, std::string_view stored);

}  // namespace zududor::network::auth
