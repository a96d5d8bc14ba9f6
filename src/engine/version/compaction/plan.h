// CompactionPlan: one planned compaction of one column family, the files taken from a level
// and the files of the level below that overlap them.
//
// The strategy builds plans, the version set registers and releases them, the executor
// carries them out and the database installs their results. A plan is immutable once built
// and shared by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/version/file_meta.h"

namespace zududor::engine::version::compaction {

// The SST files taken from one level.
struct LevelSelection {
  std::uint32_t level = 0;
  std::vector<FileMetaPtr> files;
};

// The numbers and the key range of a plan's input files: the least smallest and the greatest
// largest internal key, in internal-key order (the first file wins ties).
struct PlanDetail {
  std::vector<std::uint64_t> file_numbers;
  std::string smallest;
  std::string largest;
};

// The least smallest and greatest largest internal key over `files`; nothing when empty.
std::optional<std::pair<std::string, std::string>> key_range_of(std::span<const FileMetaPtr> files);

struct CompactionPlan {
  LevelSelection upper;  // the level being compacted
  LevelSelection lower;  // the next level's files overlapping the upper range; may be empty
  std::uint32_t output_level = 0;  // always upper.level + 1
  std::uint32_t cf_id = 0;

  // The upper files followed by the lower files, each in plan order.
  std::vector<FileMetaPtr> all_input_files() const;
  // Input numbers (upper, then lower) and key range; nothing when the plan has no files.
  std::optional<PlanDetail> get_detail_info() const;
  // Nothing below, and upper files that share no user key with each other (always so for one
  // file, or for files of a level from 1 on): the files change level without being
  // rewritten. Sorted input (fillseq, bulk loads) thus reaches the deep levels written once.
  bool is_trivial_move() const;
};

}  // namespace zududor::engine::version::compaction
