/*
 * Turns the text of a request body into one of the typed records and picks the HTTP status when
 * that fails. decode_json_text drives it: a first pass checks the JSON syntax alone, a second runs
 * the record's read_json overload, which lists its fields through named(). The split lets
 * malformed JSON be told from well-formed JSON of the wrong shape.
 */
#include "network/gateway_admin/request_bodies.h"

#include <cctype>

#include "util/json/value.h"
#include "util/text.h"

namespace zududor::network::gateway_admin {

namespace {

// A field whose failures name it: "cf: invalid value: ...".
template <class X>
auto named(std::string_view name, X& target) {
  // The closure keeps a view of the name and a reference to the target, so both must outlive the
  // read; the callers pass literals and members of the record. The error is rebuilt with its line
  // and column, which would otherwise be lost when the name is put in front.
  return json::field(name, [name, &target](json::Deserializer& d) -> json::Status {
    json::Status read = json::read_json(d, target);
    if (read) return read;
    const json::Error& e = read.error();
    std::string message = std::string(name) + ": " + e.message();
    if (e.has_position()) return std::unexpected(json::Error(std::move(message), e.line(), e.column()));
    return std::unexpected(json::Error(std::move(message)));
  });
}

}  // namespace

// Here and in the overloads below, the fields must stay in declaration order, because an array
// body is matched by position: [3,"k"] gives cf 3 and key "k".
json::Status read_json(json::Deserializer& d, KvGetRequest& r) {
  return json::read_struct(d, "struct KvGetRequest", named("cf", r.cf), named("key", r.key));
}
json::Status read_json(json::Deserializer& d, KvDeleteRequest& r) {
  return json::read_struct(d, "struct KvDeleteRequest", named("cf", r.cf), named("key", r.key));
}
json::Status read_json(json::Deserializer& d, KvPutRequest& r) {
  return json::read_struct(d, "struct KvPutRequest", named("cf", r.cf), named("key", r.key), named("value", r.value));
}
json::Status read_json(json::Deserializer& d, KvMergeRequest& r) {
  return json::read_struct(d, "struct KvMergeRequest", named("cf", r.cf), named("key", r.key),
                           named("value", r.value));
}
json::Status read_json(json::Deserializer& d, LoginRequest& r) {
  return json::read_struct(d, "struct LoginRequest", named("username", r.username), named("password", r.password));
}
// The role is read as a plain string; admin_create_user decides which roles are accepted.
json::Status read_json(json::Deserializer& d, CreateUserRequest& r) {
  return json::read_struct(d, "struct CreateUserRequest", named("username", r.username),
                           named("password", r.password), named("role", r.role));
}
json::Status read_json(json::Deserializer& d, CreateCfRequest& r) {
  return json::read_struct(d, "struct CreateCfRequest", named("name", r.name));
}
// Only the presence of a string is settled here, not whether it is valid hexadecimal.
json::Status read_json(json::Deserializer& d, SplitShardRequest& r) {
  return json::read_struct(d, "struct SplitShardRequest", named("split_key_hex", r.split_key_hex));
}
json::Status read_json(json::Deserializer& d, TransferLeaderRequest& r) {
  return json::read_struct(d, "struct TransferLeaderRequest", named("new_leader", r.new_leader));
}

bool is_json_content_type(std::string_view content_type) {
  std::string media(text::trim_whitespace(content_type.substr(0, content_type.find(';'))));
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (media == "application/json") return true;
  // "application/" and "+json" are 12 and 5 characters, so more than 17 requires a name between
  // them: "application/problem+json" passes, "application/+json" does not.
  return media.starts_with("application/") && media.ends_with("+json") && media.size() > 17;
}

std::expected<void, HttpError> decode_json_text(std::string_view body,
                                                json::FunctionRef<json::Status(json::Deserializer&)> read) {
  // Syntax is checked over the whole body before any field is read, so {"cf":"x", cut off there
  // gets 400 for the truncation, not 422 for the wrong type of cf.
  if (auto syntax = json::parse_value(body); !syntax) {
    return std::unexpected(HttpError{400, "Failed to parse the request body as JSON: " + syntax.error().to_string()});
  }
  json::Status decoded = json::read_document(body, read);
  if (decoded) return {};
  const std::string detail = decoded.error().to_string();
  // An array longer than the record is a syntax error of the body, as text after the value is.
  // (A field's failure is named after its field, so a value quoted in it cannot pass for it.)
  if (decoded.error().message() == "trailing characters") {
    return std::unexpected(HttpError{400, "Failed to parse the request body as JSON: " + detail});
  }
  return std::unexpected(HttpError{422, "Failed to deserialize the JSON body into the target type: " + detail});
}

}  // namespace zududor::network::gateway_admin
