// RaftConfig: the settings of one Raft group, fixed for the group's life (the handle and the
// core each hold a shared read-only copy; there is no membership change).
//
// Every group starts from the defaults below with some fields overwritten by the code that
// builds it. A group whose members run with a data directory keeps its log, term and vote in
// the Raft WAL named by `wal_path` (wal_path_in gives the file inside a directory); without a
// WAL path the log lives in memory only and a restarted member forgets it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zududor::raft {

struct PeerInfo {
  std::uint64_t id = 0;
  std::string addr;  // host and port of the member's Raft endpoint

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct RaftConfig {
  std::uint64_t node_id = 1;
  // Every member, this node included; majorities are counted over this list.
  std::vector<PeerInfo> peers{PeerInfo{1, "127.0.0.1:7379"}};
  // Stamped on every outgoing vote and append request so the receiving node can route it; 0
  // outside shard groups.
  std::uint64_t shard_id = 0;
  // Which of the process's groups this is, as the `group` label of its Raft metrics:
  // "shard-{id}" for a shard, "catalogue", "node-state" (a storage node's vector indexes and
  // graphs), "agent-group" (a storage node's member of the agent group), "database" (the one
  // database of a standalone or static-cluster node).
  std::string metrics_group = "database";
  // The election timeout is drawn anew, in whole milliseconds, from [min, max].
  std::uint64_t election_timeout_min_ms = 150;
  std::uint64_t election_timeout_max_ms = 300;
  std::uint64_t heartbeat_interval_ms = 50;
  // Leader leases: a leader that a majority acknowledged recently answers reads at its commit
  // index without a round of heartbeats, and a member that heard from a leader less than
  // election_timeout_min_ms ago refuses votes (RaftCore's leases). Sound only while the
  // members' clocks run at nearly the same rate; a deployment that cannot trust its clocks
  // turns them off and every leader read takes a round.
  bool leader_leases = true;
  // The log is compacted once the applied index is this far past its first index; 0: never
  // (whatever the byte settings say).
  std::uint64_t snapshot_threshold = 10000;
  // The log is also compacted once the applied entries past its first index hold this many
  // data bytes, so a log of large entries stays bounded in memory long before it reaches
  // snapshot_threshold entries; 0: only the entry count triggers a compaction.
  std::uint64_t snapshot_threshold_bytes = 64 << 20;
  // Applied entries left in the log below the applied index by a compaction: at most this
  // many, holding at most snapshot_keep_bytes data bytes between them (an applied entry
  // larger than that is not kept).
  std::uint64_t snapshot_keep_entries = 100;
  std::uint64_t snapshot_keep_bytes = 4 << 20;
  std::optional<std::filesystem::path> wal_path;
  // After a WAL replay, apply the replayed entries again (from the log's first index) when
  // the state machine keeps no record of what it holds.
  bool reapply_on_replay = false;
  // WAL writes go straight to the file without an I/O thread and are never synced (tests and
  // benchmarks only: acknowledged writes may be lost).
  bool wal_no_fsync = false;
  // After a compaction, a WAL file of at least this size that has grown to four times what the
  // log still needs is rewritten to hold only that.
  std::uint64_t wal_rewrite_min_bytes = 64 << 20;

  // Parses a peer list "1@host:port, 2@host:port": comma-separated items of a decimal id, "@"
  // and an address (everything after the first "@", taken unchanged). Blank items are
  // skipped. Errors: "missing address in '{}'", "invalid peer id in '{}'" (quoting the item
  // as it stood between the commas) and "duplicate peer id {}".
  static std::expected<std::vector<PeerInfo>, std::string> parse_peers(std::string_view text);
  // As above; in addition the list must name `node_id`: "node id {} is not in the peer list".
  static std::expected<std::vector<PeerInfo>, std::string> parse_peers(std::string_view text,
                                                                       std::uint64_t node_id);

  // The ids of the other members, in list order.
  std::vector<std::uint64_t> remote_peer_ids() const;
  // The address of the member with this id.
  std::optional<std::string> peer_addr(std::uint64_t id) const;

  // Whether a group can run with these settings: the peer list names this node and no id
  // twice, the election timeout bounds are ordered and the heartbeat interval is not 0. The error says what is wrong.
  std::expected<void, std::string> validate() const;
};

// The Raft WAL file of a group whose member keeps its data in `data_dir`.
std::filesystem::path wal_path_in(const std::filesystem::path& data_dir);

// A node id as settings write it: a decimal u64 with an optional leading "+", digits only,
// no overflow.
std::optional<std::uint64_t> parse_node_id(std::string_view text);

// The peers in their debug form: [PeerInfo { id: 1, addr: "a:1" }, ...].
std::string debug_peers(const std::vector<PeerInfo>& peers);

}  // namespace zududor::raft
