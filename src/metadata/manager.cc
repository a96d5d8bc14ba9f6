#include "metadata/manager.h"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "metadata/store.h"
#include "util/logging/logging.h"

namespace zududor::metadata {

namespace {
constexpr std::string_view kLogTarget = "zududor::metadata::manager";
}  // namespace

std::expected<std::shared_ptr<MetadataManager>, std::string> MetadataManager::with_data_dir(
    const std::optional<std::filesystem::path>& data_dir, const GroupBuilder& build_group) {
  MetadataState initial;
  MetadataStateMachine::Options options;
  std::shared_ptr<SnapshotWriter> snapshots;
  if (data_dir) {
    auto store = FileMetadataStore::open(*data_dir);
    if (!store) return std::unexpected("failed to create metadata store: " + store.error());
    auto loaded = (*store)->load_latest_snapshot();
    if (!loaded) return std::unexpected("failed to load metadata snapshot: " + loaded.error());
    if (*loaded) {
      initial = std::move((*loaded)->state);
      options.applied_index = (*loaded)->index;
      options.snapshot_term = (*loaded)->term;
    }
    snapshots = std::make_shared<SnapshotWriter>(std::move(*store));
  }
  auto state = std::make_shared<LockedMetadataState>(std::move(initial));
  OpBroadcast::Sender event_tx = OpBroadcast::channel(kChangeFeedCapacity);
  auto state_machine = std::make_unique<MetadataStateMachine>(state, event_tx, snapshots, options);

  std::shared_ptr<MetadataManager> manager(new MetadataManager(state, event_tx, snapshots));
  manager->raft_ = build_group(std::move(state_machine));
  return manager;
}

std::shared_ptr<MetadataManager> MetadataManager::create(const GroupBuilder& build_group) {
  return *with_data_dir(std::nullopt, build_group);  // cannot fail without a directory
}

ProposeResult MetadataManager::propose(MetadataOp op) const {
  raft::ApplyResult applied = raft_->propose(op.serialize());
  if (!applied) return std::unexpected(std::move(applied).error());
  // The state machine queued this operation's snapshot before the proposal was answered.
  if (snapshots_) snapshots_->sync();
  return decode_apply_response(*applied);
}

std::vector<ShardInfo> MetadataManager::get_all_shards() const {
  return state_->read([](const MetadataState& s) {
    std::vector<ShardInfo> out;
    out.reserve(s.shards.size());
    for (const auto& [id, shard] : s.shards) out.push_back(shard);
    return out;
  });
}

std::vector<CfMetadata> MetadataManager::get_column_families() const {
  return state_->read([](const MetadataState& s) {
    std::vector<CfMetadata> out;
    out.reserve(s.column_families.size());
    for (const auto& [name, cf] : s.column_families) out.push_back(cf);
    return out;
  });
}

std::optional<NodeInfo> MetadataManager::get_node(std::uint64_t node_id) const {
  return state_->read([&](const MetadataState& s) -> std::optional<NodeInfo> {
    auto it = s.nodes.find(node_id);
    if (it == s.nodes.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<VectorIndexMeta> MetadataManager::get_vector_index(std::string_view index_name) const {
  return state_->read([&](const MetadataState& s) -> std::optional<VectorIndexMeta> {
    auto it = s.vector_indexes.find(std::string(index_name));
    if (it == s.vector_indexes.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<std::vector<std::string>, std::string> MetadataManager::resolve_node_addrs(
    std::span<const std::uint64_t> node_ids) const {
  std::vector<std::string> addrs;
  addrs.reserve(node_ids.size());
  for (const std::uint64_t id : node_ids) {
    auto node = get_node(id);
    if (!node) return std::unexpected(fmt::format("node {} not registered", id));
    const std::string& addr = node->data_addr;
    addrs.push_back(addr.starts_with("http://") || addr.starts_with("https://") ? addr : "http://" + addr);
  }
  return addrs;
}

void MetadataManager::report_node_stats(NodeStatsCache stats) {
  LOG_INFO("--- Node {} stats ---", stats.node_id);
  for (const ReportedShardStats& shard : stats.shard_stats) {
    for (const ReportedCfStats& cf : shard.cf_stats) {
      LOG_INFO("  Shard {} | CF {} ({}): keys={}, sst_files={}, sst_bytes={}", shard.shard_id, cf.cf_id, cf.cf_name,
               cf.num_keys, cf.sst_file_count, cf.sst_total_bytes);
    }
  }
  std::lock_guard lock(node_stats_mutex_);
  const std::uint64_t id = stats.node_id;
  node_stats_.insert_or_assign(id, std::move(stats));
}

std::optional<NodeStatsCache> MetadataManager::node_stats(std::uint64_t node_id) const {
  std::lock_guard lock(node_stats_mutex_);
  auto it = node_stats_.find(node_id);
  if (it == node_stats_.end()) return std::nullopt;
  return it->second;
}

std::vector<MetadataOp> MetadataManager::current_state_as_ops() const {
  return state_->read([](const MetadataState& s) {
    std::vector<MetadataOp> ops;
    ops.reserve(s.nodes.size() + s.column_families.size() + s.shards.size() + s.vector_indexes.size());
    for (const auto& [id, node] : s.nodes) ops.emplace_back(ops::RegisterNode{node});
    for (const auto& [name, cf] : s.column_families) {
      ops.emplace_back(ops::CreateColumnFamily{cf.name, cf.cf_id, CfOptions{}, cf.cf_type});
    }
    for (const auto& [id, shard] : s.shards) ops.emplace_back(ops::CreateShard{shard});
    for (const auto& [name, index] : s.vector_indexes) ops.emplace_back(ops::CreateVectorIndex{index});
    return ops;
  });
}

std::expected<void, std::string> MetadataManager::register_node(const NodeInfo& node) const {
  if (auto registered = propose(ops::RegisterNode{node}); !registered) return std::unexpected(registered.error());

  struct Plan {
    std::vector<std::string> unsharded;  // column families without any shard
    std::vector<std::uint64_t> replicas;
    std::uint64_t next_shard_id = 0;
  };
  const Plan plan = state_->read([](const MetadataState& s) {
    std::unordered_set<std::string_view> sharded;
    for (const auto& [id, shard] : s.shards) sharded.insert(shard.cf);
    Plan p;
    for (const auto& [name, cf] : s.column_families) {
      if (!sharded.contains(name)) p.unsharded.push_back(name);
    }
    for (const auto& [id, n] : s.nodes) p.replicas.push_back(id);
    p.next_shard_id = s.next_shard_id;
    return p;
  });

  std::uint64_t shard_id = plan.next_shard_id;
  for (const std::string& cf : plan.unsharded) {
    LOG_INFO("[MetadataManager] auto-creating shard {} for cf='{}' on node {}", shard_id, cf, node.node_id);
    ShardInfo shard;
    shard.id = shard_id;
    shard.cf = cf;
    shard.leader_node = node.node_id;
    shard.replicas = plan.replicas;
    shard.status = ShardStatus::Normal;
    if (auto created = propose(ops::CreateShard{std::move(shard)}); !created) {
      // A registration running at the same time may have given the family its shard first;
      // then the catalogue refuses this one as overlapping, and the family is served.
      const bool served = state_->read([&](const MetadataState& s) {
        for (const auto& [id, existing] : s.shards) {
          if (existing.cf == cf) return true;
        }
        return false;
      });
      if (!served) return std::unexpected(created.error());
    }
    // The catalogue refuses the largest id; wrapping past it would name stored shards.
    if (shard_id != std::numeric_limits<std::uint64_t>::max()) ++shard_id;
  }
  return {};
}

}  // namespace zududor::metadata
