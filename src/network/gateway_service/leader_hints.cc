/*
 * Reads the leader's address out of a node's refusal text, finds the registered node it belongs
 * to, and remembers one leader per shard. The two free functions hold no state. The map and its
 * counter change together under the mutex, and each change stores the new size before unlocking,
 * because readers test the counter without the lock.
 */
#include "network/gateway_service/leader_hints.h"

#include <algorithm>

namespace zududor::network::gateway_service {
namespace {

constexpr std::string_view kNotLeaderHint = "not leader, hint: ";
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kHttp = "http://";

std::string_view without_scheme(std::string_view addr) {
  if (addr.starts_with(kHttp)) addr.remove_prefix(kHttp.size());
  return addr;
}

}  // namespace

std::optional<std::string_view> not_leader_hint(std::string_view text) {
  const std::size_t at = text.find(kNotLeaderHint);
  if (at == std::string_view::npos) return std::nullopt;
  // A match guarantees this start is at most text.size(), so substr cannot throw; a text that ends
  // right after the marker gives an empty hint.
  std::string_view hint = text.substr(at + kNotLeaderHint.size());
  // The address is one word; whatever a wrapper put after it is not part of it.
  hint = hint.substr(0, hint.find_first_of(" \t\r\n\"'"));
  if (hint.empty() || hint == kUnknown) return std::nullopt;
  return hint;
}

const metadata::NodeInfo* node_at_raft_addr(std::span<const metadata::NodeInfo> nodes, std::string_view raft_addr) {
  const std::string_view wanted = without_scheme(raft_addr);
  const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const metadata::NodeInfo& node) {
    return !node.raft_addr.empty() && without_scheme(node.raft_addr) == wanted;
  });
  // Points into the caller's span, so it is valid only as long as those nodes are.
  return it == nodes.end() ? nullptr : &*it;
}

std::optional<LearnedLeader> LeaderHints::lookup(std::uint64_t shard_id, std::uint64_t epoch) {
  if (held_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = learned_.find(shard_id);
  if (it == learned_.end()) return std::nullopt;
  // An entry learned at epoch 5 is erased by a lookup at 6, but still answers one at 5 or 4.
  if (it->second.epoch < epoch) {
    learned_.erase(it);
    held_.store(learned_.size(), std::memory_order_release);
    return std::nullopt;
  }
  return it->second.leader;
}

void LeaderHints::put(std::uint64_t shard_id, std::uint64_t epoch, LearnedLeader leader) {
  std::lock_guard lock(mu_);
  learned_.insert_or_assign(shard_id, Learned{epoch, std::move(leader)});
  held_.store(learned_.size(), std::memory_order_release);
}

void LeaderHints::drop(std::uint64_t shard_id) {
  if (held_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(mu_);
  learned_.erase(shard_id);
  held_.store(learned_.size(), std::memory_order_release);
}

void LeaderHints::drop_node(std::uint64_t shard_id, std::uint64_t node_id) {
  if (held_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(mu_);
  // The id comparison keeps a leader that another call has recorded meanwhile.
  if (const auto it = learned_.find(shard_id); it != learned_.end() && it->second.leader.node_id == node_id) {
    learned_.erase(it);
    held_.store(learned_.size(), std::memory_order_release);
  }
}

}  // namespace zududor::network::gateway_service
