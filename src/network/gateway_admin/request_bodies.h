// The JSON request bodies of the management API and how a body becomes one of them.
//
// A body is a JSON object with the record's keys (all required, null never accepted, other
// keys ignored) or an array of the field values in declaration order. decode_body checks, in
// this order:
//   415 "Expected request with `Content-Type: application/json`"  media type not
//       application/json nor application/*+json (parameters such as charset allowed);
//   400 "Failed to parse the request body as JSON: {}"  a syntax error, an empty or truncated
//       body, text after the value, or an array longer than the record;
//   422 "Failed to deserialize the JSON body into the target type: {}"  any other mismatch.
// The detail is the reader's message with " at line L column C"; a failure inside a field is
// preceded by the field's name and ": ". Bodies over kMaxBodyBytes are refused by the HTTP
// server before decoding (413, mgmt_router.h).
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "network/gateway_admin/http_reply.h"
#include "util/json/read.h"

namespace zududor::network::gateway_admin {

inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

struct KvGetRequest {
  std::uint32_t cf = 0;
  std::string key;
};
struct KvDeleteRequest {
  std::uint32_t cf = 0;
  std::string key;
};
struct KvPutRequest {
  std::uint32_t cf = 0;
  std::string key;
  std::string value;
};
struct KvMergeRequest {
  std::uint32_t cf = 0;
  std::string key;
  std::string value;
};
struct LoginRequest {
  std::string username;
  std::string password;
};
struct CreateUserRequest {
  std::string username;
  std::string password;
  std::string role;
};
struct CreateCfRequest {
  std::string name;
};
struct SplitShardRequest {
  std::string split_key_hex;
};
struct TransferLeaderRequest {
  std::uint64_t new_leader = 0;
};

json::Status read_json(json::Deserializer& d, KvGetRequest& r);
json::Status read_json(json::Deserializer& d, KvDeleteRequest& r);
json::Status read_json(json::Deserializer& d, KvPutRequest& r);
json::Status read_json(json::Deserializer& d, KvMergeRequest& r);
json::Status read_json(json::Deserializer& d, LoginRequest& r);
json::Status read_json(json::Deserializer& d, CreateUserRequest& r);
json::Status read_json(json::Deserializer& d, CreateCfRequest& r);
json::Status read_json(json::Deserializer& d, SplitShardRequest& r);
json::Status read_json(json::Deserializer& d, TransferLeaderRequest& r);

// Whether a Content-Type value names JSON.
bool is_json_content_type(std::string_view content_type);

// Decodes `body` read by `read` (the rules above, after the content-type check).
std::expected<void, HttpError> decode_json_text(std::string_view body,
                                                json::FunctionRef<json::Status(json::Deserializer&)> read);

template <class T>
std::expected<T, HttpError> decode_body(const httplib::Request& request) {
  if (!is_json_content_type(request.get_header_value("content-type"))) {
    return std::unexpected(HttpError{415, "Expected request with `Content-Type: application/json`"});
  }
  T record{};
  auto decoded = decode_json_text(request.body, [&](json::Deserializer& d) { return read_json(d, record); });
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return record;
}

}  // namespace zududor::network::gateway_admin
