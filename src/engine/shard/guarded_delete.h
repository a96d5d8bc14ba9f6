// Guarded deletes: deletes that take effect only while the key still holds a given value. A
// reader that found a value expired removes it this way, so that a value written since (by a
// writer whose write was ordered before the removal) is never removed with it. The value held
// is compared where the entry is applied, so every replica decides alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zududor::engine::shard {

struct GuardedDelete {
  std::uint32_t cf = 0;  // the shard database's family
  std::string key;
  std::string value;  // the key is deleted only while it holds exactly these bytes
};

// The data of a Raft entry: kind byte raft::EntryKind::GuardedDeletes, then the deletes.
std::string encode_guarded_deletes_entry(std::span<const GuardedDelete> deletes);
// The deletes behind the kind byte; nothing when the bytes do not hold them.
std::optional<std::vector<GuardedDelete>> decode_guarded_deletes(std::string_view payload);

}  // namespace zududor::engine::shard
