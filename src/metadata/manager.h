// MetadataManager: the catalogue's facade on a catalogue member.
//
// It starts the catalogue (restoring the newest snapshot of its data directory, creating the
// shared state, the change feed and the catalogue state machine, and having the catalogue's
// Raft group built around that state machine) and then serves what the catalogue service
// needs: propose to change the catalogue through Raft, queries on the replicated state, the
// change feed, the node statistics cache, node registration and index training.
//
// The manager never changes the state itself: the state machine applies committed entries,
// on every member. It is shared by reference counting, and every operation may run on any
// thread at the same time; queries hold the read lock only while they copy.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metadata/index_training.h"
#include "metadata/op.h"
#include "metadata/snapshot_writer.h"
#include "metadata/state.h"
#include "metadata/state_machine.h"
#include "raft/config.h"
#include "raft/core.h"
#include "raft/node.h"
#include "raft/proposer.h"

namespace zududor::metadata {

// One node's latest statistics report.
struct ReportedCfStats {
  std::uint32_t cf_id = 0;
  std::string cf_name;
  std::uint64_t num_keys = 0;  // memtable entries + SST entries
  std::uint64_t sst_file_count = 0;
  std::uint64_t sst_total_bytes = 0;
  friend bool operator==(const ReportedCfStats&, const ReportedCfStats&) = default;
};
struct ReportedShardStats {
  std::uint64_t shard_id = 0;
  std::vector<ReportedCfStats> cf_stats;
  friend bool operator==(const ReportedShardStats&, const ReportedShardStats&) = default;
};
struct NodeStatsCache {
  std::uint64_t node_id = 0;
  std::vector<ReportedShardStats> shard_stats;
  friend bool operator==(const NodeStatsCache&, const NodeStatsCache&) = default;
};

// A proposal's outcome: on success the id the catalogue assigned (CreateBranch,
// RegisterWatch) or nothing; otherwise the Raft group's error text ("not leader, hint: ...")
// or the catalogue's reason for refusing the operation.
using ProposeResult = std::expected<std::optional<std::uint64_t>, std::string>;

struct CatalogueGroup;

// Settings of a catalogue member.
struct CatalogueOptions {
  // How many storage nodes must have registered before a registration makes the column
  // families' first shards (register_node). A first shard is replicated on the nodes
  // registered when it is made, and a shard's Raft group keeps its members for life: with 1,
  // the built-in families live on the first node to register alone.
  std::uint64_t initial_nodes = 1;
};

class MetadataManager {
 public:
  // Builds the catalogue's Raft group around the state machine it is handed (the group owns
  // it from then on) and returns the handle through which the manager proposes.
  using GroupBuilder = std::function<std::shared_ptr<raft::Proposer>(std::unique_ptr<raft::StateMachine>)>;

  // With a data directory: opens the snapshot store in "<data_dir>/metadata", restores the
  // newest readable snapshot and snapshots the catalogue after every applied operation.
  // Fails with "failed to create metadata store: ..." when the directory cannot be created,
  // and with "failed to load metadata snapshot: ..." when snapshot files exist but none can
  // be read (starting empty would lose the catalogue). Without a directory it starts from
  // MetadataState's initial catalogue and writes nothing.
  static std::expected<std::shared_ptr<MetadataManager>, std::string> with_data_dir(
      const std::optional<std::filesystem::path>& data_dir, const GroupBuilder& build_group,
      CatalogueOptions options = {});

  // The catalogue with its Raft group as a catalogue member runs it; the caller runs the
  // returned core (RaftNode::spawn) and serves the group's Raft RPCs through the node. With a
  // data directory, as with_data_dir, and the group keeps its term, vote and log in the Raft
  // WAL of that directory (raft::wal_path_in), so a restarted member resumes right after its
  // newest snapshot; one whose newest readable snapshot is older than where its compacted log
  // begins (a newer one damaged or gone) does not start, and the error names the snapshot it
  // fell back to, those it moved aside and the WAL. A directory holding snapshots but no Raft WAL (written before the
  // catalogue kept one) starts a one-member group from its newest snapshot; a member of a
  // larger group refuses it, not knowing its vote. Other errors: those of the group's
  // construction (RaftNode::with_state_machine).
  static std::expected<CatalogueGroup, std::string> with_raft_group(raft::RaftConfig config,
                                                                   const std::optional<std::filesystem::path>& data_dir,
                                                                   raft::CoreDeps deps = {},
                                                                   CatalogueOptions options = {});

  // Proposes the operation's JSON text and waits until it is applied on the leader. A
  // CreateColumnFamily without a creation time gets this member's clock first, so that every
  // copy records the same time. No retry, no redirection to the leader.
  ProposeResult propose(MetadataOp op) const;

  std::vector<ShardInfo> get_all_shards() const;
  std::vector<CfMetadata> get_column_families() const;
  std::optional<NodeInfo> get_node(std::uint64_t node_id) const;
  std::optional<VectorIndexMeta> get_vector_index(std::string_view index_name) const;

  // The data address of each node, in order, with "http://" put in front unless it already
  // starts with "http://" or "https://". Fails with "node {} not registered" at the first
  // unknown id.
  std::expected<std::vector<std::string>, std::string> resolve_node_addrs(std::span<const std::uint64_t> node_ids) const;

  // Logs the report and keeps it as the node's latest.
  void report_node_stats(NodeStatsCache stats);
  // The latest report of a node.
  std::optional<NodeStatsCache> node_stats(std::uint64_t node_id) const;

  // Registers a storage node, then, once at least CatalogueOptions::initial_nodes nodes are
  // registered, gives every column family without a shard one shard over the whole key range,
  // led by this node and replicated on every registered node: one CreateFirstShard after the
  // other until the catalogue has nothing left to create. The catalogue picks the families and
  // the ids as it applies them, so registrations running at the same time, on this member or
  // through an earlier leader, never create two shards for one family or give two shards one
  // id. Stops at the first failed proposal.
  std::expected<void, std::string> register_node(const NodeInfo& node) const;

  // Index training (index_training.h for the steps). The remote calls go through `nodes`.
  std::expected<void, std::string> train_vector_index(std::string_view index_name, TrainingBackend& nodes) const;
  // Returns the number of centroids recorded.
  std::expected<std::uint32_t, std::string> train_coarse_routing(std::string_view index_name,
                                                                 const CoarseRoutingParams& params,
                                                                 TrainingBackend& nodes) const;

  // The change feed: every operation applied from now on, with its position.
  ChangeFeed& feed() const { return *feed_; }
  const MetadataStateHandle& state() const { return state_; }
  raft::Proposer& raft() const { return *raft_; }

 private:
  struct Opened;
  // The snapshot store and the catalogue of `data_dir` (or a fresh one without).
  static std::expected<Opened, std::string> open(const std::optional<std::filesystem::path>& data_dir);

  MetadataManager(MetadataStateHandle state, std::shared_ptr<ChangeFeed> feed, CatalogueOptions options)
      : state_(std::move(state)), feed_(std::move(feed)), options_(options) {}

  // Samples every node of the index for training vectors, at most `max_samples` from each and
  // no more than one message holds, all of one dimension (the record's when it has one).
  std::expected<TrainingSamples, std::string> sample_nodes(const VectorIndexMeta& meta,
                                                           std::span<const std::string> addrs,
                                                           std::uint32_t max_samples, TrainingBackend& nodes) const;
  // Records trained centroids in the index's catalogue record.
  std::expected<void, std::string> record_centroids(const VectorIndexMeta& meta, std::vector<float> centroids,
                                                    std::uint32_t dim, std::uint32_t nprobe) const;

  std::shared_ptr<raft::Proposer> raft_;
  MetadataStateHandle state_;
  std::shared_ptr<ChangeFeed> feed_;
  const CatalogueOptions options_;
  mutable std::mutex node_stats_mutex_;
  std::unordered_map<std::uint64_t, NodeStatsCache> node_stats_;
};

// A catalogue member's catalogue and Raft group, the core not yet running.
struct CatalogueGroup {
  std::shared_ptr<MetadataManager> manager;
  raft::RaftNode node;
  std::unique_ptr<raft::RaftCore> core;
};

}  // namespace zududor::metadata
