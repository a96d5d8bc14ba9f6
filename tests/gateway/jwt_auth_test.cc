// Bearer tokens: what JwtAuth issues, and every refusal with its reason text.
#include <atomic>

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "network/auth/base64url.h"
#include "network/auth/jwt_auth.h"
#include "network/auth/jwt_secret.h"
#include "network/auth/verified_tokens.h"
#include "util/json/value.h"
#include "util/logging/logging.h"

namespace zududor::network::auth {
namespace {

constexpr std::string_view kSecret = "test-secret";

// A token with exactly these header and payload texts, signed with HS256 under `secret`.
std::string sign(std::string_view header, std::string_view payload, std::string_view secret = kSecret) {
  // The MAC covers the encoded header and payload joined by the dot, not the raw JSON.
  const std::string message = base64url_encode(header) + "." + base64url_encode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  // HMAC sets `length` to the bytes it wrote, 32 for SHA-256, so the unused tail of `mac` stays
  // out of the signature.
  return message + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

// `exp_offset` is in seconds from now, and a negative one puts the expiry in the past. `extra`
// lands directly after the `iat` number, so it must bring its own leading comma, as in
// `,"team":"x"`. The doubled braces are fmt's escapes for literal ones.
std::string claims_json(std::int64_t exp_offset, std::string_view extra = "") {
  const std::uint64_t now = unix_seconds_now();
  return fmt::format(R"({{"sub":"ann","role":"admin","exp":{},"iat":{}{}}})", static_cast<std::int64_t>(now) + exp_offset,
                     now, extra);
}

// Turns a result into one string, so that acceptance and refusals fit the same table column. It
// also checks that each refusal it sees carries UNAUTHENTICATED, which the tables therefore need
// not repeat.
std::string reason(const std::expected<Claims, grpc::Status>& result) {
  if (result) return "accepted";
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  return result.error().error_message();
}

TEST(Base64Url, RoundTripsAndRefusesWhatIsNotCanonical) {
  // Lengths 0 to 4 cover each remainder modulo 3, where the encoding ends differently. The last
  // string needs its explicit length, since it would otherwise stop at the zero byte.
  for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00\x01", 4)}) {
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
  // The 16 bits of fb ff split into 62, 63 and 60, the last filled up with two zero bits. That
  // gives both characters in which this alphabet differs from plain base64, and no padding.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // 61 is the '=' sign: padding is refused, not skipped.
  EXPECT_EQ(base64url_decode("Zg=="), std::unexpected(std::string("Invalid byte 61, offset 2.")));
  // Four symbols make three bytes; the fifth carries only 6 bits, too few for another byte.
  EXPECT_EQ(base64url_decode("Zm9vY"), std::unexpected(std::string("Invalid input length.")));
  // Two symbols carry 12 bits for one byte, so the low four must be zero. 'h' stands for 33,
  // binary 100001, and leaves a 1 there; the accepted spelling of "f" is "Zg".
  EXPECT_EQ(base64url_decode("Zh"), std::unexpected(std::string("Invalid last symbol 104, offset 1.")));
}

TEST(JwtAuth, IssuedTokensCarryTheClaimsAndVerify) {
  const JwtAuth auth{std::string(kSecret)};
  // Clock reads before and after the call bracket `iat`, so the test holds even when the second
  // changes in between.
  const std::uint64_t before = unix_seconds_now();
  auto token = auth.create_token("ann", "admin");
  ASSERT_TRUE(token.has_value()) << token.error();
  const std::uint64_t after = unix_seconds_now();

  auto claims = auth.validate_token(*token);
  ASSERT_TRUE(claims.has_value()) << claims.error().error_message();
  EXPECT_EQ(claims->sub, "ann");
  EXPECT_EQ(claims->role, "admin");
  EXPECT_GE(claims->iat, before);
  EXPECT_LE(claims->iat, after);
  // A token lives one day: 86400 seconds.
  EXPECT_EQ(claims->exp, claims->iat + 86400);

  // The payload holds exactly the four claims.
  const auto first_dot = token->find('.');
  // The payload lies between the first and the last dot; the final -1 leaves out the last dot
  // itself.
  const auto payload = base64url_decode(token->substr(first_dot + 1, token->rfind('.') - first_dot - 1));
  ASSERT_TRUE(payload.has_value());
  // Comparing the whole text also pins the member order and the absence of spaces, so a claim
  // added to issued tokens fails here.
  EXPECT_EQ(*payload, fmt::format(R"({{"exp":{},"iat":{},"role":"admin","sub":"ann"}})", claims->exp, claims->iat));

  // Another secret does not accept it.
  EXPECT_EQ(reason(JwtAuth("other").validate_token(*token)), "invalid JWT: InvalidSignature");
}

TEST(JwtAuth, RefusalsNameTheirReason) {
  const JwtAuth auth{std::string(kSecret)};
  struct Case {
    std::string name;
    std::string token;
    std::string expected;  // "accepted" or the status message
  };
  const std::string good = sign(kHeader, claims_json(3600));
  // Header faults are reported before the signature: the "@@" and "alg none" rows have no valid
  // one. The payload rows are signed with the right secret, so only their claims can refuse them.
  // Splitting works from the right, so in "x." + good the surplus dot, byte 46, is offset 1 of the
  // header. Columns count characters from 1: `{"typ":"JWT"}` ends at 13. The expiry rows bracket a
  // leeway of 60 seconds: 30 seconds late passes, 61 does not.
  const std::vector<Case> cases = {
      {"no dot", "abc", "invalid JWT: InvalidToken"},
      {"one dot", "abc.def", "invalid JWT: InvalidToken"},
      {"empty", "", "invalid JWT: InvalidToken"},
      {"a third dot lands in the header", "x." + good, "invalid JWT: Base64 error: Invalid byte 46, offset 1."},
      {"other secret", sign(kHeader, claims_json(3600), "wrong"), "invalid JWT: InvalidSignature"},
      {"signature cut", good.substr(0, good.size() - 2), "invalid JWT: InvalidSignature"},
      {"HS384 header with the right secret", sign(R"({"alg":"HS384"})", claims_json(3600)), "invalid JWT: InvalidAlgorithm"},
      {"alg none", base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims_json(3600)) + ".",
       "invalid JWT: InvalidAlgorithm"},
      {"header not base64", "@@." + base64url_encode(claims_json(3600)) + ".sig",
       "invalid JWT: Base64 error: Invalid byte 64, offset 0."},
      {"header not JSON", sign("not json", claims_json(3600)), "invalid JWT: JSON error: expected ident at line 1 column 2"},
      {"header without alg", sign(R"({"typ":"JWT"})", claims_json(3600)),
       "invalid JWT: JSON error: missing field `alg` at line 1 column 13"},
      {"role missing", sign(kHeader, R"({"sub":"ann","exp":99999999999,"iat":1})"),
       "invalid JWT: JSON error: missing field `role` at line 1 column 39"},
      {"exp negative", sign(kHeader, R"({"sub":"ann","role":"r","exp":-5,"iat":1})"),
       "invalid JWT: JSON error: invalid value: integer `-5`, expected u64 at line 1 column 32"},
      {"exp twice", sign(kHeader, R"({"sub":"a","role":"r","exp":1,"exp":2,"iat":1})"),
       "invalid JWT: JSON error: duplicate field `exp` at line 1 column 35"},
      {"an extra member", sign(kHeader, claims_json(3600, R"(,"team":"x")")), "accepted"},
      {"header members in either order", sign(R"({"alg":"HS256","typ":"JWT"})", claims_json(3600)), "accepted"},
      {"exp 30 s ago", sign(kHeader, claims_json(-30)), "accepted"},
      {"exp 61 s ago", sign(kHeader, claims_json(-61)), "invalid JWT: ExpiredSignature"},
      {"audience", sign(kHeader, claims_json(3600, R"(,"aud":"x")")), "invalid JWT: InvalidAudience"},
      {"nbf in the future", sign(kHeader, claims_json(3600, R"(,"nbf":99999999999)")), "accepted"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason(auth.validate_token(c.token)), c.expected) << c.name;
}

TEST(JwtAuth, AnEmptySecretSignsNothingAndAcceptsNothing) {
  const JwtAuth empty{std::string()};
  EXPECT_FALSE(empty.create_token("ann", "admin").has_value());
  // libjwt would skip the check without a key: the token must still be refused.
  EXPECT_EQ(reason(empty.validate_token(sign(kHeader, claims_json(3600), "x"))), "invalid JWT: InvalidSignature");
  EXPECT_EQ(reason(empty.validate_token(sign(kHeader, claims_json(3600), ""))), "invalid JWT: InvalidSignature");
}

TEST(JwtAuth, RequestMetadataRules) {
  const JwtAuth auth{std::string(kSecret)};
  const std::string token = sign(kHeader, claims_json(3600));
  struct Case {
    std::string name;
    grpc_service::Metadata metadata;
    std::string expected;
  };
  // The "Bearer " prefix must match exactly, case included, and just that one space is removed:
  // with two, the second (byte 32) becomes offset 0 of the token. The 0x80 row has a correct
  // prefix and still gets the ASCII message, so that check comes before the token is decoded.
  const std::vector<Case> cases = {
      {"no entry", {{"x-other", "Bearer " + token}}, "missing Authorization header"},
      {"valid", {{"authorization", "Bearer " + token}}, "accepted"},
      {"byte 0x80", {{"authorization", "Bearer \x80" + token}}, "Authorization header is not valid ASCII"},
      {"lower-case scheme", {{"authorization", "bearer " + token}}, "Authorization must use 'Bearer <token>' scheme"},
      {"no space", {{"authorization", "Bearer" + token}}, "Authorization must use 'Bearer <token>' scheme"},
      {"too short", {{"authorization", "Bear"}}, "Authorization must use 'Bearer <token>' scheme"},
      {"empty token", {{"authorization", "Bearer "}}, "invalid JWT: InvalidToken"},
      {"two spaces", {{"authorization", "Bearer  " + token}}, "invalid JWT: Base64 error: Invalid byte 32, offset 0."},
      {"tab passes the ASCII check", {{"authorization", "Bearer\t" + token}}, "Authorization must use 'Bearer <token>' scheme"},
  };
  // A checker that remembers verified tokens answers alike, the first time and again.
  const VerifiedTokens remembering{auth};
  for (const Case& c : cases) {
    EXPECT_EQ(reason(auth.validate_request(c.metadata)), c.expected) << c.name;
    // Round 0 takes a token the checker has not seen; round 1 repeats it, when an accepted one is
    // already remembered.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(reason(remembering.validate_request(c.metadata)), c.expected) << c.name << ", round " << round;
    }
  }
  EXPECT_EQ(remembering.size(), 1u);  // only the one accepted token

  // The first of two entries decides.
  grpc_service::Metadata two;
  two.emplace("authorization", "Bearer " + token);
  two.emplace("authorization", "Basic x");
  EXPECT_EQ(reason(auth.validate_request(two)), "accepted");
  // The valid token in second place does not rescue the request, so entries are not searched for
  // one that passes.
  grpc_service::Metadata two_reversed;
  two_reversed.emplace("authorization", "Basic x");
  two_reversed.emplace("authorization", "Bearer " + token);
  EXPECT_EQ(reason(auth.validate_request(two_reversed)), "Authorization must use 'Bearer <token>' scheme");
}

grpc_service::Metadata bearing(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

TEST(VerifiedTokens, ARememberedTokenIsRefusedOnceItExpires) {
  const std::uint64_t start = unix_seconds_now();
  std::atomic<std::uint64_t> now{start};
  // The lambda reads `now` by reference, so the test moves time by assigning to it, and `now` must
  // be declared before the checker to outlive it. A limit of 8 keeps eviction out of this test.
  const VerifiedTokens tokens{JwtAuth(std::string(kSecret)), 8, [&] { return now.load(); }};
  const std::string token = sign(kHeader, claims_json(100));
  const std::uint64_t exp = start + 100;  // claims_json's clock read is within a second of start

  ASSERT_EQ(reason(tokens.validate_request(bearing(token))), "accepted");
  ASSERT_EQ(tokens.size(), 1u);
  auto claims = tokens.validate_request(bearing(token));
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->sub, "ann");
  EXPECT_EQ(claims->role, "admin");

  // The leeway runs out as validate_token's does, and the refusal is its refusal.
  now = exp + 58;
  // The offsets stay 2 seconds clear of the 60 second leeway, because the token's real `exp` may
  // be a second later than the one computed here.
  EXPECT_EQ(reason(tokens.validate_request(bearing(token))), "accepted");
  now = exp + 62;
  // By the real clock the token is still good for over a minute, so this refusal comes from the
  // injected time.
  EXPECT_EQ(reason(tokens.validate_request(bearing(token))), "invalid JWT: ExpiredSignature");
  EXPECT_EQ(reason(tokens.validate_request(bearing(token))), "invalid JWT: ExpiredSignature");

  // A token refused in full is never remembered: it is refused again for its own reason.
  const std::string forged = sign(kHeader, claims_json(3600), "wrong");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(reason(tokens.validate_request(bearing(forged))), "invalid JWT: InvalidSignature");
  }
  // The one entry is still the expired token: refusing it does not remove it.
  EXPECT_EQ(tokens.size(), 1u);
}

TEST(VerifiedTokens, AFullCheckerDropsExpiredTokensFirst) {
  const std::uint64_t start = unix_seconds_now();
  std::atomic<std::uint64_t> now{start};
  const VerifiedTokens tokens{JwtAuth(std::string(kSecret)), 2, [&] { return now.load(); }};
  // With the leeway, `soon` is usable until about start + 70 and `later` until about start + 1060.
  // At start + 100 just the first has expired.
  const std::string soon = sign(kHeader, claims_json(10));
  const std::string later = sign(kHeader, claims_json(1000));
  ASSERT_EQ(reason(tokens.validate_request(bearing(soon))), "accepted");
  ASSERT_EQ(reason(tokens.validate_request(bearing(later))), "accepted");

  // Full: the expired token makes room for the next one, the others stay.
  now = start + 100;
  ASSERT_EQ(reason(tokens.validate_request(bearing(sign(kHeader, claims_json(2000))))), "accepted");
  // Two entries, `later` and the new one. Had the checker been emptied instead, the size would be
  // 1.
  EXPECT_EQ(tokens.size(), 2u);
  // Full again with none expired: every one goes before the new one is kept.
  ASSERT_EQ(reason(tokens.validate_request(bearing(sign(kHeader, claims_json(3000))))), "accepted");
  EXPECT_EQ(tokens.size(), 1u);
}

TEST(Claims, OnlyTheExactRoleAdminIsAdmin) {
  for (const auto& [role, admin] : std::vector<std::pair<std::string, bool>>{
           {"admin", true}, {"Admin", false}, {"admin ", false}, {"admins", false}, {"", false}}) {
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((Claims{"u", role, 0, 0}.is_admin()), admin) << role;
  }
}

TEST(JwtSecretSetting, TheDefaultSecretIsUsedOnlyWithAWarning) {
  // The level must let warnings through, or the captured text would lack the line searched for
  // below.
  logging::set_filter(logging::LevelFilter(logging::Level::Info));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(jwt_secret_setting(std::nullopt), kDefaultJwtSecret);
  // Reading the text also ends the capture. GoogleTest allows one stderr capture at a time, so
  // this must come before the next one starts.
  const std::string with_default = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(with_default.find("[WARN] zududor::network::auth: [Gateway] tokens are signed with the built-in default secret"),
            std::string::npos)
      << with_default;
  // Pins the length, so an edit of the default that changes it is noticed.
  EXPECT_EQ(kDefaultJwtSecret.size(), 27u);

  ::testing::internal::CaptureStderr();
  // A configured secret comes back unchanged, and the empty capture below shows that it logs
  // nothing.
  EXPECT_EQ(jwt_secret_setting(std::string("s3cret")), "s3cret");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zududor::network::auth
