// SPFresh persistence: one SpFreshIndex as one vector SST v2 file, and back.
//
// The file holds the snapshot (SpFreshIndex::snapshot_for_persist): every raw vector in vector
// blocks (by ascending id, 4096 a block, each tagged with its list), the live codes of each list
// in one code block per list, and five metadata entries:
//   "spfresh_config"     the SpFreshConfig JSON;
//   "spfresh_pq"         the quantizer's byte form, when there is one;
//   "spfresh_centroids"  u64 float count, then the floats (when trained with centroids);
//   "spfresh_id_map"     u64 pair count, then (u64 id, u32 list) pairs (when not empty);
//   "spfresh_stats"      u32 num_lists, u64 split, merge and compaction counts, u8 trained (29
//                        bytes; a longer value's first 29 bytes are read).
// The footer carries the dimension, the metric and the code length (num_sub, or 0 without a
// quantizer).
//
// The file is built in memory from the snapshot (the index is locked only while the snapshot is
// taken), written to "<target>.tmp" (for a target ending in ".vsst2"; otherwise the extension is
// replaced by "vsst2.tmp"), synced, renamed over the target and the directory synced: a crash
// leaves the previous file or the new one, never a torn one. Flushes to one target must not
// overlap (they share the temporary name).
//
// Errors are plain texts naming the step ("finish_vec_block: {}", "write {}: {}", "rename {} →
// {}: {}", "read {}: {}", "open VectorSstV2: {}", "missing spfresh_config metadata", ...).
// Recovery checks what it reads: damaged or short entries and out-of-range list indices give a
// text, never a crash (see SpFreshIndex::from_snapshot).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/vector/spfresh.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

TextStatus flush_spfresh_to_sst(const SpFreshIndex& index, const std::filesystem::path& target);
TextResult<std::unique_ptr<SpFreshIndex>> recover_spfresh_from_sst(const std::filesystem::path& path);
TextResult<std::unique_ptr<SpFreshIndex>> recover_from_bytes(std::string file_bytes);

// "id_map too short" below 8 bytes, "id_map truncated" when a counted pair is incomplete.
TextResult<std::vector<std::pair<std::uint64_t, std::uint32_t>>> decode_id_map(std::string_view value);
// The floats a counted f32 list holds: as many as counted and present, whichever is fewer.
std::vector<float> decode_f32_slice(std::string_view value);

// The temporary file a flush to `target` writes first.
std::filesystem::path spfresh_temp_path(const std::filesystem::path& target);

}  // namespace zududor::engine::vector
