// LeaderHints: the leaders that storage nodes named when they refused a request of a shard
// they do not lead, kept per shard beside the catalogue replica, never in it.
//
// A node that does not lead a shard's Raft group refuses with "not leader, hint: {}", the
// Raft address of the leader it knows ("unknown" when it knows none). While the catalogue
// still names the old leader (the new one's report has not reached the replica yet), the
// gateway sends the shard's next attempts to the named node instead. A hint counts only
// against the catalogue record it was taken under: it is kept with the shard's epoch, and
// any change of the shard in the catalogue (a leader report raises the epoch) replaces it.
// Only registered nodes are followed, so a hint never sends a request outside the cluster.
//
// Safe to use from any number of threads; the lock is held for one map operation. Every
// routed request looks up its shard, and hints are rare: while none is held, a lookup reads one
// counter and takes no lock.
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

class LeaderHints {
 public:
  // The address hinted for shard `shard_id` while its catalogue record has `epoch`. A hint
  // taken under another epoch is outdated: it is dropped and nothing is answered.
  std::optional<std::string> lookup(std::uint64_t shard_id, std::uint64_t epoch);
  // Records `addr` (a normalized data address) for the shard under `epoch`.
  void put(std::uint64_t shard_id, std::uint64_t epoch, std::string addr);
  void drop(std::uint64_t shard_id);

 private:
  struct Hint {
    std::uint64_t epoch = 0;
    std::string addr;
  };
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Hint> hints_;
  std::atomic<std::size_t> held_{0};  // hints_.size(), written under mu_
};

}  // namespace zududor::network::gateway_service
