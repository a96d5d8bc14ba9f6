// The snapshot payload: a whole MetadataState in the compact binary form. The same bytes are
// the body of a catalogue snapshot file (snapshot_file.h) and the snapshot data of the
// catalogue's Raft group.
//
// The state's fields in order: shards (map u64 -> ShardInfo), column_families (map string ->
// CfMetadata), cf_names (map u32 -> string), nodes (map u64 -> NodeInfo), next_shard_id,
// vector_indexes, graph_indexes, branches (map u64 -> BranchMeta), next_branch_id, watches
// (map u64 -> WatchMeta), next_watch_id. A map is its u64 entry count followed by key, value,
// key, value...; the shard index is not encoded.
//
// Maps are written in ascending key order, so equal states encode to equal bytes (any order
// reads back). The initial state encodes to 218 bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "metadata/state.h"

namespace zududor::metadata {

std::string encode_state(const MetadataState& state);

// Reads a payload. The result's shard index is empty (run rebuild_shard_index before
// routing). Fails with the decoder's message on a payload that ends early, a length or count
// beyond the input, text that is not UTF-8 or an enumeration index out of range. A map key
// that occurs twice keeps its later entry; bytes after next_watch_id are ignored.
std::expected<MetadataState, std::string> decode_state(std::string_view payload);

}  // namespace zududor::metadata
