/*
 * Matches keys against the reserved prefixes and words the refusal of a write, with a node check
 * that lets front-end records through when the request may reach them.
 */
#include "engine/shard/reserved_keys.h"

#include <fmt/format.h>

#include "db/applied_index.h"
#include "util/text.h"

namespace zududor::engine::shard {

// The index is the prefix's position in the array, so an entry inserted before it stops the build
// until the index is adjusted.
static_assert(kNodeOwnedKeyPrefixes[2] == db::kReservedRaftPrefix, "the Raft layer's prefix is reserved");
static_assert(kReservedKeyPrefixes[3] == kFrontEndRecordPrefix, "the front ends' prefix is reserved");

namespace {

template <std::size_t N>
std::optional<std::string_view> prefix_among(const std::array<std::string_view, N>& prefixes, std::string_view key) {
  for (const std::string_view prefix : prefixes) {
    // No listed prefix begins another, so at most one matches and the array's order does not
    // affect the result.
    if (key.starts_with(prefix)) return prefix;
  }
  return std::nullopt;
}

std::optional<std::string> refusal_for(std::string_view key, std::optional<std::string_view> prefix) {
  if (!prefix) return std::nullopt;
  return fmt::format("key {} is under the reserved prefix \"{}\"", text::debug_str(key), *prefix);
}

}  // namespace

std::optional<std::string_view> reserved_prefix_of(std::string_view key) { return prefix_among(kReservedKeyPrefixes, key); }

std::optional<std::string> client_key_refusal(std::string_view key) { return refusal_for(key, reserved_prefix_of(key)); }

std::optional<std::string> node_key_refusal(std::string_view key, FrontEndRecords access) {
  // "_redis/a" is refused when Hidden and passes when Reachable; "_raft/a" is refused either way.
  if (!hidden_from_client(key, access)) return std::nullopt;
  return refusal_for(key, reserved_prefix_of(key));
}

}  // namespace zududor::engine::shard
