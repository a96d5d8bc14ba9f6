/*
 * Issues HS256 tokens and turns an incoming call's authorization entry back into claims. A call
 * goes from the metadata to the bearer text, which is split, decoded and read here, while libjwt
 * is asked only whether the signature holds. The claims are handed out only after signature,
 * expiry and audience have passed. Helpers report plain-text reasons, and the validating methods
 * wrap them into UNAUTHENTICATED statuses. The only state is the secret, which signing and
 * checking share, so a token verifies only under the secret that signed it.
 */
#include "network/auth/jwt_auth.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <jwt.h>

#include "network/auth/base64url.h"
#include "util/json/read.h"

namespace zududor::network::auth {

namespace {

struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

// Returns the unexpected alone, not a full result, so the same helper serves methods whose success
// type is Claims and those that return void.
std::unexpected<grpc::Status> refuse(std::string_view reason) {
  return std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, fmt::format("invalid JWT: {}", reason)));
}
std::unexpected<grpc::Status> unauthenticated(std::string message) {
  return std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(message)));
}

// The JSON text of one token part, or the reason it is not one.
std::expected<std::string, std::string> decode_part(std::string_view part) {
  auto bytes = base64url_decode(part);
  if (!bytes) return std::unexpected(fmt::format("Base64 error: {}", bytes.error()));
  return bytes;
}

// The header's "alg", or the reason the header is not a JSON header.
std::expected<std::string, std::string> read_algorithm(std::string_view header_json) {
  // "alg" is required; "typ" is read as optional text and its value is then ignored.
  std::string alg;
  std::optional<std::string> typ;
  auto read = json::read_document(header_json, [&](json::Deserializer& d) {
    return json::read_struct(d, "struct Header", json::optional_field("typ", typ), json::field("alg", alg));
  });
  if (!read) return std::unexpected(fmt::format("JSON error: {}", read.error().to_string()));
  return alg;
}

// Keeps the audience flag beside the claims, so that callers of validate_token receive Claims
// without it.
struct Payload {
  Claims claims;
  bool has_audience = false;
};

std::expected<Payload, std::string> read_payload(std::string_view payload_json) {
  Payload payload;
  Claims& c = payload.claims;
  auto read = json::read_document(payload_json, [&](json::Deserializer& d) {
    return json::read_struct(d, "struct Claims", json::field("sub", c.sub), json::field("role", c.role),
                             json::field("exp", c.exp), json::field("iat", c.iat),
                             json::defaulted_field("aud", [&](json::Deserializer& value) -> json::Status {
                               // Only the presence of "aud" counts: its value is skipped, so a
                               // string and an array are treated alike.
                               payload.has_audience = true;
                               return value.skip_value();
                             }));
  });
  if (!read) return std::unexpected(fmt::format("JSON error: {}", read.error().to_string()));
  return payload;
}

// True when libjwt accepts the HS256 signature of `token` under `secret`.
bool signature_verifies(const std::string& token, const std::string& secret) {
  // libjwt skips the signature check when it gets no key, so an empty secret verifies nothing.
  if (secret.empty()) return false;
  jwt_t* raw = nullptr;
  // The length is passed along with the pointer, so a secret may contain zero bytes; the token
  // itself is read as a C string.
  const int rc = jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                            static_cast<int>(secret.size()));
  // Ownership is taken before rc is looked at, so whatever libjwt handed back is freed on every
  // path; a null pointer is left alone.
  JwtPtr decoded(raw);
  // libjwt picks the algorithm from the token's own header, so success alone does not prove HS256.
  return rc == 0 && decoded != nullptr && jwt_get_alg(decoded.get()) == JWT_ALG_HS256;
}

}  // namespace

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Without this stop, a negative count would turn into a huge unsigned time and make tokens look
  // long expired.
  if (since_epoch.count() < 0) {
    std::fputs("system clock before Unix epoch\n", stderr);
    std::abort();
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::expected<std::string, std::string> JwtAuth::create_token(std::string_view username, std::string_view role) const {
  const std::uint64_t now = unix_seconds_now();
  jwt_t* raw = nullptr;
  if (const int rc = jwt_new(&raw); rc != 0) return std::unexpected(fmt::format("JWT signing failed: {}", std::strerror(rc)));
  JwtPtr jwt(raw);
  // libjwt wants zero-terminated strings, which a string_view does not promise, hence the two
  // copies.
  const std::string sub(username);
  const std::string role_text(role);
  int rc = jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret_.data()),
                       static_cast<int>(secret_.size()));
  // Each step runs only if the ones before it succeeded, so rc keeps the first error for the
  // message below.
  if (rc == 0) rc = jwt_add_grant(jwt.get(), "sub", sub.c_str());
  if (rc == 0) rc = jwt_add_grant(jwt.get(), "role", role_text.c_str());
  // Both times come from the single clock reading above. With now = 1000000, exp is 1086400 and
  // validation accepts the token up to and including 1086460.
  if (rc == 0) rc = jwt_add_grant_int(jwt.get(), "exp", static_cast<long>(now + kTokenLifetimeSeconds));
  if (rc == 0) rc = jwt_add_grant_int(jwt.get(), "iat", static_cast<long>(now));
  if (rc != 0) return std::unexpected(fmt::format("JWT signing failed: {}", std::strerror(rc)));
  char* encoded = jwt_encode_str(jwt.get());
  if (encoded == nullptr) return std::unexpected(fmt::format("JWT signing failed: {}", std::strerror(errno)));
  std::string token(encoded);
  // The encoded text is a separate allocation that JwtPtr does not cover, so it is released by
  // hand once copied.
  std::free(encoded);
  return token;
}

std::expected<Claims, grpc::Status> JwtAuth::validate_token(std::string_view token) const {
  // 1. header "." payload "." signature, cut at the last two dots.
  const std::size_t signature_dot = token.rfind('.');
  // Cutting from the right leaves surplus dots in the header: "a.b.c.d" gives the header "a.b",
  // which then fails as Base64 because "." is outside the alphabet.
  if (signature_dot == std::string_view::npos) return refuse("InvalidToken");
  const std::string_view message = token.substr(0, signature_dot);
  const std::size_t payload_dot = message.rfind('.');
  if (payload_dot == std::string_view::npos) return refuse("InvalidToken");
  const std::string_view header_part = message.substr(0, payload_dot);
  const std::string_view payload_part = message.substr(payload_dot + 1);

  // 2. and 3. The header, and its algorithm.
  auto header = decode_part(header_part);
  if (!header) return refuse(header.error());
  auto alg = read_algorithm(*header);
  if (!alg) return refuse(alg.error());
  if (*alg != "HS256") return refuse("InvalidAlgorithm");

  // 4. and 5. The signature, then the payload.
  auto payload_json = decode_part(payload_part);
  // The payload is read before the signature is checked, but until then its result serves only to
  // choose the refusal reason; no claim is acted on.
  std::expected<Payload, std::string> payload =
      payload_json ? read_payload(*payload_json) : std::unexpected(payload_json.error());
  if (!signature_verifies(std::string(token), secret_)) {
    return refuse(payload ? std::string("InvalidSignature") : payload.error());
  }
  if (!payload) return refuse(payload.error());

  // 6. Expiry, with its leeway.
  if (auto fresh = check_expiry(payload->claims, unix_seconds_now()); !fresh) return std::unexpected(fresh.error());
  // 7. No audience is configured, so a token that names one is not for us.
  if (payload->has_audience) return refuse("InvalidAudience");
  return std::move(payload->claims);
}

std::expected<void, grpc::Status> JwtAuth::check_expiry(const Claims& claims, std::uint64_t now) {
  // The first test keeps the unsigned subtraction from wrapping when now is below 60. With now =
  // 1000, exp 940 still passes and 939 is refused.
  if (now >= kExpiryLeewaySeconds && claims.exp < now - kExpiryLeewaySeconds) return refuse("ExpiredSignature");
  return {};
}

std::expected<Claims, grpc::Status> JwtAuth::validate_request(const grpc_service::Metadata& metadata) const {
  auto token = bearer_token(metadata);
  if (!token) return std::unexpected(std::move(token).error());
  return validate_token(*token);
}

std::expected<std::string_view, grpc::Status> JwtAuth::bearer_token(const grpc_service::Metadata& metadata) {
  // The first entry of that name: a multimap keeps equal keys in insertion order.
  const auto entry = metadata.lower_bound("authorization");
  // lower_bound stops at the first key not less than the name, which may be a different key, so
  // the name is compared as well.
  if (entry == metadata.end() || entry->first != "authorization") return unauthenticated("missing Authorization header");
  const std::string& value = entry->second;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return unauthenticated("Authorization header is not valid ASCII");
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!std::string_view(value).starts_with(kScheme)) {
    return unauthenticated("Authorization must use 'Bearer <token>' scheme");
  }
  // The view points into the metadata entry and is valid only as long as that entry. If nothing
  // follows the scheme, the result is empty and validate_token refuses it as "InvalidToken".
  return std::string_view(value).substr(kScheme.size());
}

}  // namespace zududor::network::auth
