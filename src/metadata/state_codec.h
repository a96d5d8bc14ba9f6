// The snapshot payload: a whole MetadataState in the compact binary form. The same bytes are
// the body of a catalogue snapshot file (snapshot_file.h) and the snapshot data of the
// catalogue's Raft group.
//
// The state's fields in order: shards (map u64 -> ShardInfo), column_families (map string ->
// CfMetadata), cf_names (map u32 -> string), nodes (map u64 -> NodeInfo), next_shard_id,
// vector_indexes, graph_indexes, branches (map u64 -> BranchMeta), next_branch_id, watches
// (map u64 -> WatchMeta), next_watch_id, then leader_terms (map u64 -> u64) only when it is not
// empty. A map is its u64 entry count followed by key, value, key, value...; the shard index
// is not encoded.
//
// leader_terms comes last and only when present so that a catalogue that never took a
// leadership report with a term encodes exactly as before, and a reader that stops after
// next_watch_id still reads a newer payload (it loses only the terms).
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
// that occurs twice keeps its later entry; a payload that ends after next_watch_id has no
// leader terms, and trailing bytes that do not read as leader_terms (or follow it) are
// ignored.
std::expected<MetadataState, std::string> decode_state(std::string_view payload);

}  // namespace zududor::metadata
