// Compaction strategies: whether a column family needs a compaction and which files take part.
//
// A strategy scores the levels of a version and names the most urgent one with its candidate
// files (needs_compaction), then turns that into a plan (pick_compaction). Candidates are the
// files that no running compaction holds. A strategy is built afresh from the database's
// settings for every scheduling attempt (CompactionStrategy::from_config) and keeps no state
// between calls; it reads an immutable version and a copy of the running-file set, so it runs
// on any thread without locks. Registration with the version set checks every plan again,
// since plans may go stale between picking and registering.
//
// LevelCompactionStrategy does the work: it takes the most urgent level (ties keep the
// shallower one) and plans a compaction of its files into the level below together with the
// files there that overlap them:
//   - level 0 is due when it holds at least `level0_file_num_compaction_trigger` files, or
//     when its candidates hold more bytes than level 1's target (scored by the larger of the
//     two ratios); its plan takes all of its candidates at once;
//   - level L >= 1 is due when its candidates hold more bytes than the level's target; its
//     plan starts from the largest candidate and grows to every file of the level whose
//     user-key range meets the group's. Level 6, the last, is never due: nothing lies below
//     it to compact into.
// A plan is refused (nothing is returned) when a file it needs from the level below is being
// compacted.
//
// pick_quiet_compaction plans the one compaction worth running once a column family takes no
// more writes, when no level is due: level 0's tables below the file-count trigger and level
// 1's target would otherwise stay where they are, holding older versions of keys that level 1
// holds too (space) and one more table to probe per read. The level strategy merges them into
// level 1 when that rewrites at most `level_multiplier` bytes of level 1 per byte of level 0,
// the rate the levels below are compacted at anyway. Failing that, it bounds the space that
// older versions take above the last non-empty level: levels in their steady shape hold about
// 1 / (multiplier - 1) of the last level's bytes above it, but a last level that is still
// small next to the level targets (a database of a few times level 1's target, or one that has
// just opened a new level) can have as much above it as in it, much of it older versions of
// its keys. When the levels from 1 to the last hold more than twice the steady share
// (2 / multiplier of the last level's bytes), the deepest of them is merged into the level
// below; the next attempt takes the next one, until the share is back under the bound. Each
// merge empties a level, so they end; each rewrites at most multiplier / 2 + 1 bytes per byte
// above the last level, under the rate of the ordinary level compactions.
//
// UniversalCompactionStrategy scores levels against a file-count and a total-size bound but
// cannot plan: universal compaction is not supported, so it never returns a plan and a
// database configured with it never compacts. Configuration files that select it are refused
// at load for that reason; only a configuration built in code gets this far.
//
// Every overlap test compares user keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <set>
#include <vector>

#include "engine/version/compaction/plan.h"
#include "engine/version/version.h"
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

class CompactionStrategy {
 public:
  virtual ~CompactionStrategy() = default;

  // The strategy of a database's compaction style: the level strategy with the targets of
  // the style, the trigger of `options` and the multiplier and dynamic sizing of its user
  // column-family record; or the universal strategy with the bounds of the style.
  static std::unique_ptr<CompactionStrategy> from_config(const util::CompactionStyleConfigFile& style,
                                                         const util::Options& options);

  // Optional bounds of a compaction request, as user keys: a file is inside when its largest
  // user key is not below `begin` and its smallest user key is below `end` (absent bounds
  // are open).
  static bool overlaps(const FileMetaData& file, std::optional<std::string_view> begin,
                       std::optional<std::string_view> end);

  // The most urgent level with its candidates (in the version's order), or nothing when no
  // level is due.
  virtual std::optional<LevelCandidates> needs_compaction(const Version& version, const RunningFiles& running,
                                                          std::optional<std::string_view> begin,
                                                          std::optional<std::string_view> end) const = 0;

  // A plan for the most urgent level of `version`, or nothing when no level is due or no
  // plan can be made now.
  virtual std::optional<CompactionPlan> pick_compaction(const Version& version, const RunningFiles& running,
                                                        std::uint32_t cf_id, std::optional<std::string_view> begin,
                                                        std::optional<std::string_view> end) const = 0;

  // A plan for a column family whose writes have all reached its tables and that takes no
  // more, to run when pick_compaction has none; nothing by default.
  virtual std::optional<CompactionPlan> pick_quiet_compaction(const Version& version, const RunningFiles& running,
                                                              std::uint32_t cf_id) const;
};

class LevelCompactionStrategy final : public CompactionStrategy {
 public:
  // `max_level_sizes[i]` is the byte target of level i + 1.
  LevelCompactionStrategy(std::vector<std::uint64_t> max_level_sizes, double level_multiplier,
                          std::uint32_t level0_file_num_compaction_trigger, bool level_compaction_dynamic_size);

  // The byte target of each level from 1 on (entry i for level i + 1); static or computed
  // from the deepest non-empty level.
  std::vector<std::uint64_t> level_targets(const Version& version) const;

  std::optional<LevelCandidates> needs_compaction(const Version& version, const RunningFiles& running,
                                                  std::optional<std::string_view> begin,
                                                  std::optional<std::string_view> end) const override;

  std::optional<CompactionPlan> pick_compaction(const Version& version, const RunningFiles& running,
                                                std::uint32_t cf_id, std::optional<std::string_view> begin,
                                                std::optional<std::string_view> end) const override;

  // The level-0 merge below when there is one, else the space merge below.
  std::optional<CompactionPlan> pick_quiet_compaction(const Version& version, const RunningFiles& running,
                                                      std::uint32_t cf_id) const override;

  // Every level-0 table merged into level 1 when no level-0 table is being compacted, they
  // overlap some level-1 table, and the level-1 tables they overlap hold at most
  // `level_multiplier` (10 when not above 1) times their bytes. Level-0 tables over nothing
  // in level 1 stay: they hold no version that level 1 holds too.
  std::optional<CompactionPlan> pick_level0_merge(const Version& version, const RunningFiles& running,
                                                  std::uint32_t cf_id) const;

  // Every table of the deepest non-empty level above the last non-empty one, merged into the
  // level below it, when levels 1 up to the last hold more than 2 / `level_multiplier` of the
  // last level's bytes and no table of that level is being compacted.
  std::optional<CompactionPlan> pick_space_merge(const Version& version, const RunningFiles& running,
                                                 std::uint32_t cf_id) const;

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

class UniversalCompactionStrategy final : public CompactionStrategy {
 public:
  UniversalCompactionStrategy(std::uint64_t max_file_count, std::uint64_t max_total_size);

  // The first level, from 0 down, whose candidates number more than `max_file_count` or
  // hold more than `max_total_size` bytes. `begin` and `end` are ignored: every file that
  // no running compaction holds is a candidate.
  std::optional<LevelCandidates> needs_compaction(const Version& version, const RunningFiles& running,
                                                  std::optional<std::string_view> begin,
                                                  std::optional<std::string_view> end) const override;

  // Always nothing: universal compaction is not supported.
  std::optional<CompactionPlan> pick_compaction(const Version& version, const RunningFiles& running,
                                                std::uint32_t cf_id, std::optional<std::string_view> begin,
                                                std::optional<std::string_view> end) const override;

 private:
  std::uint64_t max_file_count_;
  std::uint64_t max_total_size_;
};

}  // namespace zududor::engine::version::compaction
