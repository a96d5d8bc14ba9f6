#include "metadata/router.h"

namespace zududor::metadata {

std::optional<ShardInfo> ShardRouter::route(std::string_view cf, std::string_view key) const {
  return state_->read([&](const MetadataState& state) -> std::optional<ShardInfo> {
    if (const ShardInfo* shard = state.find_shard(cf, key)) return *shard;
    return std::nullopt;
  });
}

}  // namespace zududor::metadata
