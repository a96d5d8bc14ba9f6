// LeaderHints: the leader of each shard as the gateway learned it from the storage nodes,
// kept per shard beside the catalogue replica, never in it.
//
// The catalogue learns of a new leader only when the node's report reaches it, and not at all
// while it has no quorum; the nodes know sooner. A node that does not lead a shard's Raft
// group refuses with "not leader, hint: {}", the Raft address of the leader it knows
// ("unknown" when it knows none), and a replica that takes a request leads. Either way the
// gateway records that node as the shard's leader, and sends the shard's next requests there
// rather than to the leader the catalogue names. A learned leader counts only until the
// catalogue says something newer: it is kept with the epoch of the shard's record it was
// learned under, and a record with a higher epoch (a leader report raises it) replaces it.
// Only registered nodes are learned, so a hint never sends a request outside the cluster.
//
// Safe to use from any number of threads; the lock is held for one map operation. Every
// routed request looks up its shard, and learned leaders are rare: while none is held, a
// lookup or drop reads one counter and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "metadata/shard.h"

namespace zududor::network::gateway_service {

// The leader's Raft address that a refusal text names ("... not leader, hint: {addr}"), or
// nothing when the text holds no hint or the hint is "unknown".
std::optional<std::string_view> not_leader_hint(std::string_view text);
// The hint views into `text`: a temporary string (a status's error_message() is one) would be
// gone before the hint is read.
std::optional<std::string_view> not_leader_hint(std::string&& text) = delete;

// The registered node whose Raft address is `raft_addr` (with or without "http://"), or
// nothing.
const metadata::NodeInfo* node_at_raft_addr(std::span<const metadata::NodeInfo> nodes, std::string_view raft_addr);

// A leader the nodes named for a shard: its node id and normalized data address.
struct LearnedLeader {
  std::uint64_t node_id = 0;
  std::string addr;

  friend bool operator==(const LearnedLeader&, const LearnedLeader&) = default;
};

class LeaderHints {
 public:
  // The leader learned for shard `shard_id`, whose catalogue record now has `epoch`. One
  // learned under a lower epoch is outdated: it is dropped and nothing is answered.
  std::optional<LearnedLeader> lookup(std::uint64_t shard_id, std::uint64_t epoch);
  // Records `leader` for the shard, learned while its catalogue record had `epoch`.
  void put(std::uint64_t shard_id, std::uint64_t epoch, LearnedLeader leader);
  void drop(std::uint64_t shard_id);
  // Drops the shard's learned leader when it is node `node_id`.
  void drop_node(std::uint64_t shard_id, std::uint64_t node_id);

 private:
  struct Learned {
    std::uint64_t epoch = 0;
    LearnedLeader leader;
  };
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Learned> learned_;
  std::atomic<std::size_t> held_{0};  // learned_.size(), written under mu_
};

}  // namespace zududor::network::gateway_service
