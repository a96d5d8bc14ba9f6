/*
 * Turns parsed settings into a serving storage node and blocks until it is told to stop.
 * serve_shardnode settles the process-wide limits and hands over to one mode. The two modes
 * written out here open the database first, build the services from it, bind the listener and then
 * wait on the signals. A failure before the wait returns early and leaves the clean-up to the
 * locals' destructors, which run in reverse order of declaration, so a running server goes before
 * the node it answers from.
 */
#include "network/shardnode/node_program.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "metadata/manager.h"
#include "network/cartograph/grpc_cartograph.h"
#include "network/cartograph/grpc_metadata_raft_service.h"
#include "network/grpc_service/call_stream_server.h"
#include "network/raft_service/grpc_raft_service.h"
#include "network/raft_service/raft_transport.h"
#include "network/service/data_node.h"
#include "network/service/grpc_kv_service.h"
#include "network/shardnode/serving.h"
#include "raft/node.h"
#include "util/file_limit.h"
#include "util/logging/logging.h"
#include "util/shutdown_signal.h"
#include "util/text.h"

namespace zududor::network::shardnode {

namespace {

namespace fs = std::filesystem;
using util::ProgramError;

constexpr std::string_view kLogTarget = "shardnode";

// Returns std::unexpected rather than a full result, so `return fail(...)` converts to an expected
// of any value type, void or a pointer.
std::unexpected<ProgramError> fail(std::string message) {
  return std::unexpected(ProgramError{std::move(message), {}});
}

// A config that lists no other member leaves the default CoreDeps untouched, and no transport is
// made. Otherwise `service` picks the gRPC service the messages are sent to, which keeps the data
// group and the catalogue group apart on one shared address; it has to match the service that
// serve_cluster registers for that group.
raft::CoreDeps transport_to(const raft::RaftConfig& config, const char* service) {
  raft::CoreDeps deps;
  if (!config.remote_peer_ids().empty()) {
    deps.transport = std::make_shared<raft_service::RaftTransport>(config, service);
  }
  return deps;
}

// The storage node's parts (database, vector indexes, graphs, Raft group, data-plane service)
// opened from its data directory.
std::expected<std::unique_ptr<service::DataNode>, ProgramError> open_data_node(const fs::path& data_dir,
                                                                               raft::RaftConfig config,
                                                                               raft::CoreDeps deps) {
  service::DataNodeOptions node_options;
  // `config` is a by-value copy, so the caller's settings keep their own wal_path while the log of
  // this node lands in its data directory.
  config.wal_path = raft::wal_path_in(data_dir);
  node_options.raft = std::move(config);
  node_options.deps = std::move(deps);
  node_options.vector_data_dir = data_dir / "vector-indexes";
  auto node = service::DataNode::open(data_dir, std::move(node_options));
  if (!node) return fail(std::move(node).error());
  return std::move(*node);
}

}  // namespace

std::expected<void, ProgramError> serve_shardnode(const DataServerOptions& options, util::ShutdownSignal& signals,
                                                  std::chrono::milliseconds drain_deadline) {
  // Done before any mode opens a database or a socket, since both use up file descriptors.
  util::raise_file_limit();
  const auto limits = grpc_service::ServerLimits::from_env();
  // Bad limits refuse the start here, before a data directory has been created.
  if (!limits) return fail(limits.error());
  // Clients reach a node through the gateway, which adds its routing fields to what it forwards.
  const grpc_service::ServerLimits node_limits = limits->behind_gateway();
  // Whatever is neither shard nor cluster runs standalone, so a further alternative in NodeMode
  // would end up there too, without a compile error, unless it gets a branch here.
  if (std::holds_alternative<ShardMode>(options.mode)) {
    return serve_shard_mode(options, std::get<ShardMode>(options.mode), node_limits, signals, drain_deadline);
  }
  if (std::holds_alternative<ClusterMode>(options.mode)) {
    return serve_cluster(options, std::get<ClusterMode>(options.mode), node_limits, signals, drain_deadline);
  }
  return serve_standalone(options, node_limits, signals, drain_deadline);
}

std::expected<void, ProgramError> serve_standalone(const DataServerOptions& options,
                                                   const grpc_service::ServerLimits& limits,
                                                   util::ShutdownSignal& signals,
                                                   std::chrono::milliseconds drain_deadline) {
  const fs::path data_dir = options.data_dir;
  // The result is dereferenced without a test, so a caller that fills DataServerOptions by hand
  // must supply a listen_addr that parses.
  const util::SocketAddr listen = *util::parse_socket_addr(options.listen_addr);  // checked by from_env
  LOG_INFO("Opening ZududOR database at {}", options.data_dir);
  if (auto created = create_data_dir(data_dir); !created) return std::unexpected(created.error());
  raft::RaftConfig config;
  config.node_id = 1;
  // The peer's id must equal node_id: with 1 in both places no remote member is left, so the group
  // is its own majority and the empty CoreDeps passed below suffice.
  config.peers = {raft::PeerInfo{1, options.listen_addr}};
  // The member alone applies everything it logged before it serves: a node that answers is
  // ready for writes and misses no acknowledged one.
  auto node = open_data_node(data_dir, std::move(config), {});
  if (!node) return std::unexpected(node.error());
  LOG_INFO("Starting in standalone mode on {}", options.listen_addr);

  auto server = grpc_service::configured_server();
  if (auto added = server.add_service(service::GrpcKvService::into_server((*node)->service())); !added) {
    return fail(added.error());
  }
  if (auto added = server.add_service(grpc_service::call_streams_service()); !added) return fail(added.error());
  LOG_INFO("ZududOR gRPC server listening on {}", listen.to_string());
  auto running = bind_server(server, listen, "gRPC server", limits);
  if (!running) return std::unexpected(running.error());

  signals.wait();
  // Calls in progress still use the node's service, so the server has to finish or cancel them
  // before the node is destroyed.
  util::drain_or_exit(signals, [&] {
    (*running)->shutdown(drain_deadline);
    // `node` is an expected around a unique_ptr, so the arrow reaches the pointer's own reset():
    // the DataNode is destroyed here, inside the drain, and not at the end of the scope.
    node->reset();  // stops the Raft group, then flushes and closes the database
  });
  LOG_INFO("shardnode shut down cleanly.");
  return {};
}

std::expected<void, ProgramError> serve_cluster(const DataServerOptions& options, const ClusterMode& mode,
                                                const grpc_service::ServerLimits& limits, util::ShutdownSignal& signals,
                                                std::chrono::milliseconds drain_deadline) {
  const fs::path data_dir = options.data_dir;
  const util::SocketAddr listen = *util::parse_socket_addr(options.listen_addr);  // checked by from_env
  LOG_INFO("Opening ZududOR database at {}", options.data_dir);
  if (auto created = create_data_dir(data_dir); !created) return std::unexpected(created.error());
  LOG_INFO("Starting in cluster mode: node_id={} peers={} addr={}", mode.raft_config.node_id,
           raft::debug_peers(mode.raft_config.peers), options.listen_addr);
  // Group and transport are built from the same raft_config, so the members that vote and the
  // peers that are dialled cannot differ.
  auto data_node =
      open_data_node(data_dir, mode.raft_config, transport_to(mode.raft_config, raft_service::kRaftServiceName));
  if (!data_node) return std::unexpected(data_node.error());
  const raft::RaftNode node = (*data_node)->raft();

  auto server = grpc_service::configured_server();
  // Results are gathered here and tested in one loop once the optional catalogue services are in;
  // the first failure in order of registration is reported, before any address is bound.
  std::vector<std::expected<void, std::string>> added;
  added.push_back(server.add_service(service::GrpcKvService::into_server((*data_node)->service())));
  added.push_back(server.add_service(raft_service::GrpcRaftService::into_server(node)));
  added.push_back(server.add_service(grpc_service::call_streams_service()));

  // Declared outside the block because it is needed long after it: the core is moved out when the
  // group is spawned, and the node is closed at the stop. Empty means no catalogue is hosted.
  std::optional<metadata::CatalogueGroup> catalogue;
  if (mode.meta_raft_config) {
    LOG_INFO("Starting embedded metadata Raft: node_id={} peers={}", mode.meta_raft_config->node_id,
             raft::debug_peers(mode.meta_raft_config->peers));
    const fs::path catalogue_dir = data_dir / "catalogue";
    if (auto created = create_data_dir(catalogue_dir); !created) return std::unexpected(created.error());
    // Builds the group without running it; the core comes back in the result and waits there until
    // the listener is bound.
    auto built = metadata::MetadataManager::with_raft_group(
        *mode.meta_raft_config, catalogue_dir,
        transport_to(*mode.meta_raft_config, raft_service::kMetadataRaftServiceName), {mode.meta_initial_nodes});
    if (!built) return fail(built.error());
    catalogue = std::move(*built);
    added.push_back(server.add_service(cartograph::GrpcCartograph::into_server(catalogue->manager)));
    added.push_back(server.add_service(cartograph::GrpcMetadataRaftService::into_server(catalogue->node)));
  }
  for (const auto& result : added) {
    if (!result) return fail(result.error());
  }
  LOG_INFO("Starting gRPC server on {}", options.listen_addr);
  auto running = bind_server(server, listen, "gRPC server", limits);
  if (!running) return std::unexpected(running.error());
  // The catalogue group joins only once its members can reach this node.
  if (catalogue) catalogue->node.spawn(std::move(catalogue->core));

  signals.wait();
  // The server stops first because its services call into both groups; only then are the
  // catalogue's node and the data node closed.
  util::drain_or_exit(signals, [&] {
    (*running)->shutdown(drain_deadline);
    if (catalogue) catalogue->node.close();
    data_node->reset();  // stops the Raft group, then flushes and closes the database
  });
  LOG_INFO("shardnode shut down cleanly.");
  return {};
}

}  // namespace zududor::network::shardnode
