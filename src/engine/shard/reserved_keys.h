// Key prefixes that belong to the node itself, in every column family of a storage node's
// databases: the Raft layer's applied-index record, the agent-state records (branches and
// the causal graph, kept in the node's database in standalone mode) and the gateway's Redis
// expiry records. Clients may not write keys under them (a point read is answered); scans and
// prefix deletes made for clients skip them. The node's own writers reach them through trusted paths
// (the agent managers write their database directly, KvService::write_trusted proposes
// through Raft without the check).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::engine::shard {

inline constexpr std::array<std::string_view, 4> kReservedKeyPrefixes = {"_branch/", "_causal/", "_raft/", "_redis/"};

// The reserved prefix `key` begins with, if any.
std::optional<std::string_view> reserved_prefix_of(std::string_view key);

inline bool is_reserved_key(std::string_view key) { return reserved_prefix_of(key).has_value(); }

// Why a client may not write `key`: "key {} is under the reserved prefix \"{}\"" (the key as a
// quoted debug string); nothing for a client key.
std::optional<std::string> client_key_refusal(std::string_view key);

}  // namespace zududor::engine::shard
