// The storage node program `shardnode` after its settings are read (DataServerOptions): the
// start-up of its mode, serving, and the orderly stop. Its entry file (src/bin/shardnode)
// sets up logging, catches SIGINT and SIGTERM (before anything else starts, so one that comes
// during start-up is held, and acted on once the node serves), binds the metrics endpoint and
// reads the options, then runs this.
//
// In every mode, every listener is bound before the node joins anything
// (its Raft groups start, it registers with the catalogue), and a failure up to there ends the
// program with status 1 and a message that says what could not be done.
//
// Standalone: one database in the data directory (its own log off), a one-member Raft group
// with its log in "raft.wal" there, the data-plane service on the listen address.
// Cluster: the same database and service, the group's peers from RAFT_PEERS (its log also in
// "raft.wal") and the Raft service on the same address; with META_NODE_ID also a catalogue
// group (its Raft log and snapshots under "catalogue" in the data directory) with the
// catalogue and catalogue Raft services.
// Shard mode: shard_mode.cc.
//
// Stopping, in every mode: the first SIGINT or SIGTERM stops the servers from accepting,
// lets the calls in progress finish for at most the drain deadline (cancelling the rest),
// stops the background tasks, then closes the Raft groups and flushes and closes the
// databases, and logs "shardnode shut down cleanly."; a second signal ends the process at
// once with status 1.
#pragma once

#include <chrono>
#include <expected>

#include "network/grpc_service/server_limits.h"
#include "network/shardnode/data_server_options.h"
#include "util/program_error.h"
#include "util/shutdown_signal.h"

namespace zududor::network::shardnode {

inline constexpr std::chrono::seconds kDrainDeadline{5};

// `signals`, installed by the caller before anything else started, tell the node when to stop.
std::expected<void, util::ProgramError> serve_shardnode(const DataServerOptions& options,
                                                        util::ShutdownSignal& signals,
                                                        std::chrono::milliseconds drain_deadline = kDrainDeadline);

// The parts of the modes (node_program.cc, shard_mode.cc).
// `limits` hold every gRPC server of the node; `signals` tell it when to stop.
std::expected<void, util::ProgramError> serve_standalone(const DataServerOptions& options,
                                                         const grpc_service::ServerLimits& limits,
                                                         util::ShutdownSignal& signals,
                                                         std::chrono::milliseconds drain_deadline);
std::expected<void, util::ProgramError> serve_cluster(const DataServerOptions& options, const ClusterMode& mode,
                                                      const grpc_service::ServerLimits& limits,
                                                      util::ShutdownSignal& signals,
                                                      std::chrono::milliseconds drain_deadline);
std::expected<void, util::ProgramError> serve_shard_mode(const DataServerOptions& options, const ShardMode& mode,
                                                         const grpc_service::ServerLimits& limits,
                                                         util::ShutdownSignal& signals,
                                                         std::chrono::milliseconds drain_deadline);

}  // namespace zududor::network::shardnode
