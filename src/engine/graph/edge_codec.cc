/*
 * Converts edge types, keys and values between their stored bytes and their parts, checking
 * lengths before each read.
 */
#include "engine/graph/edge_codec.h"

#include <fmt/format.h>

#include "util/coding.h"

namespace zududor::engine::graph {

std::uint16_t edge_type_id(std::string_view type) {
  std::uint32_t id = 0;
  // Wrapping at 32 bits leaves the low 16 unchanged. "ab" gives 97 * 31 + 98 = 3105, read back as
  // "type_3105".
  for (const char c : type) id = id * 31 + static_cast<std::uint8_t>(c);
  return static_cast<std::uint16_t>(id);
}

std::string edge_type_text(std::uint16_t id) { return fmt::format("type_{}", id); }

EdgeKeyParts decode_edge_key(std::string_view key) {
  EdgeKeyParts parts;
  if (key.size() >= 8) parts.node = coding::decode_fixed64_be(key.data());
  if (key.size() >= 12) parts.type = static_cast<std::uint16_t>(coding::decode_fixed32_be(key.data() + 8));
  if (key.size() >= 20) parts.other = coding::decode_fixed64_be(key.data() + 12);
  // Stored inverted, so later times sort first among otherwise equal keys.
  if (key.size() >= 28) parts.valid_from = ~coding::decode_fixed64_be(key.data() + 20);
  return parts;
}

EdgeValueParts decode_edge_value(std::string_view value) {
  if (value.size() < 8) return {};
  // The properties are a view into `value` and must not outlive its bytes.
  return {coding::decode_fixed64(value.data()), value.substr(8)};
}

std::string encode_edge_value(std::uint64_t valid_to, std::string_view properties) {
  std::string value;
  value.reserve(8 + properties.size());
  coding::put_fixed64(value, valid_to);
  value.append(properties);
  return value;
}

}  // namespace zududor::engine::graph
