// ShardEngine: the member of the agent group this node hosts (see agent_placement.h).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "engine/shard/agent_placement.h"
#include "engine/shard/shard_engine.h"
#include "network/service/agent_group.h"
#include "util/logging/logging.h"

namespace zududor::engine::shard {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::shard::shard_engine";

}  // namespace

// Returns a copy, so the result outlives the list that the span views.
std::optional<metadata::ShardInfo> agent_group_host(std::span<const metadata::ShardInfo> shards) {
  const auto host = std::find_if(shards.begin(), shards.end(), [](const metadata::ShardInfo& shard) {
    return shard.cf == kAgentGroupFamily && shard.start_key.empty();
  });
  if (host == shards.end()) return std::nullopt;
  return *host;
}

// Runs again on shard creation, node registration and resync. Each early return before the group
// is stored leaves the state unchanged, so a later event simply tries again.
void ShardEngine::open_agent_group() {
  std::lock_guard lock(agent_group_mutex_);
  if (agent_group_ || agent_group_closed_) return;
  const std::optional<metadata::ShardInfo> host = agent_group_host(metadata_->get_all_shards());
  if (!host || !hosts(*host)) return;
  auto settings = group_settings(kAgentGroupId, std::string(kAgentGroupMetrics), *host);
  if (!settings) {
    LOG_INFO("[ShardEngine] the agent group waits for member node(s) [{}] to register", fmt::join(settings.error(), ", "));
    return;
  }
  // The ids are copied out here because the config is moved into open() below, and the last log
  // line still needs them.
  std::vector<std::uint64_t> members;
  for (const raft::PeerInfo& peer : settings->config.peers) members.push_back(peer.id);
  auto opened = network::service::AgentGroup::open(data_dir_ / kAgentGroupDir, std::move(settings->config),
                                                   std::move(settings->deps), options_.merge_operators);
  if (!opened) {
    LOG_ERROR("[ShardEngine] failed to open the agent group: {}", opened.error());
    return;
  }
  agent_group_ = std::move(*opened);
  // Done under the same lock as the assignment: otherwise close_agent_group() could unregister the
  // id first, and this call would then register a group already closed.
  raft_service_->register_node(kAgentGroupId, agent_group_->raft().clone());
  LOG_INFO("[ShardEngine] agent group opened with members [{}]", fmt::join(members, ", "));
}

// The caller shares ownership, so a group obtained here stays alive even if close_agent_group()
// runs meanwhile.
std::shared_ptr<network::service::AgentGroup> ShardEngine::agent_group() const {
  std::lock_guard lock(agent_group_mutex_);
  return agent_group_;
}

void ShardEngine::close_agent_group() {
  std::shared_ptr<network::service::AgentGroup> closing;
  {
    std::lock_guard lock(agent_group_mutex_);
    // Set even when no group is open, so an event handled later cannot open one.
    agent_group_closed_ = true;
    // Leaves the member null, so a second call returns early.
    closing = std::move(agent_group_);
  }
  if (!closing) return;
  raft_service_->unregister(kAgentGroupId);
  closing.reset();
  LOG_INFO("[ShardEngine] agent group closed");
}

}  // namespace zududor::engine::shard
