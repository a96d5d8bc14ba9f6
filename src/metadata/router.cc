/*
 * Answers shard lookups by running a function over the shared catalogue state and handing back
 * copies. A single-key lookup leaves the search to the state, while both family listings share one
 * index walk and differ only in their filter.
 */
#include "metadata/router.h"

namespace zududor::metadata {

std::optional<ShardInfo> ShardRouter::route(std::string_view cf, std::string_view key) const {
  return state_->read([&](const MetadataState& state) -> std::optional<ShardInfo> {
    // The pointer leads into the guarded state, so the record is copied before the read ends.
    if (const ShardInfo* shard = state.find_shard(cf, key)) return *shard;
    return std::nullopt;
  });
}

namespace {

// The family's shards in index order (by start key), those that `keep` accepts.
template <class Keep>
std::vector<ShardInfo> family_shards(const MetadataState& state, std::string_view cf, Keep keep) {
  std::vector<ShardInfo> out;
  // An empty key is the lowest, so the search lands on the family's first entry.
  for (auto it = state.shard_index.lower_bound(ShardIndexLess::View{cf, std::string_view()});
       it != state.shard_index.end() && it->first.cf == cf; ++it) {
    const auto shard = state.shards.find(it->second);
    // Index entries whose id has no record are skipped.
    if (shard != state.shards.end() && keep(shard->second)) out.push_back(shard->second);
  }
  return out;
}

}  // namespace

std::vector<ShardInfo> ShardRouter::shards_for_cf(std::string_view cf) const {
  return state_->read([&](const MetadataState& state) {
    return family_shards(state, cf, [](const ShardInfo& shard) { return shard.status == ShardStatus::Normal; });
  });
}

std::vector<ShardInfo> ShardRouter::all_shards_for_cf(std::string_view cf) const {
  return state_->read([&](const MetadataState& state) {
    return family_shards(state, cf, [](const ShardInfo&) { return true; });
  });
}

}  // namespace zududor::metadata
