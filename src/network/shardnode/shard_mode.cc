// Shard mode: the node registers with the catalogue, hosts the shards whose replica lists name
// it, follows the catalogue's changes and reports its statistics.
//
// Start-up, in order, with SIGINT and SIGTERM caught already (node_program.h): connect the
// catalogue client; create the engine and open its node state (the saved vector indexes and
// graphs, which live outside the shards, so the data plane never serves before they are back);
// take the engine's receiver of catalogue operations (before registering, so that no operation
// caused by the registration is missed); bind the server of the shard Raft service and the data
// plane on both their addresses (a bind failure ends the start before the node registers);
// start the catalogue subscription, whose stream then completes on the server's queue thread;
// register, retrying with a delay of 500 ms doubling to at
// most 10 s; wait up to 10 s for the catalogue's replica to show shards assigned to this node;
// open them in parallel, and mark Normal those of the opened ones that the catalogue shows
// Recovering; open this node's member of the agent group when the catalogue places it here;
// re-create the SpFreshLsm indexes the catalogue places here that the node state lacks; start
// the engine's event loop and the statistics reporter. A signal during start-up, held since it
// came, ends the waits at once and goes straight to the stop.
//
// The stop: the data plane stops accepting and drains (its calls in progress end, later ones
// are refused, UNAVAILABLE); the reporter and the event loop stop (so that nothing reopens a
// shard); the shards are closed, each flushing its database, then the agent group's member
// and the node state; then the server, and with it the Raft service, and the catalogue
// subscription stop.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "engine/shard/shard_engine.h"
#include "engine/version/concat_merge_operator.h"
#include "network/grpc_service/call_stream_server.h"
#include "network/grpc_service/configured_server.h"
#include "network/metadata_client/metadata_client.h"
#include "network/service/grpc_shard_kv_service.h"
#include "network/shard_raft_service/grpc_shard_raft_service.h"
#include "network/shardnode/node_program.h"
#include "network/shardnode/node_stats_reporter.h"
#include "network/shardnode/serving.h"
#include "util/blocking_pool.h"
#include "util/logging/logging.h"
#include "util/shutdown_signal.h"
#include "util/text.h"

namespace zududor::network::shardnode {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using util::ProgramError;

constexpr std::string_view kLogTarget = "shardnode";
constexpr std::string_view kEngineTarget = "zududor::engine::shard::shard_engine";
#define ENGINE_LOG(level, ...) ZUDUDOR_LOG_AT(::zududor::logging::Level::level, kEngineTarget, __VA_ARGS__)

constexpr std::chrono::milliseconds kFirstRetryDelay = 500ms;
constexpr std::chrono::milliseconds kMaxRetryDelay = 10s;
constexpr std::chrono::milliseconds kAssignmentWait = 10s;
constexpr std::chrono::milliseconds kAssignmentPoll = 50ms;

std::unexpected<ProgramError> fail(std::string message) {
  return std::unexpected(ProgramError{std::move(message), {}});
}

// 500ms, 1s, 10s.
std::string debug_duration(std::chrono::milliseconds delay) {
  return delay.count() % 1000 == 0 ? fmt::format("{}s", delay.count() / 1000) : fmt::format("{}ms", delay.count());
}

// The shards of the replica that name this node.
std::vector<metadata::ShardInfo> assigned_shards(const engine::shard::ShardEngine& engine) {
  std::vector<metadata::ShardInfo> assigned;
  for (metadata::ShardInfo& shard : engine.metadata()->get_all_shards()) {
    if (std::find(shard.replicas.begin(), shard.replicas.end(), engine.node_id()) != shard.replicas.end()) {
      assigned.push_back(std::move(shard));
    }
  }
  return assigned;
}

// Registers the node, retrying without limit; false when a signal came first.
bool register_node(engine::shard::ShardEngine& engine, const metadata::NodeInfo& node, util::ShutdownSignal& signals) {
  ENGINE_LOG(Info, "[ShardEngine] registering node_id={} data={} raft={}", node.node_id, node.data_addr,
             node.raft_addr);
  std::chrono::milliseconds delay = kFirstRetryDelay;
  for (;;) {
    auto registered = engine.metadata()->register_node(node);
    if (registered) {
      ENGINE_LOG(Info, "[ShardEngine] node registration succeeded");
      return true;
    }
    ENGINE_LOG(Warn, "[ShardEngine] node registration failed (retrying in {}): {}", debug_duration(delay),
               registered.error());
    if (signals.wait_until(Clock::now() + delay)) return false;
    delay = std::min(delay * 2, kMaxRetryDelay);
  }
}

// Waits for the replica to show shards assigned to the node, for at most kAssignmentWait;
// nothing when a signal came first.
std::optional<std::vector<metadata::ShardInfo>> await_assignments(const engine::shard::ShardEngine& engine,
                                                                  util::ShutdownSignal& signals) {
  const auto deadline = Clock::now() + kAssignmentWait;
  for (;;) {
    auto assigned = assigned_shards(engine);
    if (!assigned.empty() || Clock::now() >= deadline) return assigned;
    ENGINE_LOG(Debug, "[ShardEngine] waiting for metadata subscription to deliver shard assignments…");
    if (signals.wait_until(Clock::now() + kAssignmentPoll)) return std::nullopt;
  }
}

// Opens the assigned shards in parallel; their results are taken in the order of the list.
//
// A shard's status belongs to the shard, not to one replica: while this node opens its copy,
// the shard's other replicas serve it, so the opening leaves the status alone. Marking it
// Recovering would take the shard from every client until this node marked it Normal again
// (for good, if the node stopped in between), and marking it Normal afterwards would undo a
// split or a move under way. Only a shard left Recovering (by a node that marked its shards
// during its start and stopped before it unmarked them) is brought back to Normal, by the
// first replica that opens.
void open_assigned(engine::shard::ShardEngine& engine, const std::vector<metadata::ShardInfo>& assigned) {
  std::vector<std::pair<const metadata::ShardInfo*, std::future<Status>>> openings;
  for (const metadata::ShardInfo& shard : assigned) {
    openings.emplace_back(&shard,
                          util::BlockingPool::shared().spawn([&engine, shard] { return engine.open_shard(shard); }));
  }
  std::vector<std::uint64_t> recovered;
  for (auto& [shard, opening] : openings) {
    if (const Status status = opening.get(); !status) {
      ENGINE_LOG(Error, "[ShardEngine] failed to open existing shard {}: {}", shard->id, status.error().debug());
    } else if (shard->status == metadata::ShardStatus::Recovering) {
      recovered.push_back(shard->id);
    }
  }
  engine.batch_set_shard_status(recovered, metadata::ShardStatus::Normal);
}

// Registration, the assigned shards and the event loop; false when a signal came first.
bool start_engine(engine::shard::ShardEngine& engine, metadata::OpBroadcast::Receiver events,
                  const metadata::NodeInfo& node, util::ShutdownSignal& signals) {
  if (!register_node(engine, node, signals)) return false;
  auto assigned = await_assignments(engine, signals);
  if (!assigned) return false;
  if (!assigned->empty()) open_assigned(engine, *assigned);
  ENGINE_LOG(Info, "[ShardEngine] {} shard(s) opened on startup", engine.open_shard_ids().size());
  engine.open_agent_group();
  engine.recover_spfresh_lsm_indexes();
  engine.start(std::move(events));
  return true;
}

}  // namespace

std::expected<void, ProgramError> serve_shard_mode(const DataServerOptions& options, const ShardMode& mode,
                                                   const grpc_service::ServerLimits& limits,
                                                   util::ShutdownSignal& signals,
                                                   std::chrono::milliseconds drain_deadline) {
  LOG_INFO("Starting shard-engine mode: node_id={} meta_server={} data_addr={} raft_addr={}", mode.node_id,
           mode.meta_server, mode.data_addr, mode.raft_addr);
  auto connected = metadata_client::MetadataClient::connect(mode.meta_server);
  if (!connected) {
    return fail(fmt::format("invalid META_SERVER {}: {}", text::debug_str(mode.meta_server), connected.error()));
  }
  if (auto created = create_data_dir(options.data_dir); !created) return std::unexpected(created.error());
  const std::shared_ptr<metadata_client::MetadataClient> client = connected->client;
  engine::shard::ShardEngineOptions engine_options;
  engine_options.merge_operators = engine::version::client_merge_operators();
  const auto engine =
      engine::shard::ShardEngine::create(mode.node_id, options.data_dir, client, std::move(engine_options));
  engine->load_vector_indexes();
  metadata::OpBroadcast::Receiver events = client->subscribe();

  // One server answers the shard Raft service on RAFT_ADDR and the data plane on DATA_ADDR's
  // port: every call of the node is read on its one queue thread (server_queues.h), which
  // also reads the node's own calls to the other members, with no hand-over between two such
  // threads. The data plane is gated, so that it drains on its own at the stop.
  auto server = grpc_service::configured_server();
  if (auto added = server.add_service(shard_raft_service::GrpcShardRaftService::into_server(engine->raft_service()));
      !added) {
    return fail(added.error());
  }
  const auto data_plane = std::make_shared<grpc_service::ServiceGate>();
  if (auto added = server.add_service(service::GrpcShardKvService::into_server(engine), data_plane); !added) {
    return fail(added.error());
  }
  // The gateway's data-plane calls on long-lived streams; each still passes the data plane's gate.
  if (auto added = server.add_service(grpc_service::call_streams_service()); !added) return fail(added.error());
  LOG_INFO("ShardEngine Raft gRPC server listening on {}", mode.raft_listen.to_string());
  LOG_INFO("ShardEngine gRPC server listening on {}", mode.data_listen.to_string());
  const std::array<ListenAddress, 2> listens{
      ListenAddress{mode.raft_listen, "shard Raft server (RAFT_ADDR)"},
      ListenAddress{mode.data_listen, "data-plane server (port of DATA_ADDR)"},
  };
  constexpr std::size_t kDataListener = 1;
  auto running = bind_server(server, listens, limits);
  if (!running) return std::unexpected(running.error());
  // Started once the server runs, so that its stream completes on the server's queue thread
  // instead of keeping a thread of its own in gRPC's polling (lent_queues.h).
  connected->subscription->start();

  std::optional<NodeStatsReporter> reporter;
  if (start_engine(*engine, std::move(events),
                   metadata::NodeInfo{mode.node_id, mode.announced_data_addr, mode.announced_raft_addr}, signals)) {
    // The reporter's own client: its calls never wait behind the node's subscription.
    auto reporting = metadata_client::MetadataClient::connect(mode.meta_server);
    if (!reporting) {
      return fail(fmt::format("invalid META_SERVER {}: {}", text::debug_str(mode.meta_server), reporting.error()));
    }
    reporter.emplace(reporting->client, engine);
    signals.wait();
  }

  util::drain_or_exit(signals, [&] {
    (*running)->stop_accepting(kDataListener);
    data_plane->close(drain_deadline);
    if (reporter) reporter->stop();
    LOG_INFO("Shutdown signal received, closing shards…");
    engine->shutdown();
    (*running)->shutdown(drain_deadline);
    connected->subscription.reset();
  });
  LOG_INFO("shardnode shut down cleanly.");
  return {};
}

}  // namespace zududor::network::shardnode
