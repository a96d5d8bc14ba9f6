#include "engine/shard/reserved_keys.h"

#include <fmt/format.h>

#include "raft/applied_index.h"
#include "util/text.h"

namespace zududor::engine::shard {

static_assert(kReservedKeyPrefixes[2] == raft::kReservedRaftPrefix, "the Raft layer's prefix is reserved");

std::optional<std::string_view> reserved_prefix_of(std::string_view key) {
  for (const std::string_view prefix : kReservedKeyPrefixes) {
    if (key.starts_with(prefix)) return prefix;
  }
  return std::nullopt;
}

std::optional<std::string> client_key_refusal(std::string_view key) {
  const auto prefix = reserved_prefix_of(key);
  if (!prefix) return std::nullopt;
  return fmt::format("key {} is under the reserved prefix \"{}\"", text::debug_str(key), *prefix);
}

}  // namespace zududor::engine::shard
