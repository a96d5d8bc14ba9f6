// What the management API makes of a request before any handler work: JSON bodies (content
// type, syntax, shape, the field named in a failure) and the bearer-token guards.
#include <gtest/gtest.h>

#include "network/gateway_admin/guards.h"
#include "network/gateway_admin/request_bodies.h"
#include "util/hex.h"

namespace zududor::network::gateway_admin {
namespace {

// Builds the request in memory, without a socket. An empty `content_type` leaves the header out
// altogether, which is how the table below gets a request with no Content-Type.
httplib::Request json_request(std::string body, std::string content_type = "application/json") {
  httplib::Request r;
  r.body = std::move(body);
  if (!content_type.empty()) r.set_header("Content-Type", content_type);
  return r;
}

// The checks run in a fixed order: content type (415), then JSON syntax (400), then shape (422).
// The two 415 rows carry a sound body, so the header alone accounts for their refusal.
TEST(RequestBodies, DecodingRefusalsInTheirOrder) {
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string message;
  };
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // Columns count from 1 and point at the last byte read. In {"cf":-1,"key":"k"} the number takes
  // columns 7 and 8, so the error is at 8; 4294967296, one past the largest u32, ends at column
  // 16. An array fills the fields by position: [1,"k","extra"] has given both by column 7, so the
  // third element counts as trailing text at column 8, a 400, while [1] is too short, a 422.
  const Case cases[] = {
      {"text/plain", R"({"cf":1,"key":"k"})", 415, "Expected request with `Content-Type: application/json`"},
      {"", R"({"cf":1,"key":"k"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"cf":1,"key")", 400, parse + "EOF while parsing an object at line 1 column 13"},
      {"application/json", "", 400, parse + "EOF while parsing a value at line 1 column 0"},
      {"application/json", R"([1,"k","extra"])", 400, parse + "trailing characters at line 1 column 8"},
      // A value that merely holds those words is a shape mismatch like any other.
      {"application/json", R"({"cf":"trailing characters","key":"k"})", 422,
       shape + "cf: invalid type: string \"trailing characters\", expected u32 at line 1 column 27"},
      {"application/json", R"({"cf":-1,"key":"k"})", 422,
       shape + "cf: invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {"application/json", R"({"cf":4294967296,"key":"k"})", 422,
       shape + "cf: invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {"application/json", R"({"cf":1.0,"key":"k"})", 422,
       shape + "cf: invalid type: floating point `1.0`, expected u32 at line 1 column 9"},
      {"application/json", R"({"cf":1,"key":null})", 422,
       shape + "key: invalid type: null, expected a string at line 1 column 18"},
      {"application/json", R"({"cf":1,"cf":2,"key":"k"})", 422, shape + "duplicate field `cf` at line 1 column 12"},
      {"application/json", R"({"key":"k"})", 422, shape + "missing field `cf` at line 1 column 11"},
      {"application/json", R"([1])", 422, shape + "invalid length 1, expected struct KvGetRequest with 2 elements at line 1 column 3"},
      {"application/json", R"("x")", 422, shape + "invalid type: string \"x\", expected struct KvGetRequest at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_body<KvGetRequest>(json_request(c.body, c.content_type));
    // Stops the test on an accepted body, before error() is read from a result that has none.
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().status, c.status) << c.body;
    EXPECT_EQ(decoded.error().message, c.message) << c.body;
  }
}

TEST(RequestBodies, AcceptedForms) {
  // The media type is matched without regard to case, parameters after it are ignored, and a +json
  // suffix counts as JSON.
  for (const char* type : {"application/json", "application/json; charset=utf-8", "application/vnd.x+json",
                           "Application/JSON"}) {
    // The members are out of order and one is unknown: fields are found by name, and `extra` is
    // skipped, whatever its value.
    auto decoded = decode_body<KvPutRequest>(json_request(R"({"value":"v","key":"k","cf":7,"extra":[1]})", type));
    ASSERT_TRUE(decoded) << type << ": " << decoded.error().message;
    EXPECT_EQ(decoded->cf, 7u);
    EXPECT_EQ(decoded->key, "k");
    EXPECT_EQ(decoded->value, "v");
  }
  // The largest 64-bit unsigned value, given by position. It must arrive exactly; a detour through
  // a double would round it to 2^64.
  auto positional = decode_body<TransferLeaderRequest>(json_request("[18446744073709551615]"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->new_leader, 18446744073709551615ull);
  // An empty array is too short even for a struct with one field, and the message then says
  // "element", not "elements".
  auto short_array = decode_body<CreateCfRequest>(json_request("[]"));
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("expected struct CreateCfRequest with 1 element at"), std::string::npos);
}

TEST(Guards, RefusalsAndRoles) {
  const auth::JwtAuth jwt("guard-test-secret");
  const std::string user_token = jwt.create_token("u", "user").value();
  const std::string admin_token = jwt.create_token("a", "admin").value();
  // Claims the admin role but is signed with another secret, so it must fail as an invalid token
  // (401) and never get as far as the role check (403).
  const std::string foreign = auth::JwtAuth("another-secret").create_token("a", "admin").value();
  struct Case {
    std::optional<std::string> header;
    int user_status;   // 0: passes
    int admin_status;  // 0: passes
    std::string message_start;
  };
  // An absent header and one whose value holds a control or non-ASCII byte get the same answer,
  // while an empty value is present and fails on its form instead. The scheme is case-sensitive
  // and needs its space; "Bearer " with nothing after it passes that check and fails as a JWT. The
  // user token is the row where the guards part: require_user passes it, require_admin answers
  // 403.
  const Case cases[] = {
      {std::nullopt, 401, 401, "missing Authorization header"},
      {"Bearer \x80" + admin_token, 401, 401, "missing Authorization header"},
      {"Bearer \x01", 401, 401, "missing Authorization header"},
      {"", 401, 401, "use 'Bearer <token>'"},
      {"bearer " + admin_token, 401, 401, "use 'Bearer <token>'"},
      {"Bearer" + admin_token, 401, 401, "use 'Bearer <token>'"},
      {"Bearer ", 401, 401, "invalid JWT: "},
      {"Bearer " + foreign, 401, 401, "invalid JWT: "},
      {"Bearer " + user_token, 0, 403, "admin role required"},
      {"Bearer " + admin_token, 0, 0, ""},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    // The odd case is deliberate: httplib compares header names without regard to case, so the
    // guards must find it all the same.
    if (c.header) headers.emplace("AuthoriZation", *c.header);
    auto user = require_user(jwt, headers);
    auto admin = require_admin(jwt, headers);
    const std::string label = c.header.value_or("(none)");
    EXPECT_EQ(user ? 0 : user.error().status, c.user_status) << label;
    EXPECT_EQ(admin ? 0 : admin.error().status, c.admin_status) << label;
    // The text compared is that of require_admin; for require_user the loop checks the status
    // alone. A pass gives an empty message, which fits the empty start in the last row.
    const std::string message = !admin ? admin.error().message : "";
    EXPECT_TRUE(message.starts_with(c.message_start)) << label << ": " << message;
  }
  httplib::Headers headers{{"authorization", "Bearer " + user_token}};
  // The guard hands back the token's claims: `sub` is the first argument given to create_token.
  EXPECT_EQ(require_user(jwt, headers).value().sub, "u");
}

TEST(Hex, BothWays) {
  // The length is passed because the data starts with a NUL byte, at which a plain C string would
  // end.
  EXPECT_EQ(util::to_hex(std::string("\x00\x7f\xab", 3)), "007fab");
  EXPECT_EQ(util::to_hex(""), "");
  EXPECT_EQ(util::from_hex("0A1b").value(), "\x0a\x1b");
  EXPECT_EQ(util::from_hex("").value(), "");
  // The length is checked before the digits are paired, so three valid digits are still refused.
  EXPECT_EQ(util::from_hex("abc").error(), "Odd number of digits");
  EXPECT_EQ(util::from_hex("zz").error(), "Invalid character 'z' at position 0");
  EXPECT_EQ(util::from_hex("0g").error(), "Invalid character 'g' at position 1");
  // The input has four bytes, an even number, so the digit check is reached. It reports the single
  // byte 0xc3 as the character U+00C3, whose UTF-8 form is c3 83, which keeps the message valid
  // UTF-8.
  EXPECT_EQ(util::from_hex("00\xc3\xa9").error(), "Invalid character '\xc3\x83' at position 2");
}

}  // namespace
}  // namespace zududor::network::gateway_admin
