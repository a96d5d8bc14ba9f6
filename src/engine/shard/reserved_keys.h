// Key prefixes that belong to the system, in every column family of a storage node's
// databases: the Raft layer's applied-index record and the agent-state records (branches, the
// causal graph and the compare-and-set version), which the node itself owns, and the gateway's
// Redis expiry records, which the gateway owns. Scans and prefix deletes made for clients skip all of them; a point read is
// answered.
//
// Writes: a storage node refuses client writes under its own prefixes (its writers reach them
// through trusted paths: KvService::write_trusted proposes through Raft without the check). The
// gateway refuses client writes under every prefix at its external interfaces and keeps its
// Redis records under "_redis/" through the nodes' data plane, asking for them with the
// front-end grant (the "zududor-reserved-prefix" request header, whose value is "_redis/"): a
// request carrying the grant may write keys under "_redis/" and list or prefix-delete them; a
// request without it is refused there like under the node's own prefixes, and never sees them.
// The grant never opens the node's own prefixes. It guards against mistakes (a client of the
// data plane writing where the gateway keeps its records), not attackers: nodes authenticate
// no caller.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::engine::shard {

inline constexpr std::array<std::string_view, 5> kReservedKeyPrefixes = {"_branch/", "_causal/", "_raft/", "_redis/",
                                                                         "_reactive/"};
// The prefixes whose records the storage node itself writes.
inline constexpr std::array<std::string_view, 4> kNodeOwnedKeyPrefixes = {"_branch/", "_causal/", "_raft/",
                                                                          "_reactive/"};

// The reserved prefix `key` begins with, if any.
std::optional<std::string_view> reserved_prefix_of(std::string_view key);

inline bool is_reserved_key(std::string_view key) { return reserved_prefix_of(key).has_value(); }

// The prefix under which the gateway's front ends keep their records, and whether a request
// may reach it (it carried the front-end grant).
inline constexpr std::string_view kFrontEndRecordPrefix = "_redis/";
enum class FrontEndRecords { Hidden, Reachable };

// Whether a client request with `access` must not see or change `key`: every reserved key,
// except those under kFrontEndRecordPrefix when they are Reachable.
inline bool hidden_from_client(std::string_view key, FrontEndRecords access) {
  const auto prefix = reserved_prefix_of(key);
  return prefix && !(access == FrontEndRecords::Reachable && *prefix == kFrontEndRecordPrefix);
}

// Why a client may not write `key` through the gateway: "key {} is under the reserved prefix
// \"{}\"" (the key as a quoted debug string); nothing for a client key.
std::optional<std::string> client_key_refusal(std::string_view key);
// The same refusal for a write that a storage node refuses: under the prefixes it owns
// (kNodeOwnedKeyPrefixes) always, under kFrontEndRecordPrefix when those records are Hidden.
std::optional<std::string> node_key_refusal(std::string_view key, FrontEndRecords access);

}  // namespace zududor::engine::shard
