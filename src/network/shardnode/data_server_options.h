// DataServerOptions: every setting the storage node program `shardnode` starts from, and the
// mode it runs in. Two positional arguments and the environment, nothing else:
//
//   shardnode [DATA_DIR [LISTEN_ADDR]]
//     DATA_DIR     default "$HOME/.zududor/data" ("/tmp/.zududor/data" without HOME)
//     LISTEN_ADDR  default "0.0.0.0:7379"
//   (the program refuses a third argument and any argument that starts with "-" before it
//   reads these: shardnode_usage)
//
// The mode, by precedence: META_SERVER set -> shard mode under the catalogue members at
// those addresses ("http://host:port", several separated by commas); else
// RAFT_NODE_ID set -> a member of a static Raft cluster (RAFT_PEERS, default this node alone
// at LISTEN_ADDR), hosting a catalogue group as well when META_NODE_ID is set (META_PEERS,
// default this node alone; META_INITIAL_NODES as `cartograph` reads it); else standalone.
// Shard mode reads DATA_NODE_ID (default 1), DATA_ADDR (default LISTEN_ADDR with "0.0.0.0"
// replaced by "127.0.0.1") and RAFT_ADDR (default "0.0.0.0:7380"). DATA_ADVERTISE_ADDR and
// RAFT_ADVERTISE_ADDR, when set, are announced to the catalogue in place of the data and Raft
// addresses (each must be "[http[s]://]host:port" as the data address is); what the node
// listens on stays the same.
//
// A variable whose value is not UTF-8 counts as unset; an empty one is set. Every setting is
// checked here, so a node that cannot work never opens a database or registers: each
// refusal names its setting, e.g. "invalid RAFT_NODE_ID: \"x\" is not an unsigned 64-bit
// decimal number". In particular
// - node ids are decimal u64 with an optional "+"; anything else is refused (no silent
//   fallback to another mode or to id 1);
// - peer lists must parse and name the node itself ("invalid RAFT_PEERS: ...");
// - every address of META_SERVER must be a URI with a scheme and a host
//   ("http://10.0.0.1:8379"); an empty one is refused as "empty" or as not a URI;
// - the listen address (standalone, cluster) and RAFT_ADDR must be IP literals with a port;
// - the data address a shard-mode node announces must be "[http[s]://]host:port" with a host
//   other nodes can reach (not 0.0.0.0 or ::); the data-plane server listens on every IPv4
//   interface at that port, and an explicit LISTEN_ADDR with another port is refused;
// - a RAFT_ADDR on the unspecified address is bound as given but announced with the data
//   address's host, so peers are never told to dial 0.0.0.0.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "raft/config.h"
#include "util/program_args.h"
#include "util/socket_addr.h"

namespace zududor::network::shardnode {

struct StandaloneMode {};

struct ClusterMode {
  raft::RaftConfig raft_config;                      // RAFT_NODE_ID, RAFT_PEERS
  std::optional<raft::RaftConfig> meta_raft_config;  // META_NODE_ID, META_PEERS
  std::uint64_t meta_initial_nodes = 1;              // META_INITIAL_NODES, with META_NODE_ID
};

struct ShardMode {
  std::uint64_t node_id = 1;
  std::string data_addr;            // DATA_ADDR as given (or derived from LISTEN_ADDR)
  std::string raft_addr;            // RAFT_ADDR as given
  std::string meta_server;          // the catalogue members' addresses, comma-separated
  std::string announced_data_addr;  // what clients dial: DATA_ADVERTISE_ADDR, else data_addr
  util::SocketAddr data_listen;     // 0.0.0.0 at the data address's port
  util::SocketAddr raft_listen;     // RAFT_ADDR parsed
  std::string announced_raft_addr;  // what peers dial: RAFT_ADVERTISE_ADDR, else RAFT_ADDR, or
                                    // the data host at its port when RAFT_ADDR is unspecified
};

using NodeMode = std::variant<StandaloneMode, ClusterMode, ShardMode>;

struct DataServerOptions {
  std::string data_dir;
  std::string listen_addr;
  NodeMode mode;

  // `args`: the command line after the program name. Reads the environment; no other effect.
  static std::expected<DataServerOptions, std::string> from_env(std::span<const std::string> args);
};

// The command line `shardnode` takes and the settings above, with their defaults.
util::ProgramUsage shardnode_usage();

}  // namespace zududor::network::shardnode
