/*
 * Turns the position of a scan over several shards into a tagged JSON text and back, and computes
 * that text's length without building it. Encoding and the length calculation describe the same
 * layout separately, so a change to one needs the matching change in the other, the fixed text
 * included. Decoding checks the tag byte, then hands the rest to the JSON reader, whose field
 * callbacks fill the cursor through the helpers below. A cursor is returned only when the whole
 * text was read.
 */
#include "network/gateway_service/composite_cursor.h"

#include <charconv>

#include <fmt/format.h>

#include "util/json/read.h"
#include "util/json/writer.h"

namespace zududor::network::gateway_service {

namespace {

// {"<shard id>": [bytes], ...}; a later member of the same id replaces an earlier one.
class ShardCursorsVisitor final : public json::StructVisitor {
 public:
  // Keeps a reference, so the map must outlive the visitor.
  explicit ShardCursorsVisitor(std::map<std::uint64_t, std::string>& out) : out_(out) {}

  // Takes key and value in turn until next_key yields no key. A reader error on the value is
  // reported ahead of a bad shard id, because the id is judged only after next_value.
  json::Status visit_map(json::MapAccess& map) override {
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) return {};
      const std::string_view name = **key;
      std::uint64_t id = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
      // The parse must consume the whole name: "12x" stops at the x and is refused, as are "",
      // "-1" and a number beyond 64 bits. Leading zeros pass, so "7" and "007" are the same id.
      const bool is_id = !name.empty() && ec == std::errc() && end == name.data() + name.size();
      auto value = map.next_value();
      if (!value) return std::unexpected(std::move(value).error());
      if (!is_id) {
        return std::unexpected(json::Error::invalid_value(json::Unexpected::string(name), "a shard id (u64)"));
      }
      std::string bytes;
      // Reads into a fresh string, so a value that fails part way never enters the map.
      if (auto read = json::read_byte_array(**value, bytes); !read) return read;
      out_.insert_or_assign(id, std::move(bytes));
    }
  }
  // The cursor as a whole may come as an array, but its shard_cursors may not: without member
  // names there are no shard ids.
  json::Status visit_seq(json::SeqAccess&) override {
    return std::unexpected(json::Error::invalid_type(json::Unexpected::sequence(), "a map"));
  }

 private:
  std::map<std::uint64_t, std::string>& out_;
};

json::Status read_shard_cursors(json::Deserializer& d, std::map<std::uint64_t, std::string>& out) {
  ShardCursorsVisitor visitor(out);
  return d.read_struct("a map", visitor);
}

// Stops at the first element that is not a u64. A repeated id is no error, as the set keeps one:
// [2,2] gives {2}.
json::Status read_exhausted(json::Deserializer& d, std::set<std::uint64_t>& out) {
  return json::read_seq(d, [&](json::Deserializer& element) -> json::Status {
    std::uint64_t id = 0;
    if (auto read = json::read_json(element, id); !read) return read;
    out.insert(id);
    return {};
  });
}

// Starts at 1 so that 0 counts as one digit; 255 goes 255, 25, 2 and gives 3.
std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// [b,b,...]: each byte's digits, the commas between them and the brackets.
std::size_t byte_array_size(std::string_view bytes) {
  // The empty case is kept apart because size() - 1 would wrap around. For "ab" the sum is 2
  // brackets, 1 comma and 2 + 2 digits: 7, the length of [97,98].
  std::size_t size = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  // Without the cast, a byte of 0xFF in a signed char would widen to a 20-digit number instead of
  // 255.
  for (const char b : bytes) size += decimal_digits(static_cast<std::uint8_t>(b));
  return size;
}

// The commas between `n` members or elements.
std::size_t separators(std::size_t n) { return n == 0 ? 0 : n - 1; }

}  // namespace

std::string CompositeCursor::encode() const {
  json::Writer w;
  w.begin_object().key("cf").value(cf).key("prefix").byte_array(prefix).key("shard_cursors").begin_object();
  for (const auto& [id, key] : shard_cursors) w.key(std::to_string(id)).byte_array(key);
  w.end_object().key("exhausted").begin_array();
  for (const std::uint64_t id : exhausted) w.value(id);
  w.end_array().end_object();
  std::string out(1, kTag);
  out += w.text();
  return out;
}

std::size_t CompositeCursor::position_size(std::uint64_t shard, std::string_view key) {
  // The 3 is two quotes and a colon; the comma between members is left to encoded_size. Shard 3
  // with key "abc" gives 1 + 3 + 10 = 14.
  return decimal_digits(shard) + 3 + byte_array_size(key);
}

std::size_t CompositeCursor::encoded_size() const {
  // 0x01 {"cf":N,"prefix":P,"shard_cursors":{...},"exhausted":[...]}
  constexpr std::size_t kFixedText = 1 + std::string_view(R"({"cf":,"prefix":,"shard_cursors":{},"exhausted":[]})").size();
  // The fixed text holds the brackets of `exhausted` but not those of `prefix`, which
  // byte_array_size counts itself. With cf 1, prefix "ab", shard 3 at "abc" and shard 2 exhausted:
  // 52 + 1 + 7 + 14 + 1 = 75.
  std::size_t size = kFixedText + decimal_digits(cf) + byte_array_size(prefix);
  for (const auto& [id, key] : shard_cursors) size += position_size(id, key);
  size += separators(shard_cursors.size());
  for (const std::uint64_t id : exhausted) size += decimal_digits(id);
  return size + separators(exhausted.size());
}

grpc_service::RpcResult<CompositeCursor> CompositeCursor::decode(std::string_view bytes) {
  // The empty test comes first because front() on an empty view is undefined.
  if (bytes.empty() || bytes.front() != kTag) {
    return grpc_service::rpc_error(grpc::StatusCode::INVALID_ARGUMENT, "invalid composite cursor");
  }
  CompositeCursor cursor;
  auto read = json::read_document(bytes.substr(1), [&](json::Deserializer& d) {
    return json::read_struct(
        d, "struct CompositeCursor", json::field("cf", cursor.cf),
        json::field("prefix", [&](json::Deserializer& v) { return json::read_byte_array(v, cursor.prefix); }),
        json::field("shard_cursors", [&](json::Deserializer& v) { return read_shard_cursors(v, cursor.shard_cursors); }),
        json::field("exhausted", [&](json::Deserializer& v) { return read_exhausted(v, cursor.exhausted); }));
  });
  if (!read) {
    return grpc_service::rpc_error(grpc::StatusCode::INVALID_ARGUMENT,
                                   fmt::format("corrupt composite cursor: {}", read.error().to_string()));
  }
  return cursor;
}

}  // namespace zududor::network::gateway_service
