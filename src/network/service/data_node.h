// DataNode: the parts of a storage node that serves one database (standalone or cluster
// mode), opened from its data directory and put together: the database, the vector index
// manager, the Raft group whose state machine applies write batches to the database and vector
// batches to the manager, the KvService over both, the node's recorded indexes and graphs
// (IndexCatalogue) and the data-plane service.
//
// Open, in this order:
//   1. the index catalogue of the directory;
//   2. the database in the directory, with the caller's merge operators and those of every
//      recorded graph's adj family;
//   3. every recorded vector index, empty, with the settings it was created with; then the
//      saved vector indexes of the vector directory (load_from_dir): a saved SpFresh index
//      replaces its empty namesake, the in-memory ones are filled with their saved vectors,
//      and the Raft index the save covers is read. A load that fails before any save was
//      recorded does not stop the open (vector_load tells it; the log is then applied from its
//      start); one that cannot read back what a recorded save wrote does;
//   4. every recorded graph's column families, registered again as the graph's group;
//   5. the Raft group (for a standalone node its WAL in the directory): it applies again what
//      the database and the vector indexes do not hold, which refills the in-memory indexes;
//      a single-member group is waited for until it leads and has applied all it logged (an
//      empty entry committed), so that the node serves no read that misses an acknowledged
//      write; then each graph's engine, its vector backend rebuilt from the database;
//   6. the service, which picks the layout of the agent's records (open_node_families) from
//      what the database holds by then. A member of a multi-member group has applied only
//      what its database held at open: one whose unflushed shared-layout agent records are
//      still to be replayed from the group would take the own families.
// Errors name the step: "failed to load the index catalogue: {}", "failed to open the
// database: {}", "failed to recreate vector index '{}': {}", "failed to start the Raft group:
// {}", "the Raft group did not become leader", "failed to reopen graph '{}': {}", and the
// service's own, and "the saved vector indexes in {} cannot all be read back, and the raft
// log may no longer hold the writes they cover".
//
// Log compaction. With a vector directory, the vector indexes are saved there whenever the
// log's compaction waits for vector entries that no save holds yet (HybridStateMachine), and
// the log is compacted up to the Raft index that the last save covers; a restart loads the
// saved indexes and applies only the vector entries after that index. Without one, vector
// entries stay in the log: the in-memory index kinds are rebuilt from it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/db_impl.h"
#include "engine/vector/manager.h"
#include "engine/version/concat_merge_operator.h"
#include "network/service/grpc_kv_service.h"
#include "raft/config.h"
#include "raft/node.h"
#include "util/options.h"

namespace zududor::network::service {

struct DataNodeOptions {
  // node_id and peers of the group; a standalone node with no wal_path gets one in the data
  // directory.
  raft::RaftConfig raft;
  raft::CoreDeps deps;
  // By family name; both built-in families concatenate unless the caller says otherwise. The
  // graphs' own operators are added at open.
  engine::version::MergeOperatorMap merge_operators = engine::version::client_merge_operators();
  std::optional<util::OpenOptions> db_options;
  // Where SpFreshLsm indexes keep their stores and where the vector indexes are saved to and
  // loaded from; without one SpFreshLsm is refused and nothing is saved or loaded.
  std::optional<std::filesystem::path> vector_data_dir;
  // The vector index manager the node fills and serves; none: a new one of its own.
  std::shared_ptr<engine::vector::VectorIndexManager> vectors;
};

class DataNode {
 public:
  static std::expected<std::unique_ptr<DataNode>, std::string> open(const std::filesystem::path& dir,
                                                                    DataNodeOptions options);
  // Stops the Raft group, then flushes and closes the database.
  ~DataNode();
  DataNode(const DataNode&) = delete;
  DataNode& operator=(const DataNode&) = delete;

  const std::shared_ptr<KvService>& kv() const { return kv_; }
  const std::shared_ptr<GrpcKvService>& service() const { return service_; }
  const raft::RaftNode& raft() const { return kv_->raft(); }
  // How many saved vector indexes the open loaded (0 without a vector directory), or the
  // load's error text.
  const engine::vector::TextResult<std::size_t>& vector_load() const { return vector_load_; }

 private:
  DataNode() = default;

  std::shared_ptr<db::DBImpl> db_;
  std::shared_ptr<KvService> kv_;
  std::shared_ptr<GrpcKvService> service_;
  engine::vector::TextResult<std::size_t> vector_load_ = std::size_t{0};
};

}  // namespace zududor::network::service
