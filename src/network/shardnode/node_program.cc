#include "network/shardnode/node_program.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "db/db_impl.h"
#include "engine/vector/manager.h"
#include "metadata/manager.h"
#include "network/cartograph/grpc_cartograph.h"
#include "network/cartograph/grpc_metadata_raft_service.h"
#include "network/raft_service/grpc_raft_service.h"
#include "network/raft_service/raft_transport.h"
#include "network/service/grpc_kv_service.h"
#include "network/shardnode/serving.h"
#include "raft/hybrid_state_machine.h"
#include "raft/node.h"
#include "util/logging/logging.h"
#include "util/shutdown_signal.h"
#include "util/text.h"

namespace zududor::network::shardnode {

namespace {

namespace fs = std::filesystem;
using util::ProgramError;

constexpr std::string_view kLogTarget = "shardnode";
// How long start-up waits for a one-member group to elect itself before serving anyway.
constexpr std::chrono::seconds kSelfElection{10};

std::unexpected<ProgramError> fail(std::string message) {
  return std::unexpected(ProgramError{std::move(message), {}});
}

raft::CoreDeps transport_to(const raft::RaftConfig& config, const char* service) {
  raft::CoreDeps deps;
  if (!config.remote_peer_ids().empty()) {
    deps.transport = std::make_shared<raft_service::RaftTransport>(config, service);
  }
  return deps;
}

// The data-plane service over the node's database and group.
std::shared_ptr<service::GrpcKvService> data_plane(const std::shared_ptr<db::DBImpl>& db, const raft::RaftNode& node) {
  return std::make_shared<service::GrpcKvService>(service::KvService::with_raft(db, node));
}

}  // namespace

std::expected<void, ProgramError> serve_shardnode(const DataServerOptions& options,
                                                  std::chrono::milliseconds drain_deadline) {
  if (std::holds_alternative<ShardMode>(options.mode)) {
    return serve_shard_mode(options, std::get<ShardMode>(options.mode), drain_deadline);
  }
  if (std::holds_alternative<ClusterMode>(options.mode)) {
    return serve_cluster(options, std::get<ClusterMode>(options.mode), drain_deadline);
  }
  return serve_standalone(options, drain_deadline);
}

std::expected<void, ProgramError> serve_standalone(const DataServerOptions& options,
                                                   std::chrono::milliseconds drain_deadline) {
  const fs::path data_dir = options.data_dir;
  const util::SocketAddr listen = *util::parse_socket_addr(options.listen_addr);  // checked by from_env
  LOG_INFO("Opening ZududOR database at {}", options.data_dir);
  if (auto created = create_data_dir(data_dir); !created) return std::unexpected(created.error());
  util::OpenOptions open_options;
  open_options.enable_write_ahead_log = false;  // the Raft log is the log of record
  auto db = db::DBImpl::open_with_options(data_dir, open_options);
  if (!db) return fail(db.error().to_string());

  raft::RaftConfig config;
  config.node_id = 1;
  config.peers = {raft::PeerInfo{1, options.listen_addr}};
  config.wal_path = raft::wal_path_in(data_dir);
  config.reapply_on_replay = true;
  auto group = raft::RaftNode::create(config, *db);
  if (!group) return fail(group.error());
  const raft::RaftNode node = group->node;
  LOG_INFO("Starting in standalone mode on {}", options.listen_addr);

  // The member alone elects itself within an election timeout, before it serves: a node
  // that answers is ready for writes.
  auto leader = node.leader_watch();
  node.spawn(std::move(group->core));
  const auto elected_by = std::chrono::steady_clock::now() + kSelfElection;
  while (!node.is_leader() && leader.changed_until(elected_by)) {
  }

  auto server = grpc_service::configured_server();
  if (auto added = server.add_service(service::GrpcKvService::into_server(data_plane(*db, node))); !added) {
    return fail(added.error());
  }
  LOG_INFO("ZududOR gRPC server listening on {}", listen.to_string());
  auto running = bind_server(server, listen, "gRPC server");
  if (!running) return std::unexpected(running.error());
  auto signals = util::ShutdownSignal::install(kLogTarget);
  if (!signals) return fail(signals.error());

  (*signals)->wait();
  util::drain_or_exit(**signals, [&] {
    (*running)->shutdown(drain_deadline);
    node.close();
    (*db)->flush_and_close();
  });
  LOG_INFO("shardnode shut down cleanly.");
  return {};
}

std::expected<void, ProgramError> serve_cluster(const DataServerOptions& options, const ClusterMode& mode,
                                                std::chrono::milliseconds drain_deadline) {
  const fs::path data_dir = options.data_dir;
  const util::SocketAddr listen = *util::parse_socket_addr(options.listen_addr);  // checked by from_env
  LOG_INFO("Opening ZududOR database at {}", options.data_dir);
  if (auto created = create_data_dir(data_dir); !created) return std::unexpected(created.error());
  auto db = db::DBImpl::open(data_dir);
  if (!db) return fail(db.error().to_string());
  LOG_INFO("Starting in cluster mode: node_id={} peers={} addr={}", mode.raft_config.node_id,
           raft::debug_peers(mode.raft_config.peers), options.listen_addr);

  // The vector indexes replicated through the group are saved beside the database.
  const fs::path vector_dir = data_dir / "vector-indexes";
  auto vectors = std::make_shared<engine::vector::VectorIndexManager>();
  if (auto loaded = vectors->load_from_dir(vector_dir); !loaded) {
    LOG_WARN("failed to load vector indexes: {}", loaded.error());
  }
  raft::RaftConfig config = mode.raft_config;
  config.wal_path = raft::wal_path_in(data_dir);
  auto group =
      raft::RaftNode::with_state_machine(config, std::make_unique<raft::HybridStateMachine>(*db, vectors, vector_dir),
                                         transport_to(config, raft_service::kRaftServiceName));
  if (!group) return fail(group.error());
  const raft::RaftNode node = group->node;

  auto server = grpc_service::configured_server();
  std::vector<std::expected<void, std::string>> added;
  added.push_back(server.add_service(service::GrpcKvService::into_server(data_plane(*db, node))));
  added.push_back(server.add_service(raft_service::GrpcRaftService::into_server(node)));

  std::optional<metadata::CatalogueGroup> catalogue;
  if (mode.meta_raft_config) {
    LOG_INFO("Starting embedded metadata Raft: node_id={} peers={}", mode.meta_raft_config->node_id,
             raft::debug_peers(mode.meta_raft_config->peers));
    const fs::path catalogue_dir = data_dir / "catalogue";
    if (auto created = create_data_dir(catalogue_dir); !created) return std::unexpected(created.error());
    auto built = metadata::MetadataManager::with_raft_group(
        *mode.meta_raft_config, catalogue_dir,
        transport_to(*mode.meta_raft_config, raft_service::kMetadataRaftServiceName));
    if (!built) return fail(built.error());
    catalogue = std::move(*built);
    added.push_back(server.add_service(cartograph::GrpcCartograph::into_server(catalogue->manager)));
    added.push_back(server.add_service(cartograph::GrpcMetadataRaftService::into_server(catalogue->node)));
  }
  for (const auto& result : added) {
    if (!result) return fail(result.error());
  }
  LOG_INFO("Starting gRPC server on {}", options.listen_addr);
  auto running = bind_server(server, listen, "gRPC server");
  if (!running) return std::unexpected(running.error());
  auto signals = util::ShutdownSignal::install(kLogTarget);
  if (!signals) return fail(signals.error());
  // The groups join only once their members can reach this node.
  node.spawn(std::move(group->core));
  if (catalogue) catalogue->node.spawn(std::move(catalogue->core));

  (*signals)->wait();
  util::drain_or_exit(**signals, [&] {
    (*running)->shutdown(drain_deadline);
    if (catalogue) catalogue->node.close();
    node.close();
    if (auto saved = vectors->save_to_dir(vector_dir); !saved) {
      LOG_WARN("failed to save vector indexes: {}", saved.error());
    }
    (*db)->flush_and_close();
  });
  LOG_INFO("shardnode shut down cleanly.");
  return {};
}

}  // namespace zududor::network::shardnode
