// Where a shard-mode cluster keeps its agent state: in a Raft group of its own, the agent
// group, whose members are the replicas of the built-in family cf_system's first shard (the
// catalogue's shard of "cf_system" whose range begins at the empty key; a split leaves it
// that start and its id). With META_INITIAL_NODES=3 the catalogue makes that shard once three
// nodes registered, replicated on all of them, so the agent state survives the loss of any
// one of them. The group's members are fixed when they first open it, like a shard group's.
//
// The group is not the shard's own group: it keeps a database of its own, so that the agent
// state stays apart from the family's key-value data (no client key-value write reaches it,
// and a split or merge of the family's shards leaves it alone). Its Raft RPCs travel under
// kAgentGroupId, an id the catalogue never gives a shard; each member keeps its database and
// Raft WAL in kAgentGroupDir under the node's data directory. The catalogue does not record
// the group's leader: the gateway asks the members, the shard's recorded leader first, and
// follows their "not leader, hint: {}" answers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "metadata/shard.h"

namespace zududor::engine::shard {

inline constexpr std::uint64_t kAgentGroupId = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::string_view kAgentGroupDir = "agent-group";
inline constexpr std::string_view kAgentGroupFamily = "cf_system";
// The `group` label of the member's Raft metrics.
inline constexpr std::string_view kAgentGroupMetrics = "agent-group";

// A node that is not a member of the agent group, or whose member is not open yet, answers
// every agent call with UNAVAILABLE and this text: the caller asks another member.
inline constexpr std::string_view kAgentGroupNotOpen = "agent group is not open on this node";

// The shard whose replicas are the agent group's members, or nothing before the catalogue
// made it.
std::optional<metadata::ShardInfo> agent_group_host(std::span<const metadata::ShardInfo> shards);

}  // namespace zududor::engine::shard
