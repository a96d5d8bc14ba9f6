#include "metadata/manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "metadata/store.h"
#include "raft/wal.h"
#include "util/clock.h"
#include "util/logging/logging.h"

namespace zududor::metadata {

namespace {
constexpr std::string_view kLogTarget = "zududor::metadata::manager";
}  // namespace

struct MetadataManager::Opened {
  MetadataState state;
  MetadataStateMachine::Options options;
  std::shared_ptr<SnapshotWriter> snapshots;  // null without a data directory
};

std::expected<MetadataManager::Opened, std::string> MetadataManager::open(
    const std::optional<std::filesystem::path>& data_dir) {
  Opened opened;
  if (!data_dir) return opened;
  auto store = FileMetadataStore::open(*data_dir);
  if (!store) return std::unexpected("failed to create metadata store: " + store.error());
  auto loaded = (*store)->load_latest_snapshot();
  if (!loaded) return std::unexpected("failed to load metadata snapshot: " + loaded.error());
  if (*loaded) {
    opened.state = std::move((*loaded)->state);
    opened.options.applied_index = (*loaded)->index;
    opened.options.snapshot_term = (*loaded)->term;
    opened.options.origin = fmt::format("the catalogue snapshot {}", (*loaded)->path.string());
    if (!(*loaded)->set_aside.empty()) {
      std::vector<std::string> names;
      for (const auto& path : (*loaded)->set_aside) names.push_back(path.string());
      opened.options.origin += fmt::format(" (newer snapshots that could not be read were moved aside: {})",
                                           fmt::join(names, ", "));
    }
  } else {
    opened.options.origin = fmt::format("the catalogue snapshot folder {} (no snapshot in it)",
                                        (*store)->dir().string());
  }
  opened.snapshots = std::make_shared<SnapshotWriter>(std::move(*store));
  return opened;
}

std::expected<std::shared_ptr<MetadataManager>, std::string> MetadataManager::with_data_dir(
    const std::optional<std::filesystem::path>& data_dir, const GroupBuilder& build_group, CatalogueOptions options) {
  auto opened = open(data_dir);
  if (!opened) return std::unexpected(opened.error());
  auto state = std::make_shared<LockedMetadataState>(std::move(opened->state), opened->options.applied_index);
  auto feed = std::make_shared<ChangeFeed>();
  auto state_machine = std::make_unique<MetadataStateMachine>(state, feed, opened->snapshots, opened->options);
  std::shared_ptr<MetadataManager> manager(new MetadataManager(state, feed, options));
  manager->raft_ = build_group(std::move(state_machine));
  return manager;
}

namespace {

// A directory with catalogue snapshots but no Raft WAL gets a WAL whose log starts at the
// newest snapshot, so that the group resumes after it.
std::expected<void, std::string> seed_wal(const raft::RaftConfig& config, std::uint64_t index, std::uint64_t term) {
  const std::filesystem::path& path = *config.wal_path;
  std::error_code error;
  if (index == 0 || std::filesystem::exists(path, error)) return {};
  if (config.peers.size() != 1) {
    return std::unexpected(fmt::format(
        "catalogue snapshot {} found without the raft WAL {}: a member of a group of {} cannot rejoin without its "
        "vote and log (remove the snapshots to join as a new member)",
        index, path.string(), config.peers.size()));
  }
  auto wal = raft::RaftWalManager::open(path);
  if (!wal) return std::unexpected(fmt::format("failed to create raft WAL: {}", wal.error().to_string()));
  if (auto seeded = wal->wal->persist_truncate(index, term); !seeded) {
    return std::unexpected(fmt::format("failed to create raft WAL: {}", seeded.error().to_string()));
  }
  LOG_INFO("[MetadataManager] started the raft WAL {} at snapshot index {}", path.string(), index);
  return {};
}

}  // namespace

std::expected<CatalogueGroup, std::string> MetadataManager::with_raft_group(
    raft::RaftConfig config, const std::optional<std::filesystem::path>& data_dir, raft::CoreDeps deps,
    CatalogueOptions options) {
  auto opened = open(data_dir);
  if (!opened) return std::unexpected(opened.error());
  config.metrics_group = "catalogue";
  if (data_dir) {
    config.wal_path = raft::wal_path_in(*data_dir);
    if (auto seeded = seed_wal(config, opened->options.applied_index, opened->options.snapshot_term); !seeded) {
      return std::unexpected(seeded.error());
    }
  }
  auto state = std::make_shared<LockedMetadataState>(std::move(opened->state), opened->options.applied_index);
  auto feed = std::make_shared<ChangeFeed>();
  auto state_machine = std::make_unique<MetadataStateMachine>(state, feed, opened->snapshots, opened->options);
  auto built = raft::RaftNode::with_state_machine(std::move(config), std::move(state_machine), std::move(deps));
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<MetadataManager> manager(new MetadataManager(state, feed, options));
  manager->raft_ = std::make_shared<raft::RaftNode>(built->node);
  return CatalogueGroup{std::move(manager), std::move(built->node), std::move(built->core)};
}

ProposeResult MetadataManager::propose(MetadataOp op) const {
  if (auto* cf = std::get_if<ops::CreateColumnFamily>(&op.payload); cf && !cf->created_at) {
    cf->created_at = util::now_secs();
  }
  if (auto* cf = std::get_if<ops::AddColumnFamily>(&op.payload); cf && !cf->created_at) {
    cf->created_at = util::now_secs();
  }
  raft::ApplyResult applied = raft_->propose(op.serialize());
  if (!applied) return std::unexpected(std::move(applied).error());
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

std::expected<void, std::string> MetadataManager::register_node(const NodeInfo& node) const {
  if (auto registered = propose(ops::RegisterNode{node}); !registered) return std::unexpected(registered.error());
  // Counted on this member's catalogue, which holds the registration just applied: of
  // registrations racing each other, the one applied last counts them all and makes the shards.
  const std::size_t registered = state_->read([](const MetadataState& s) { return s.nodes.size(); });
  if (registered < options_.initial_nodes) {
    LOG_INFO("[MetadataManager] node {} registered; the first shards wait for {} of {} nodes", node.node_id,
             registered, options_.initial_nodes);
    return {};
  }
  for (;;) {
    auto created = propose(ops::CreateFirstShard{node.node_id});
    if (!created) return std::unexpected(created.error());
    if (!*created) return {};  // every column family has a shard
    const std::uint64_t id = **created;
    const std::string cf = state_->read([&](const MetadataState& s) {
      auto it = s.shards.find(id);
      return it == s.shards.end() ? std::string() : it->second.cf;
    });
    LOG_INFO("[MetadataManager] auto-creating shard {} for cf='{}' on node {}", id, cf, node.node_id);
  }
}

}  // namespace zududor::metadata
