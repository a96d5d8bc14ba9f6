// The catalogue program `cartograph`: one member of the catalogue's Raft group serving the
// catalogue service and the catalogue Raft service on one address. Its entry file
// (src/bin/metadata) sets up logging, catches SIGINT and SIGTERM (before anything else starts,
// so one that comes during start-up is held, and acted on once the member serves) and starts
// the metrics endpoint, then runs this.
//
// Settings come from the environment (MetadataServerOptions::from_env). Start-up, in order:
// log the starting line; create the data directory; open the catalogue (its newest snapshot
// and its Raft WAL; unreadable snapshots stop the start); parse the listen address; log
// "Metadata gRPC server listening on {}" and bind it; only then does the member join its
// group (its Raft core starts). Every failure up to there ends the program with status 1.
// Then it serves until SIGINT or SIGTERM, drains the open calls for at most the drain
// deadline (cancelling those still running after it), stops its Raft member and logs
// "Cartograph shut down cleanly."; a second signal during the drain ends the process at once
// with status 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "raft/config.h"
#include "util/program_args.h"
#include "util/program_error.h"
#include "util/shutdown_signal.h"

namespace zududor::network::cartograph {

struct MetadataServerOptions {
  std::string addr;              // META_ADDR, default "0.0.0.0:8379"
  raft::RaftConfig raft_config;  // node id from META_NODE_ID (default 1), peers from META_PEERS
  std::optional<std::string> data_dir;  // META_DATA_DIR
  std::uint64_t initial_nodes = 1;      // META_INITIAL_NODES (metadata::CatalogueOptions)

  // A variable whose value is not UTF-8 counts as unset; an empty one is set. Errors:
  // "invalid META_NODE_ID: {} is not an unsigned 64-bit decimal number" (the value quoted),
  // "invalid META_PEERS: {}" with the peer list's refusal ("invalid peer id in '{}'",
  // "missing address in '{}'", "duplicate peer id {}", "node id {} is not in the peer list"),
  // and those of initial_nodes_from_env. META_PEERS defaults to this node alone at `addr`.
  static std::expected<MetadataServerOptions, std::string> from_env();
};

// META_INITIAL_NODES, read by every program that hosts the catalogue: how many storage nodes
// must have registered before the column families get their first shards; 1 when unset.
// Anything but a decimal number from 1 up is refused with "invalid META_INITIAL_NODES: {} is
// not a positive decimal number" (the value quoted).
std::expected<std::uint64_t, std::string> initial_nodes_from_env();
// `cartograph` takes no arguments; its usage names the settings above with their defaults.
util::ProgramUsage cartograph_usage();

using util::ProgramError;

inline constexpr std::chrono::seconds kDrainDeadline{5};

// Start-up, serving and the drain, as the header says; returns after the clean stop.
// `signals`, installed by the caller before anything else started, tell the member when to stop.
std::expected<void, ProgramError> serve_cartograph(const MetadataServerOptions& options, util::ShutdownSignal& signals,
                                                   std::chrono::milliseconds drain_deadline = kDrainDeadline);

}  // namespace zududor::network::cartograph
