/*
 * Builds a storage node from a data directory and takes it down again. The open runs as a chain in
 * which each stage feeds the next: recorded requests become graph configs and merge operators,
 * those open the database, and the database and vector manager go into the state machine that Raft
 * drives. Any failing step returns its text at once, and the half-built node is then destroyed by
 * the same destructor that serves a normal shutdown. The catalogue and the vector manager are
 * shared pointers, since the state machine and the services keep using them after the open
 * returns.
 */
#include "network/service/data_node.h"

#include <fmt/format.h>

#include <chrono>

#include "network/service/index_requests.h"
#include "raft/entry_kind.h"
#include "raft/hybrid_state_machine.h"
#include "util/text.h"

namespace zududor::network::service {
namespace {

// How long open waits for a single-member group to elect itself.
constexpr auto kLeadershipWait = std::chrono::seconds(30);

// Proposes an empty entry until one is committed: then every entry logged before it is
// applied.
bool apply_logged_entries(raft::RaftNode& raft) {
  const auto deadline = std::chrono::steady_clock::now() + kLeadershipWait;
  auto leader = raft.leader_watch();
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<raft::Leadership> leading = leader.borrow_and_update();
    // Leading is not enough: the proposal must also succeed. If it fails, the loop waits for the
    // next leadership change before it tries again, and gives up when the 30 seconds are over.
    if (leading && leading->node_id == raft.node_id() &&
        raft.propose(raft::encode_batch_entry(engine::wal::WriteBatch()))) {
      return true;
    }
    if (!leader.changed_until(deadline)) return false;
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<DataNode>, std::string> DataNode::open(const std::filesystem::path& dir,
                                                                     DataNodeOptions options) {
  auto catalogue = IndexCatalogue::load(dir);
  if (!catalogue) return std::unexpected(fmt::format("failed to load the index catalogue: {}", catalogue.error().to_string()));
  std::shared_ptr<IndexCatalogue> indexes = std::move(*catalogue);

  std::vector<std::pair<engine::graph::GraphEngineConfig, std::string>> graphs;
  for (const auto& [name, request] : indexes->graph_indexes()) {
    auto config = parse_graph_index_request(request);
    if (!config) return std::unexpected(fmt::format("failed to reopen graph '{}': {}", name, config.error().error_message()));
    // These have to be collected before the database is opened, because open_internal takes the
    // complete map. An operator the caller gave under the same family name is replaced by the
    // graph's.
    for (auto& [family, op] : engine::graph::GraphEngine::merge_operators(name, config->m_max0, *config)) {
      options.merge_operators[family] = std::move(op);
    }
    graphs.emplace_back(std::move(*config), name);
  }

  auto db = db::DBImpl::open_internal(dir, options.merge_operators, options.db_options);
  if (!db) return std::unexpected(fmt::format("failed to open the database: {}", db.error().to_string()));
  std::unique_ptr<DataNode> node(new DataNode());
  node->db_ = *db;

  auto vectors = options.vectors ? options.vectors : std::make_shared<engine::vector::VectorIndexManager>();
  for (const auto& [name, request] : indexes->vector_indexes()) {
    // The returned optional holds an error, so an engaged value means the index was refused and an
    // empty one means success.
    if (auto refused = create_index_on_manager(*vectors, request, options.vector_data_dir)) {
      return std::unexpected(fmt::format("failed to recreate vector index '{}': {}", name, refused->error_message()));
    }
  }
  if (options.vector_data_dir) {
    node->vector_load_ = vectors->load_from_dir(*options.vector_data_dir);
    // A save recorded the Raft index its files cover, and the log may be compacted up to it:
    // unless every saved index came back, writes that only those files held would be missing.
    std::error_code ec;
    // The error_code overload of exists does not throw; if the path cannot be examined it yields
    // false, and the open goes on as if no save had been recorded.
    if (vectors->durable_index() == 0 &&
        std::filesystem::exists(engine::vector::VectorIndexManager::applied_index_path(*options.vector_data_dir), ec)) {
      return std::unexpected(fmt::format(
          "the saved vector indexes in {} cannot all be read back, and the raft log may no longer hold the writes "
          "they cover",
          text::debug_path(*options.vector_data_dir)));
    }
  }

  // The graphs' column families are registered as their groups before anything is applied.
  std::vector<std::shared_ptr<engine::graph::GraphEngine>> engines;
  for (const auto& [config, name] : graphs) {
    auto ids = engine::graph::GraphEngine::open_graph_cfs(*node->db_, name, config.m_max0, config);
    if (!ids) return std::unexpected(fmt::format("failed to reopen graph '{}': {}", name, ids.error().to_string()));
    engines.push_back(std::make_shared<engine::graph::GraphEngine>(config, *ids));
  }

  // A group of several peers gets no default path: with three peers and no wal_path the setting
  // stays empty, while with none or one the log goes under dir.
  if (!options.raft.wal_path && options.raft.peers.size() <= 1) options.raft.wal_path = raft::wal_path_in(dir);
  // The callback captures the catalogue pointer by value, so the catalogue lives as long as the
  // state machine that asks it.
  auto group = raft::RaftNode::with_state_machine(
      options.raft, std::make_unique<raft::HybridStateMachine>(
                        node->db_, vectors, options.vector_data_dir,
                        [indexes](std::string_view name, std::uint64_t log_index) {
                          return indexes->predates_vector_index(name, log_index);
                        }), std::move(options.deps));
  if (!group) return std::unexpected(fmt::format("failed to start the Raft group: {}", group.error()));
  raft::RaftNode raft = group->node;
  raft.spawn(std::move(group->core));
  node->kv_ = KvService::with_raft(node->db_, raft);
  node->kv_->set_vector_manager(vectors);

  if (options.raft.peers.size() <= 1 && !apply_logged_entries(raft)) {
    return std::unexpected("the Raft group did not become leader");
  }
  // The backends are rebuilt only now because they read the database, which for a single-member
  // group holds every logged entry by this point. An engine is registered after its restore
  // succeeded, so a failed one is never served.
  for (const auto& engine : engines) {
    if (auto restored = engine->restore_backend(*node->db_); !restored) {
      return std::unexpected(fmt::format("failed to reopen graph '{}': {}", engine->name(), restored.error().to_string()));
    }
    node->kv_->register_graph_engine(engine->name(), engine);
  }

  auto service = GrpcKvService::open(node->kv_, indexes, options.vector_data_dir);
  if (!service) return std::unexpected(std::move(service).error());
  node->service_ = std::move(*service);
  return node;
}

// The members are checked for null because a failed open can leave them unset: if a graph's
// families cannot be reopened, db_ exists but kv_ does not. Raft is closed before the database, as
// its state machine writes there.
DataNode::~DataNode() {
  service_.reset();
  if (kv_) kv_->raft().close();
  kv_.reset();
  if (db_) db_->flush_and_close();
}

}  // namespace zududor::network::service
