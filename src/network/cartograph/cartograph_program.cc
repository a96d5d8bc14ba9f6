/*
 * Runs one catalogue member from its settings to its clean stop. from_env turns environment
 * variables into options, and serve_cartograph uses them to open the Raft group, build the two
 * gRPC services on the group's manager and node, and start the server. The Raft core is set going
 * only after the server has started, and on the way down the server is drained before the node is
 * closed. Failures come back as values, so the caller decides how the program ends.
 */
#include "network/cartograph/cartograph_program.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "metadata/manager.h"
#include "metrics/server.h"
#include "network/cartograph/grpc_cartograph.h"
#include "network/cartograph/grpc_metadata_raft_service.h"
#include "network/grpc_service/configured_server.h"
#include "network/raft_service/raft_transport.h"
#include "util/env.h"
#include "util/file_limit.h"
#include "util/logging/logging.h"
#include "util/shutdown_signal.h"
#include "util/socket_addr.h"
#include "util/text.h"

namespace zududor::network::cartograph {

namespace {

constexpr std::string_view kLogTarget = "cartograph";
constexpr const char* kDefaultAddr = "0.0.0.0:8379";

}  // namespace

// The order of the reads matters: the default peer list is built from the address and the node id,
// so both must be settled first. The first bad value ends the reading and is the only one
// reported.
std::expected<MetadataServerOptions, std::string> MetadataServerOptions::from_env() {
  MetadataServerOptions options;
  options.addr = env::var("META_ADDR").value_or(kDefaultAddr);
  std::uint64_t node_id = 1;
  if (auto text = env::var("META_NODE_ID")) {
    auto parsed = raft::parse_node_id(*text);
    if (!parsed) {
      return std::unexpected(
          fmt::format("invalid META_NODE_ID: {} is not an unsigned 64-bit decimal number", text::debug_str(*text)));
    }
    node_id = *parsed;
  }
  const std::string peers = env::var("META_PEERS").value_or(fmt::format("{}@{}", node_id, options.addr));
  auto parsed_peers = raft::RaftConfig::parse_peers(peers, node_id);
  if (!parsed_peers) return std::unexpected("invalid META_PEERS: " + parsed_peers.error());
  options.raft_config.node_id = node_id;
  options.raft_config.peers = std::move(*parsed_peers);
  options.data_dir = env::var("META_DATA_DIR");
  auto initial_nodes = initial_nodes_from_env();
  if (!initial_nodes) return std::unexpected(initial_nodes.error());
  options.initial_nodes = *initial_nodes;
  return options;
}

std::expected<std::uint64_t, std::string> initial_nodes_from_env() {
  const std::optional<std::string> text = env::var("META_INITIAL_NODES");
  if (!text) return 1;
  // The node id parser serves here as a plain decimal reader. Zero is tested separately, since a
  // count of zero must be refused even where the parser takes it as a number.
  const std::optional<std::uint64_t> count = raft::parse_node_id(*text);
  if (!count || *count == 0) {
    return std::unexpected(
        fmt::format("invalid META_INITIAL_NODES: {} is not a positive decimal number", text::debug_str(*text)));
  }
  return *count;
}

// The default address is filled in from kDefaultAddr, the constant from_env falls back on, so the
// help text and the behaviour change together.
util::ProgramUsage cartograph_usage() {
  std::string text = fmt::format(
      "usage: cartograph\n"
      "environment:\n"
      "  META_ADDR            listen address of the catalogue and its Raft service (default {addr})\n"
      "  META_NODE_ID         this member's id (default 1)\n"
      "  META_PEERS           the members: id@host:port,... (default this member alone at META_ADDR)\n"
      "  META_DATA_DIR        folder of the snapshots and the Raft log (default unset: in memory only)\n"
      "  META_INITIAL_NODES   storage nodes that must register before the first shards are made (default 1)\n",
      fmt::arg("addr", kDefaultAddr));
  text += grpc_service::server_limits_usage();
  text += util::shared_settings_usage(metrics::kDefaultMetricsAddr);
  return util::ProgramUsage{"cartograph", 0, std::move(text)};
}

std::expected<void, ProgramError> serve_cartograph(const MetadataServerOptions& options, util::ShutdownSignal& signals,
                                                   std::chrono::milliseconds drain_deadline) {
  LOG_INFO("ZududOR Cartograph starting  node_id={} addr={} peers={} data_dir={}", options.raft_config.node_id,
           options.addr, raft::debug_peers(options.raft_config.peers),
           text::debug_option_str(options.data_dir ? std::optional<std::string_view>(*options.data_dir) : std::nullopt));
  util::raise_file_limit();
  const auto limits = grpc_service::ServerLimits::from_env();
  if (!limits) return std::unexpected(ProgramError{limits.error(), {}});

  std::optional<std::filesystem::path> data_dir;
  if (options.data_dir) {
    std::error_code error;
    // An empty META_DATA_DIR counts as set but names no folder to create. Creation is then
    // skipped, `error` stays clear, and the empty path is still handed on as the data directory.
    if (!options.data_dir->empty()) std::filesystem::create_directories(*options.data_dir, error);
    if (error) return std::unexpected(ProgramError{error.message(), {}});
    data_dir = *options.data_dir;
  }

  // The members reach one another's catalogue Raft service.
  raft::CoreDeps deps;
  // A member without remote peers has nobody to send to, so `deps.transport` is left as it was
  // constructed.
  if (!options.raft_config.remote_peer_ids().empty()) {
    deps.transport =
        std::make_shared<raft_service::RaftTransport>(options.raft_config, raft_service::kMetadataRaftServiceName);
  }
  if (options.initial_nodes > 1) {
    LOG_INFO("The column families' first shards wait for {} registered storage nodes", options.initial_nodes);
  }
  // The group has to exist before the server is built, because the services take its manager and
  // its node. Its core stays idle in `group` until it is spawned below.
  auto group = metadata::MetadataManager::with_raft_group(options.raft_config, data_dir, std::move(deps),
                                                          {options.initial_nodes});
  if (!group) return std::unexpected(ProgramError{group.error(), {}});

  auto addr = util::parse_socket_addr(options.addr);
  if (!addr) return std::unexpected(ProgramError{addr.error(), {}});
  LOG_INFO("Metadata gRPC server listening on {}", addr->to_string());

  // The member joins its group only once it can be reached: a bind failure stops it before.
  auto server = grpc_service::configured_server();
  // Both registrations run, in this order, while the list is built; only then does the loop look
  // at the first result. They have to come before server.start, which puts the services on the
  // network.
  for (const auto& added : {server.add_service(GrpcCartograph::into_server(group->manager)),
                            server.add_service(GrpcMetadataRaftService::into_server(group->node))}) {
    if (!added) return std::unexpected(ProgramError{added.error(), {}});
  }
  auto running = server.start(addr->to_string(), *limits);
  if (!running) return std::unexpected(ProgramError{"transport error", {running.error()}});

  // This moves the core out of `group`; the node stays behind, as the service uses it and the
  // shutdown below closes it.
  group->node.spawn(std::move(group->core));

  signals.wait();
  // Draining comes before closing the node, so calls that are still finishing find the Raft member
  // open.
  util::drain_or_exit(signals, [&] { (*running)->shutdown(drain_deadline); });
  group->node.close();
  LOG_INFO("Cartograph shut down cleanly.");
  return {};
}

}  // namespace zududor::network::cartograph
