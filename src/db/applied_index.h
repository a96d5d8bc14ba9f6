// The applied-index record: with every Raft entry it applies to a database, a group's state
// machine writes the entry's index under a reserved key, in the same write batch, into every
// column family the entry writes. What a family's flushed tables hold under that key is then
// the last entry whose writes to that family are durable, so a restarted group re-applies
// exactly the entries a family lost, and the log is never compacted past what every family
// has flushed.
//
// Keys under kReservedRaftPrefix belong to the Raft layer: client writes under it are to be
// refused and scans are to hide it. Graph families carry the record too; readers of their
// layouts (graph SSTs, node ids read from keys) leave that one key out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::db {

inline constexpr std::string_view kReservedRaftPrefix = "_raft/";
inline constexpr std::string_view kAppliedIndexKey = "_raft/applied_index";
// In the database's system family: the index through which the database held every applied
// entry's effects, flushed, when the group last let its log be compacted (DbStateMachine).
inline constexpr std::string_view kDurableIndexKey = "_raft/durable_index";

// The record's value: the index as u64 little-endian.
std::string encode_applied_index(std::uint64_t index);
// Nothing unless `value` is exactly 8 bytes.
std::optional<std::uint64_t> decode_applied_index(std::string_view value);

}  // namespace zududor::db
