// LevelCompactionStrategy: decides whether a column family needs a compaction and which files
// take part.
//
// It scores every level of a version against its target, takes the most urgent level (ties
// keep the shallower one), and plans a compaction of its files into the level below together
// with the files there that overlap them:
//   - level 0 is due when it holds at least `level0_file_num_compaction_trigger` files; its
//     plan takes all of its candidates at once;
//   - level L >= 1 is due when its candidates hold more bytes than the level's target; its
//     plan starts from the largest candidate and grows to every file of the level whose
//     user-key range meets the group's. Level 6, the last, is never due: nothing lies below
//     it to compact into.
// Candidates are the files that no running compaction holds. A plan is refused (nothing is
// returned) when a file it needs from the level below is being compacted; registration with
// the version set checks again, since plans may go stale between picking and registering.
//
// Every overlap test compares user keys. A strategy is built afresh for every scheduling
// attempt and keeps no state between calls; it reads an immutable version and a copy of the
// running-file set, so it runs on any thread without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <set>
#include <vector>

#include "engine/version/compaction/plan.h"
#include "engine/version/version.h"
#include "error/db_error.h"
#include "util/db_config_file.h"
#include "util/options.h"

namespace zududor::engine::version::compaction {

// File numbers held by the running compactions of one column family.
using RunningFiles = std::set<std::uint64_t>;

// The most urgent level and its candidate files, in the version's order.
struct LevelCandidates {
  std::uint32_t level = 0;
  std::vector<FileMetaPtr> files;
};

// Optional bounds of a compaction request, as user keys: a file is inside when its largest
// user key is not below `begin` and its smallest user key is below `end` (absent bounds
// are open).
bool overlaps(const FileMetaData& file, std::optional<std::string_view> begin, std::optional<std::string_view> end);

class LevelCompactionStrategy {
 public:
  // `max_level_sizes[i]` is the byte target of level i + 1.
  LevelCompactionStrategy(std::vector<std::uint64_t> max_level_sizes, double level_multiplier,
                          std::uint32_t level0_file_num_compaction_trigger, bool level_compaction_dynamic_size);

  // The strategy of a database: the targets of its level style, the trigger of its options
  // and the multiplier and dynamic sizing of its user column-family record. The universal
  // style never picks any work, so a database configured with it would stall its writers
  // behind a level 0 that never drains: it is refused with DBError::Config.
  static Result<LevelCompactionStrategy> from_config(const util::CompactionStyleConfigFile& style,
                                                     const util::Options& options);

  // The byte target of each level from 1 on (entry i for level i + 1); static or computed
  // from the deepest non-empty level.
  std::vector<std::uint64_t> level_targets(const Version& version) const;

  // The most urgent level with its candidates, or nothing when no level is due.
  std::optional<LevelCandidates> needs_compaction(const Version& version, const RunningFiles& running,
                                                  std::optional<std::string_view> begin = std::nullopt,
                                                  std::optional<std::string_view> end = std::nullopt) const;

  // A plan for the most urgent level of `version`, or nothing when no level is due or no
  // plan can be made now.
  std::optional<CompactionPlan> pick_compaction(const Version& version, const RunningFiles& running,
                                                std::uint32_t cf_id,
                                                std::optional<std::string_view> begin = std::nullopt,
                                                std::optional<std::string_view> end = std::nullopt) const;

  // The plan compacting `files` of `level` into the level below; nothing for an empty list,
  // for level 6 (there is no level below it), and when a needed file of the level below is
  // being compacted.
  static std::optional<CompactionPlan> build_compaction_plan(const Version& version, std::uint32_t cf_id,
                                                             std::uint32_t level, std::vector<FileMetaPtr> files);

 private:
  std::vector<std::uint64_t> max_level_sizes_;
  double level_multiplier_;
  std::uint32_t level0_file_num_compaction_trigger_;
  bool level_compaction_dynamic_size_;
};

}  // namespace zududor::engine::version::compaction
