// Key prefixes that belong to the system, in every column family of a storage node's
// databases: the Raft layer's applied-index record and the agent-state records (branches and the
// causal graph), which the node itself owns, and the gateway's Redis expiry records, which the
// gateway owns. Scans and prefix deletes made for clients skip all of them; a point read is
// answered.
//
// Writes: a storage node refuses client writes under its own prefixes (its writers reach them
// through trusted paths: KvService::write_trusted proposes through Raft without the check). The
// gateway refuses client writes under every prefix at its external interfaces and writes its
// Redis records under "_redis/" through the nodes' ordinary write path; a node therefore accepts
// writes under "_redis/" (whoever reaches a node directly has passed no gateway check of any
// kind, so refusing them there would protect nothing and break the gateway's expiry records).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::engine::shard {

inline constexpr std::array<std::string_view, 4> kReservedKeyPrefixes = {"_branch/", "_causal/", "_raft/", "_redis/"};
// The prefixes whose records the storage node itself writes.
inline constexpr std::array<std::string_view, 3> kNodeOwnedKeyPrefixes = {"_branch/", "_causal/", "_raft/"};

// The reserved prefix `key` begins with, if any.
std::optional<std::string_view> reserved_prefix_of(std::string_view key);

inline bool is_reserved_key(std::string_view key) { return reserved_prefix_of(key).has_value(); }

// Why a client may not write `key` through the gateway: "key {} is under the reserved prefix
// \"{}\"" (the key as a quoted debug string); nothing for a client key.
std::optional<std::string> client_key_refusal(std::string_view key);
// The same refusal for the prefixes a storage node owns (kNodeOwnedKeyPrefixes).
std::optional<std::string> node_key_refusal(std::string_view key);

}  // namespace zududor::engine::shard
