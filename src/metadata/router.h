// ShardRouter: which shard of a column family owns a key.
//
// A router shares the lock-guarded state of its owner (the catalogue manager, or a catalogue
// client's replica) and keeps no copy: every route reads the catalogue as it is at that
// moment. Only the one shard whose index entry is the greatest not above (cf, key) is
// examined; it answers when its range [start_key, end_key) holds the key and its status is
// Normal. Keys in gaps, in non-Normal shards or in families without shards get nothing; the
// router never falls back to a neighbouring shard.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "metadata/state.h"

namespace zududor::metadata {

class ShardRouter {
 public:
  explicit ShardRouter(MetadataStateHandle state) : state_(std::move(state)) {}

  // A copy of the owning shard, taken under the read lock. One ordered-map search and one
  // hash lookup; never fails, never changes the catalogue.
  std::optional<ShardInfo> route(std::string_view cf, std::string_view key) const;

  // Copies of the family's Normal shards in ascending start-key order, taken under one read
  // lock; empty for an unknown family or one whose shards are all splitting, merging,
  // migrating or recovering.
  std::vector<ShardInfo> shards_for_cf(std::string_view cf) const;
  // Copies of every shard of the family, whatever its status, in ascending start-key order.
  std::vector<ShardInfo> all_shards_for_cf(std::string_view cf) const;

 private:
  MetadataStateHandle state_;
};

}  // namespace zududor::metadata
