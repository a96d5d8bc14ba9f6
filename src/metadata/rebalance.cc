// MetadataState::compute_rebalance_plan: a pure function of one catalogue state.
#include <algorithm>
#include <map>
#include <optional>

#include "metadata/state.h"

namespace zududor::metadata {

std::vector<MetadataOp> MetadataState::compute_rebalance_plan() const {
  std::vector<MetadataOp> plan;
  if (nodes.size() < 2) return plan;

  // Ordered by id, so that ties in load go to the lowest id and shard candidates come in
  // id order, whatever the order of the unordered maps.
  std::map<std::uint64_t, std::uint64_t> load;
  for (const auto& [id, node] : nodes) load.emplace(id, 0);
  std::map<std::uint64_t, std::uint64_t> planned_leader;
  for (const auto& [id, shard] : shards) {
    if (shard.status != ShardStatus::Normal) continue;
    planned_leader.emplace(id, shard.leader_node);
    ++load[shard.leader_node];
  }
  const std::size_t budget = planned_leader.size();

  while (plan.size() < budget) {
    auto most = load.begin();
    auto least = load.begin();
    for (auto it = load.begin(); it != load.end(); ++it) {
      if (it->second > most->second) most = it;
      if (it->second < least->second) least = it;
    }
    if (most == least || least->second + 1 >= most->second) break;
    std::optional<std::uint64_t> candidate;
    for (const auto& [shard_id, leader] : planned_leader) {
      if (leader != most->first) continue;
      const std::vector<std::uint64_t>& replicas = shards.at(shard_id).replicas;
      if (std::find(replicas.begin(), replicas.end(), least->first) != replicas.end()) {
        candidate = shard_id;
        break;
      }
    }
    if (!candidate) break;
    planned_leader[*candidate] = least->first;
    --most->second;
    ++least->second;
    plan.emplace_back(ops::UpdateShardLeader{*candidate, least->first});
  }
  return plan;
}

}  // namespace zududor::metadata
